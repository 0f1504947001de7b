# Runs one test executable in a freshly emptied sandbox (data, config, temp and runtime folders).
file(REMOVE_RECURSE ${SANDBOX})
file(MAKE_DIRECTORY ${SANDBOX}/data ${SANDBOX}/config ${SANDBOX}/tmp ${SANDBOX}/runtime)
file(CHMOD ${SANDBOX}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${EXE} WORKING_DIRECTORY ${SANDBOX} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXE} exited with ${rc}")
endif()
