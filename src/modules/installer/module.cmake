# QuaZip 0.9 (Debian's libquazip5-dev) ships no usable CMake package; find its header and library directly.
find_path(QUAZIP_INCLUDE_DIR quazip.h PATH_SUFFIXES quazip5 REQUIRED)
find_library(QUAZIP_LIBRARY NAMES quazip5 quazip REQUIRED)
target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/libraryinstaller.cpp ${CMAKE_CURRENT_LIST_DIR}/libraryinstaller.h
    ${CMAKE_CURRENT_LIST_DIR}/installerfiles.cpp ${CMAKE_CURRENT_LIST_DIR}/installerfiles.h
    ${CMAKE_CURRENT_LIST_DIR}/installjournal.cpp ${CMAKE_CURRENT_LIST_DIR}/installjournal.h
    ${CMAKE_CURRENT_LIST_DIR}/librarytrial.cpp ${CMAKE_CURRENT_LIST_DIR}/librarytrial.h
    ${CMAKE_CURRENT_LIST_DIR}/signedlist.cpp ${CMAKE_CURRENT_LIST_DIR}/signedlist.h
    ${CMAKE_CURRENT_LIST_DIR}/entryname.cpp ${CMAKE_CURRENT_LIST_DIR}/entryname.h)
target_include_directories(kestrelon_core SYSTEM PRIVATE ${QUAZIP_INCLUDE_DIR})
target_link_libraries(kestrelon_core PUBLIC ${QUAZIP_LIBRARY})

# Signed archives: Ed25519 and SHA-256 from OpenSSL 3; the keys this build trusts (cmake/Signing.cmake) go into
# one source file. Only its headers at build time: the library is loaded when an archive is first checked.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/archivesignature.cpp ${CMAKE_CURRENT_LIST_DIR}/archivesignature.h)
target_include_directories(kestrelon_core SYSTEM PRIVATE ${OPENSSL_INCLUDE_DIR})
# The benchmarks swap the trusted keys; a build without them has no way to.
if(KESTRELON_BUILD_BENCH)
    target_compile_definitions(kestrelon_core PUBLIC KESTRELON_BENCH_HOOKS)
endif()
if(KESTRELON_TRUSTED_KEY_LIST)
    string(JOIN "," trusted_keys ${KESTRELON_TRUSTED_KEY_LIST})
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/archivesignature.cpp APPEND PROPERTY COMPILE_DEFINITIONS
        "KESTRELON_TRUSTED_KEYS=\"${trusted_keys}\"")
endif()
