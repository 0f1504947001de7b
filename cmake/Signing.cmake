# Library archive signing. The program installs only archives signed by a key it trusts: the Ed25519 public
# keys in KESTRELON_TRUSTED_KEYS (64 hex digits each, ;-separated) and, with KESTRELON_TRUST_DEV_KEY, the
# development key. That key is generated at the first configure into KESTRELON_DEV_SIGNING_KEY (the presets
# share build/signing/dev-key.pem) and signs the development server's archives and the tests' archives; it
# never leaves the build folder and is never committed. A build that trusts no key installs unsigned archives.
option(KESTRELON_TRUST_DEV_KEY "Trust the development signing key (generated when missing)" ON)
set(KESTRELON_TRUSTED_KEYS "" CACHE STRING "Ed25519 public keys (64 hex digits each, ;-separated) that sign library archives")
set(KESTRELON_DEV_SIGNING_KEY "${CMAKE_BINARY_DIR}/signing/dev-key.pem" CACHE FILEPATH
    "Private development signing key (PEM); generated when missing")

foreach(key ${KESTRELON_TRUSTED_KEYS})
    if(NOT key MATCHES "^[0-9a-f]+$" OR NOT key MATCHES "^.{64}$")
        message(FATAL_ERROR "KESTRELON_TRUSTED_KEYS: '${key}' is not 64 lower-case hex digits")
    endif()
endforeach()
set(KESTRELON_TRUSTED_KEY_LIST ${KESTRELON_TRUSTED_KEYS})
set(KESTRELON_SIGNING_KEY "")
if(KESTRELON_TRUST_DEV_KEY)
    find_program(KESTRELON_OPENSSL openssl REQUIRED)
    if(NOT EXISTS "${KESTRELON_DEV_SIGNING_KEY}")
        get_filename_component(key_dir "${KESTRELON_DEV_SIGNING_KEY}" DIRECTORY)
        file(MAKE_DIRECTORY "${key_dir}")
        string(RANDOM LENGTH 10 tag)
        set(partial "${KESTRELON_DEV_SIGNING_KEY}.${tag}")
        execute_process(COMMAND ${KESTRELON_OPENSSL} genpkey -algorithm ed25519 -out "${partial}"
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "Could not generate the development signing key")
        endif()
        file(CHMOD "${partial}" PERMISSIONS OWNER_READ OWNER_WRITE)
        # Another preset configured at the same moment may have made one first: theirs stays.
        file(RENAME "${partial}" "${KESTRELON_DEV_SIGNING_KEY}" NO_REPLACE RESULT renamed)
        file(REMOVE "${partial}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRELON_DEV_SIGNING_KEY}")
    execute_process(COMMAND ${KESTRELON_OPENSSL} pkey -in "${KESTRELON_DEV_SIGNING_KEY}" -pubout -outform DER
        OUTPUT_FILE "${CMAKE_BINARY_DIR}/dev-key.pub.der" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Could not read the development signing key ${KESTRELON_DEV_SIGNING_KEY}")
    endif()
    # The DER form ends with the 32 raw key bytes.
    file(READ "${CMAKE_BINARY_DIR}/dev-key.pub.der" der HEX)
    string(LENGTH "${der}" der_length)
    math(EXPR key_start "${der_length} - 64")
    string(SUBSTRING "${der}" ${key_start} 64 dev_key)
    list(APPEND KESTRELON_TRUSTED_KEY_LIST ${dev_key})
    set(KESTRELON_SIGNING_KEY "${KESTRELON_DEV_SIGNING_KEY}")
endif()
