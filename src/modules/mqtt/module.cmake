# The fleet publisher on libmosquitto, the broker's own client library: its header at build time, the library
# itself opened at run time when a publisher connects (see mqttconnection.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMOSQUITTO REQUIRED libmosquitto>=2.0)
target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/mqttconnection.cpp ${CMAKE_CURRENT_LIST_DIR}/mqttconnection.h
    ${CMAKE_CURRENT_LIST_DIR}/mqttmessages.cpp ${CMAKE_CURRENT_LIST_DIR}/mqttmessages.h
    ${CMAKE_CURRENT_LIST_DIR}/mqttpublisher.cpp ${CMAKE_CURRENT_LIST_DIR}/mqttpublisher.h)
target_include_directories(kestrelon_core SYSTEM PRIVATE ${LIBMOSQUITTO_INCLUDE_DIRS})
