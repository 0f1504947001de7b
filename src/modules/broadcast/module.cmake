target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/broadcastintegration.cpp ${CMAKE_CURRENT_LIST_DIR}/broadcastintegration.h
    ${CMAKE_CURRENT_LIST_DIR}/broadcastsender.cpp ${CMAKE_CURRENT_LIST_DIR}/broadcastsender.h)
