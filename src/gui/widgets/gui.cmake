# The preview, the picture view, the status line and the configuration form's controls.
target_sources(kestrelon_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/imageview.cpp ${CMAKE_CURRENT_LIST_DIR}/imageview.h
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonpreview.cpp ${CMAKE_CURRENT_LIST_DIR}/kestrelonpreview.h
    ${CMAKE_CURRENT_LIST_DIR}/analyticscontrolwidget.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticscontrolwidget.h
    ${CMAKE_CURRENT_LIST_DIR}/inlinelabelcombobox.cpp ${CMAKE_CURRENT_LIST_DIR}/inlinelabelcombobox.h
    ${CMAKE_CURRENT_LIST_DIR}/rotationcontrolwidget.cpp ${CMAKE_CURRENT_LIST_DIR}/rotationcontrolwidget.h
    ${CMAKE_CURRENT_LIST_DIR}/sendscreenshotsetting.cpp ${CMAKE_CURRENT_LIST_DIR}/sendscreenshotsetting.h
    ${CMAKE_CURRENT_LIST_DIR}/localapisetting.cpp ${CMAKE_CURRENT_LIST_DIR}/localapisetting.h
    ${CMAKE_CURRENT_LIST_DIR}/mqttsetting.cpp ${CMAKE_CURRENT_LIST_DIR}/mqttsetting.h
    ${CMAKE_CURRENT_LIST_DIR}/sentdatalist.cpp ${CMAKE_CURRENT_LIST_DIR}/sentdatalist.h
    ${CMAKE_CURRENT_LIST_DIR}/minmaxslider.cpp ${CMAKE_CURRENT_LIST_DIR}/minmaxslider.h
    ${CMAKE_CURRENT_LIST_DIR}/cameracontrol.cpp ${CMAKE_CURRENT_LIST_DIR}/cameracontrol.h
    ${CMAKE_CURRENT_LIST_DIR}/changescreensizebutton.cpp ${CMAKE_CURRENT_LIST_DIR}/changescreensizebutton.h
    ${CMAKE_CURRENT_LIST_DIR}/previewdecoder.cpp ${CMAKE_CURRENT_LIST_DIR}/previewdecoder.h
    ${CMAKE_CURRENT_LIST_DIR}/statuswidget.cpp ${CMAKE_CURRENT_LIST_DIR}/statuswidget.h
)
# libjpeg straight (the library Qt's own JPEG reader uses) decodes preview frames at its full speed, scaled and
# with red and blue swapped in one pass; without it the preview falls back to QImageReader.
find_package(JPEG)
if(JPEG_FOUND)
    target_link_libraries(kestrelon_gui PRIVATE JPEG::JPEG)
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/previewdecoder.cpp APPEND PROPERTY COMPILE_DEFINITIONS
        KESTRELON_PREVIEW_LIBJPEG)
endif()
# Frames are decoded on the global thread pool.
target_link_libraries(kestrelon_gui PUBLIC Qt5::Concurrent)
