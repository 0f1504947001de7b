# Library downloads over https. Besides the system's certificate authorities, the downloader trusts the CA
# certificates (PEM files, ;-separated) in KESTRELON_TRUSTED_CAS and, with KESTRELON_TRUST_DEV_CA, the
# development CA. That CA and a server certificate it signed for 127.0.0.1 and localhost are generated at the
# first configure into KESTRELON_DEV_TLS_DIR (the presets share build/signing/tls); the development server
# serves its downloads over https with them. Nothing of it is ever committed.
option(KESTRELON_TRUST_DEV_CA "Trust the development certificate authority (generated when missing)" ON)
set(KESTRELON_TRUSTED_CAS "" CACHE STRING "CA certificates (PEM files, ;-separated) trusted for library downloads")
set(KESTRELON_DEV_TLS_DIR "${CMAKE_BINARY_DIR}/signing/tls" CACHE PATH
    "Development CA and server certificate for https downloads; generated when missing")

set(KESTRELON_TRUSTED_CA_FILES ${KESTRELON_TRUSTED_CAS})
set(KESTRELON_DEV_TLS_CERT "")
set(KESTRELON_DEV_TLS_KEY "")
if(KESTRELON_TRUST_DEV_CA)
    find_program(KESTRELON_OPENSSL openssl REQUIRED)
    if(NOT EXISTS "${KESTRELON_DEV_TLS_DIR}/server-key.pem")
        string(RANDOM LENGTH 10 tag)
        set(partial "${KESTRELON_DEV_TLS_DIR}.${tag}")
        file(MAKE_DIRECTORY "${partial}")
        file(WRITE "${partial}/server.ext"
            "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        string(RANDOM LENGTH 12 ALPHABET 0123456789 serial)
        execute_process(
            COMMAND ${KESTRELON_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                -keyout ca-key.pem -out ca.pem -days 3650 -subj "/CN=Kestrelon development CA"
                -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
            COMMAND ${KESTRELON_OPENSSL} req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                -keyout server-key.pem -out server.csr -subj "/CN=localhost"
            WORKING_DIRECTORY "${partial}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(rc EQUAL 0)
            execute_process(
                COMMAND ${KESTRELON_OPENSSL} x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem
                    -set_serial 1${serial} -days 3650 -extfile server.ext -out server.pem
                WORKING_DIRECTORY "${partial}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        endif()
        if(NOT rc EQUAL 0)
            file(REMOVE_RECURSE "${partial}")
            message(FATAL_ERROR "Could not generate the development certificates")
        endif()
        file(CHMOD "${partial}/ca-key.pem" "${partial}/server-key.pem" PERMISSIONS OWNER_READ OWNER_WRITE)
        # Another preset configured at the same moment may have made them first: theirs stay.
        file(RENAME "${partial}" "${KESTRELON_DEV_TLS_DIR}" RESULT renamed)
        file(REMOVE_RECURSE "${partial}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTRELON_DEV_TLS_DIR}/ca.pem")
    list(APPEND KESTRELON_TRUSTED_CA_FILES "${KESTRELON_DEV_TLS_DIR}/ca.pem")
    set(KESTRELON_DEV_TLS_CERT "${KESTRELON_DEV_TLS_DIR}/server.pem")
    set(KESTRELON_DEV_TLS_KEY "${KESTRELON_DEV_TLS_DIR}/server-key.pem")
endif()
foreach(ca ${KESTRELON_TRUSTED_CAS})
    if(NOT EXISTS "${ca}")
        message(FATAL_ERROR "KESTRELON_TRUSTED_CAS: '${ca}' does not exist")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca}")
endforeach()
