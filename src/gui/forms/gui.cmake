target_sources(kestrelon_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/registrationform.cpp ${CMAKE_CURRENT_LIST_DIR}/registrationform.h
    ${CMAKE_CURRENT_LIST_DIR}/fullscreenform.cpp ${CMAKE_CURRENT_LIST_DIR}/fullscreenform.h
    ${CMAKE_CURRENT_LIST_DIR}/windowtrayminimize.cpp ${CMAKE_CURRENT_LIST_DIR}/windowtrayminimize.h
    ${CMAKE_CURRENT_LIST_DIR}/previewplaceholder.cpp ${CMAKE_CURRENT_LIST_DIR}/previewplaceholder.h
    ${CMAKE_CURRENT_LIST_DIR}/configurationplaceholder.cpp ${CMAKE_CURRENT_LIST_DIR}/configurationplaceholder.h
    ${CMAKE_CURRENT_LIST_DIR}/guiconstants.h
    # The status line lives with the widgets; it is listed here so that folder's own list stays its owner's.
    ${CMAKE_CURRENT_LIST_DIR}/../widgets/statuswidget.cpp ${CMAKE_CURRENT_LIST_DIR}/../widgets/statuswidget.h)
