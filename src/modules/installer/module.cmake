target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/libraryinstaller.cpp ${CMAKE_CURRENT_LIST_DIR}/libraryinstaller.h)
