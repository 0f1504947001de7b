target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/cameragrabber.cpp ${CMAKE_CURRENT_LIST_DIR}/cameragrabber.h)
# The enumeration talks to the operating system: DirectShow on Windows, V4L2 elsewhere.
if(WIN32)
    target_sources(kestrelon_core PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/cameragrabber_win.cpp ${CMAKE_CURRENT_LIST_DIR}/cameragrabber_win.h
        ${CMAKE_CURRENT_LIST_DIR}/directshowdevices_win.cpp ${CMAKE_CURRENT_LIST_DIR}/directshowdevices_win.h)
    target_link_libraries(kestrelon_core PRIVATE ole32 oleaut32 strmiids uuid)
else()
    target_sources(kestrelon_core PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/cameragrabber_linux.cpp ${CMAKE_CURRENT_LIST_DIR}/cameragrabber_linux.h)
endif()
