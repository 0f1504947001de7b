target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/commandmanager.cpp ${CMAKE_CURRENT_LIST_DIR}/commandmanager.h)
