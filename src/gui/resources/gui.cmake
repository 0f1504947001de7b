target_sources(kestrelon_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/guiresources.cpp ${CMAKE_CURRENT_LIST_DIR}/guiresources.h
    ${CMAKE_CURRENT_LIST_DIR}/resources.qrc)
# The font preparation loads fontconfig itself.
target_link_libraries(kestrelon_gui PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
