target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/websocketclient.cpp ${CMAKE_CURRENT_LIST_DIR}/websocketclient.h)
