target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/analytics.cpp ${CMAKE_CURRENT_LIST_DIR}/analytics.h
    ${CMAKE_CURRENT_LIST_DIR}/camerawatch.cpp ${CMAKE_CURRENT_LIST_DIR}/camerawatch.h
    ${CMAKE_CURRENT_LIST_DIR}/faceblur.cpp ${CMAKE_CURRENT_LIST_DIR}/faceblur.h
    ${CMAKE_CURRENT_LIST_DIR}/jpegencoder.cpp ${CMAKE_CURRENT_LIST_DIR}/jpegencoder.h)
# Preview frames and screenshots are encoded with libjpeg straight (the library Qt's JPEG writer wraps): a little
# faster per frame, and the screenshot's red-blue swap happens in the same pass instead of in a copy of the frame.
# Without libjpeg's headers QImageWriter does it.
find_package(JPEG)
if(JPEG_FOUND)
    target_link_libraries(kestrelon_core PRIVATE JPEG::JPEG)
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/jpegencoder.cpp APPEND PROPERTY COMPILE_DEFINITIONS
        KESTRELON_WORKER_LIBJPEG)
endif()
