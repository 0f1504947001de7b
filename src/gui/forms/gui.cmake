target_sources(kestrelon_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/registrationform.cpp ${CMAKE_CURRENT_LIST_DIR}/registrationform.h
    ${CMAKE_CURRENT_LIST_DIR}/fullscreenform.cpp ${CMAKE_CURRENT_LIST_DIR}/fullscreenform.h
    ${CMAKE_CURRENT_LIST_DIR}/windowtrayminimize.cpp ${CMAKE_CURRENT_LIST_DIR}/windowtrayminimize.h
    ${CMAKE_CURRENT_LIST_DIR}/guiconstants.h)
