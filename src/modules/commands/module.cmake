target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/errorcode.h
    ${CMAKE_CURRENT_LIST_DIR}/command.cpp ${CMAKE_CURRENT_LIST_DIR}/command.h
    ${CMAKE_CURRENT_LIST_DIR}/clientrequestonly.cpp ${CMAKE_CURRENT_LIST_DIR}/clientrequestonly.h
    ${CMAKE_CURRENT_LIST_DIR}/serverrequestonly.cpp ${CMAKE_CURRENT_LIST_DIR}/serverrequestonly.h
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat.cpp ${CMAKE_CURRENT_LIST_DIR}/heartbeat.h)
