# Library archive signing. The program installs only archives signed by a key it trusts: the Ed25519 public
# keys in KESTRELON_TRUSTED_KEYS (64 hex digits each, ;-separated) and, with KESTRELON_TRUST_DEV_KEY, the
# development key. That key is generated at the first configure into KESTRELON_DEV_SIGNING_KEY (the presets
# share build/signing/dev-key.pem) and signs the development server's archives and the tests' archives; it
# never leaves the build folder and is never committed. A build that trusts no key installs unsigned archives,
# and only with KESTRELON_ALLOW_UNSIGNED.
option(KESTRELON_TRUST_DEV_KEY "Trust the development signing key (generated when missing)" ON)
set(KESTRELON_TRUSTED_KEYS "" CACHE STRING "Ed25519 public keys (64 hex digits each, ;-separated) that sign library archives")
set(KESTRELON_DEV_SIGNING_KEY "${CMAKE_BINARY_DIR}/signing/dev-key.pem" CACHE FILEPATH
    "Private development signing key (PEM); generated when missing")

# CMake's expressions have no counted repetition: the length is checked on its own.
foreach(key ${KESTRELON_TRUSTED_KEYS})
    string(LENGTH "${key}" key_length)
    if(NOT key MATCHES "^[0-9a-f]+$" OR NOT key_length EQUAL 64)
        message(FATAL_ERROR "KESTRELON_TRUSTED_KEYS: '${key}' is not 64 lower-case hex digits")
    endif()
endforeach()
set(KESTRELON_TRUSTED_KEY_LIST ${KESTRELON_TRUSTED_KEYS})
set(KESTRELON_SIGNING_KEY "")
# Generates the private key `path` when missing and appends its raw public key (hex) to `list_var`.
function(kestrelon_dev_signing_key path list_var)
    if(NOT EXISTS "${path}")
        get_filename_component(key_dir "${path}" DIRECTORY)
        file(MAKE_DIRECTORY "${key_dir}")
        string(RANDOM LENGTH 10 tag)
        set(partial "${path}.${tag}")
        execute_process(COMMAND ${KESTRELON_OPENSSL} genpkey -algorithm ed25519 -out "${partial}"
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "Could not generate the development signing key ${path}")
        endif()
        file(CHMOD "${partial}" PERMISSIONS OWNER_READ OWNER_WRITE)
        # Another preset configured at the same moment may have made one first: theirs stays.
        file(RENAME "${partial}" "${path}" NO_REPLACE RESULT renamed)
        file(REMOVE "${partial}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    get_filename_component(name "${path}" NAME_WE)
    execute_process(COMMAND ${KESTRELON_OPENSSL} pkey -in "${path}" -pubout -outform DER
        OUTPUT_FILE "${CMAKE_BINARY_DIR}/${name}.pub.der" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Could not read the development signing key ${path}")
    endif()
    # The DER form ends with the 32 raw key bytes.
    file(READ "${CMAKE_BINARY_DIR}/${name}.pub.der" der HEX)
    string(LENGTH "${der}" der_length)
    math(EXPR key_start "${der_length} - 64")
    string(SUBSTRING "${der}" ${key_start} 64 key)
    set(${list_var} ${${list_var}} ${key} PARENT_SCOPE)
endfunction()

# Besides the development key, a second one stands for the key a rotation moves to: tests sign with either.
set(KESTRELON_SIGNING_KEY_NEXT "")
if(KESTRELON_TRUST_DEV_KEY)
    find_program(KESTRELON_OPENSSL openssl REQUIRED)
    get_filename_component(dev_key_dir "${KESTRELON_DEV_SIGNING_KEY}" DIRECTORY)
    kestrelon_dev_signing_key("${KESTRELON_DEV_SIGNING_KEY}" KESTRELON_TRUSTED_KEY_LIST)
    kestrelon_dev_signing_key("${dev_key_dir}/dev-key-next.pem" KESTRELON_TRUSTED_KEY_LIST)
    set(KESTRELON_SIGNING_KEY "${KESTRELON_DEV_SIGNING_KEY}")
    set(KESTRELON_SIGNING_KEY_NEXT "${dev_key_dir}/dev-key-next.pem")
endif()

# A release build (installed or packaged) trusts release keys only: the development key and authority are made
# on a build machine and trusted by nobody else. A build that trusts no key at all installs unsigned archives,
# which it must be told.
option(KESTRELON_RELEASE "A build to install or package: it trusts release keys only" OFF)
option(KESTRELON_ALLOW_UNSIGNED "A build that trusts no signing key installs unsigned archives" OFF)
if(KESTRELON_RELEASE AND KESTRELON_TRUST_DEV_KEY)
    message(FATAL_ERROR "A release build must not trust the development signing key: "
        "give -DKESTRELON_TRUST_DEV_KEY=OFF and the release keys in KESTRELON_TRUSTED_KEYS")
endif()
if(KESTRELON_RELEASE AND (KESTRELON_TRUST_DEV_CA OR NOT DEFINED KESTRELON_TRUST_DEV_CA))
    message(FATAL_ERROR "A release build must not trust the development certificate authority: "
        "give -DKESTRELON_TRUST_DEV_CA=OFF")
endif()
if(NOT KESTRELON_TRUSTED_KEY_LIST AND NOT KESTRELON_ALLOW_UNSIGNED)
    message(FATAL_ERROR "This build trusts no signing key: give KESTRELON_TRUSTED_KEYS, or "
        "-DKESTRELON_ALLOW_UNSIGNED=ON for a build that installs unsigned archives")
endif()

# Installing or packaging a development build would ship trust made for one build machine to devices: the
# install step (which CPack runs too) refuses unless told that a development package is meant.
if(NOT KESTRELON_RELEASE)
    install(CODE "if(NOT \"\$ENV{KESTRELON_DEV_INSTALL}\" STREQUAL \"1\")
    message(FATAL_ERROR \"This is a development build (KESTRELON_RELEASE is off): install or package a release \"
        \"build (-DKESTRELON_RELEASE=ON with KESTRELON_TRUSTED_KEYS), or set KESTRELON_DEV_INSTALL=1 for a \"
        \"development package\")
endif()")
endif()
