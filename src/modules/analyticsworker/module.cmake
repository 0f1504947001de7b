target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/analytics.cpp ${CMAKE_CURRENT_LIST_DIR}/analytics.h)
