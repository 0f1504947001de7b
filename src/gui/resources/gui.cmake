target_sources(kestrelon_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/guiresources.cpp ${CMAKE_CURRENT_LIST_DIR}/guiresources.h
    ${CMAKE_CURRENT_LIST_DIR}/resources.qrc)
