target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/websocketclient.cpp ${CMAKE_CURRENT_LIST_DIR}/websocketclient.h
    ${CMAKE_CURRENT_LIST_DIR}/analyticstransport.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticstransport.h)
# The transport and the binding take the library's function types and keys from its own header.
target_include_directories(kestrelon_core PUBLIC ${PROJECT_SOURCE_DIR}/libanalytics/include)
