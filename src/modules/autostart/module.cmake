target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp ${CMAKE_CURRENT_LIST_DIR}/autostart.h)
