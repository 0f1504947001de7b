# The fleet publisher on libmosquitto, the broker's own client library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto>=2.0)
target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/mqttconnection.cpp ${CMAKE_CURRENT_LIST_DIR}/mqttconnection.h
    ${CMAKE_CURRENT_LIST_DIR}/mqttmessages.cpp ${CMAKE_CURRENT_LIST_DIR}/mqttmessages.h
    ${CMAKE_CURRENT_LIST_DIR}/mqttpublisher.cpp ${CMAKE_CURRENT_LIST_DIR}/mqttpublisher.h)
target_link_libraries(kestrelon_core PRIVATE PkgConfig::LIBMOSQUITTO)
