target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/websocketclient.cpp ${CMAKE_CURRENT_LIST_DIR}/websocketclient.h
    ${CMAKE_CURRENT_LIST_DIR}/analyticstransport.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticstransport.h)
