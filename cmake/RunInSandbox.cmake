# Runs one test executable in a freshly emptied sandbox (data, config and runtime folders), with a temp
# folder of its own under /tmp. KESTRELON_TEST_SANDBOX_ROOT, when set, moves the sandboxes there, which is how
# the test command shows that nothing depends on the build folder's path being short.
if(NOT "$ENV{KESTRELON_TEST_SANDBOX_ROOT}" STREQUAL "")
    get_filename_component(name ${SANDBOX} NAME)
    set(SANDBOX $ENV{KESTRELON_TEST_SANDBOX_ROOT}/${name})
endif()
file(REMOVE_RECURSE ${SANDBOX})
file(MAKE_DIRECTORY ${SANDBOX}/data ${SANDBOX}/config ${SANDBOX}/runtime)
file(CHMOD ${SANDBOX}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{XDG_DATA_HOME} ${SANDBOX}/data)
set(ENV{XDG_CONFIG_HOME} ${SANDBOX}/config)
set(ENV{XDG_RUNTIME_DIR} ${SANDBOX}/runtime)
string(RANDOM LENGTH 10 tag)
set(temp /tmp/kt-${tag})
file(MAKE_DIRECTORY ${temp})
set(ENV{TMPDIR} ${temp})
set(command ${EXE})
if(VALGRIND)
    # Any memory error fails the run, in our code or in Qt called from it; leaks are the sanitizer build's.
    set(command ${VALGRIND} --tool=memcheck --error-exitcode=99 --leak-check=no --track-origins=no
        --suppressions=${VALGRIND_SUPPRESSIONS} ${EXE})
endif()
execute_process(COMMAND ${command} WORKING_DIRECTORY ${SANDBOX} RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${temp})
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXE} exited with ${rc}")
endif()
