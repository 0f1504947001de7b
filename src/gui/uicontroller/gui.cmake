target_sources(kestrelon_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/uicontroller.cpp ${CMAKE_CURRENT_LIST_DIR}/uicontroller.h
    ${CMAKE_CURRENT_LIST_DIR}/uicontrollerdesktop.cpp ${CMAKE_CURRENT_LIST_DIR}/uicontrollerdesktop.h
    ${CMAKE_CURRENT_LIST_DIR}/uilog.h)
