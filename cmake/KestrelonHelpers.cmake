# Small helpers shared by every CMakeLists of the project.

function(kestrelon_add_subdirectory_if_present dir)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
    endif()
endfunction()

# Adds every direct child folder of `dir` that has a CMakeLists.txt, so that a new module,
# test, benchmark or fuzzer folder needs no edit of a shared file.
function(kestrelon_add_children dir)
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# kestrelon_add_test(NAME tst_foo SOURCES a.cpp LIBS kestrelon_core LABELS unit [GUI] [MEMCHECK] [RESOURCE_LOCK lock]
#                    [TIMEOUT s])
# GUI marks a test that creates widgets (QApplication). MEMCHECK also runs the test under valgrind's memcheck
# (tst_foo_memcheck, not in sanitizer builds): the sanitizers do not see inside Qt, where code that hands Qt
# objects back from Qt's own signals can go wrong.
# One QtTest executable registered with CTest. Every test gets its own data and temp folders
# so tests never see each other's files, lock files or local sockets.
function(kestrelon_add_test)
    cmake_parse_arguments(T "GUI;MEMCHECK" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kestrelon_test_support Qt5::Test kestrelon_build_flags)
    set(runs ${T_NAME})
    if(T_MEMCHECK AND NOT KESTRELON_SANITIZE)
        find_program(KESTRELON_VALGRIND valgrind REQUIRED)
        list(APPEND runs ${T_NAME}_memcheck)
    endif()
    foreach(run ${runs})
        set(sandbox ${CMAKE_BINARY_DIR}/test-sandbox/${run})
        set(memcheck "")
        if(NOT run STREQUAL T_NAME)
            set(memcheck -DVALGRIND=${KESTRELON_VALGRIND}
                -DVALGRIND_SUPPRESSIONS=${PROJECT_SOURCE_DIR}/tests/sanitizer/valgrind.supp)
        endif()
        add_test(NAME ${run} COMMAND ${CMAKE_COMMAND} -DSANDBOX=${sandbox} -DEXE=$<TARGET_FILE:${T_NAME}> ${memcheck}
            -P ${PROJECT_SOURCE_DIR}/cmake/RunInSandbox.cmake)
        set(env QT_QPA_PLATFORM=offscreen KESTRELON_BUILD_DIR=${CMAKE_BINARY_DIR}
            KESTRELON_SOURCE_DIR=${PROJECT_SOURCE_DIR} KESTRELON_SIGNING_KEY=${KESTRELON_SIGNING_KEY}
            KESTRELON_SIGNING_KEY_NEXT=${KESTRELON_SIGNING_KEY_NEXT} ${T_ENVIRONMENT})
        set_tests_properties(${run} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${env}")
        set(timeout 120)
        if(T_TIMEOUT)
            set(timeout ${T_TIMEOUT})
        endif()
        # Code under memcheck runs many times slower, the more so on a busy machine.
        if(memcheck)
            math(EXPR timeout "${timeout} * 4")
        endif()
        set_tests_properties(${run} PROPERTIES TIMEOUT ${timeout})
        if(T_RESOURCE_LOCK)
            set_tests_properties(${run} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
        endif()
    endforeach()
    # Qt's offscreen platform never frees its screen. Its frames only show in a leak report when the stack is
    # unwound without frame pointers (the Qt libraries have none), so GUI tests unwind the slow way and the
    # suppression file can name the plugin.
    if(T_GUI AND KESTRELON_SANITIZE)
        set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT_MODIFICATION
            "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
    endif()
endfunction()

# kestrelon_forbid_links(target forbidden...): fails the configuration when `target` reaches one of the
# forbidden targets through its link libraries, directly or through any library it links. Checked once the
# whole project is configured, so links added later in any folder count too.
function(kestrelon_forbid_links target)
    set_property(GLOBAL APPEND PROPERTY KESTRELON_FORBIDDEN_LINKS "${target}:${ARGN}")
    get_property(deferred GLOBAL PROPERTY KESTRELON_FORBIDDEN_LINKS_DEFERRED)
    if(NOT deferred)
        set_property(GLOBAL PROPERTY KESTRELON_FORBIDDEN_LINKS_DEFERRED ON)
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kestrelon_check_forbidden_links)
    endif()
endfunction()

function(kestrelon_collect_links target out)
    set(seen ${${out}})
    set(pending ${target})
    while(pending)
        list(POP_FRONT pending current)
        if(NOT TARGET ${current})
            continue()
        endif()
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            set(current ${aliased})
        endif()
        get_target_property(links ${current} LINK_LIBRARIES)
        get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
        foreach(link ${links} ${interface_links})
            # $<LINK_ONLY:x> and similar wrappers still name the target inside.
            string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" link "${link}")
            if(link AND TARGET ${link} AND NOT link IN_LIST seen)
                list(APPEND seen ${link})
                list(APPEND pending ${link})
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(kestrelon_check_forbidden_links)
    get_property(rules GLOBAL PROPERTY KESTRELON_FORBIDDEN_LINKS)
    foreach(rule ${rules})
        string(REPLACE ":" ";" parts "${rule}")
        list(POP_FRONT parts target)
        set(reached "")
        kestrelon_collect_links(${target} reached)
        foreach(forbidden ${parts})
            if(forbidden IN_LIST reached)
                message(FATAL_ERROR "${target} must not link ${forbidden}: the GUI reaches the client only "
                                    "through Remote Objects and the image channel")
            endif()
        endforeach()
    endforeach()
endfunction()
