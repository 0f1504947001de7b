target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/camerainfo.cpp ${CMAKE_CURRENT_LIST_DIR}/camerainfo.h
    ${CMAKE_CURRENT_LIST_DIR}/usbcameramanager.cpp ${CMAKE_CURRENT_LIST_DIR}/usbcameramanager.h)
