target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/audiencetally.cpp ${CMAKE_CURRENT_LIST_DIR}/audiencetally.h
    ${CMAKE_CURRENT_LIST_DIR}/audiencestore.cpp ${CMAKE_CURRENT_LIST_DIR}/audiencestore.h
    ${CMAKE_CURRENT_LIST_DIR}/audiencerecorder.cpp ${CMAKE_CURRENT_LIST_DIR}/audiencerecorder.h
    ${CMAKE_CURRENT_LIST_DIR}/audiencereport.cpp ${CMAKE_CURRENT_LIST_DIR}/audiencereport.h)
target_link_libraries(kestrelon_core PUBLIC Qt5::Sql)
