target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/downloader.cpp ${CMAKE_CURRENT_LIST_DIR}/downloader.h)

# The CA certificates this build trusts for https downloads besides the system's (cmake/DownloadTrust.cmake),
# compiled in, so an installed program needs no file of its own for them.
set(trusted_pem "")
foreach(ca ${KESTRELON_TRUSTED_CA_FILES})
    file(READ "${ca}" pem)
    string(APPEND trusted_pem "${pem}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/trustedcertificates.cpp.in
    ${CMAKE_BINARY_DIR}/generated/trustedcertificates.cpp @ONLY)
target_sources(kestrelon_core PRIVATE ${CMAKE_BINARY_DIR}/generated/trustedcertificates.cpp)
