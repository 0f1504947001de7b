target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/downloader.cpp ${CMAKE_CURRENT_LIST_DIR}/downloader.h)
