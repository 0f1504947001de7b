# Configures the sources as a release build in ways it must refuse, and checks that each fails for its trust;
# and the one way it must take, with only its release key compiled in.
#   cmake -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator> -P releasetrust.cmake
set(release_key 3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c)

function(expect_refusal what expected)
    file(REMOVE_RECURSE "${WORK_DIR}/build")
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}" ${ARGN}
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(rc EQUAL 0)
        message(SEND_ERROR "${what}: configured, but must be refused")
    elseif(NOT err MATCHES "${expected}")
        message(SEND_ERROR "${what}: refused for another reason than '${expected}':\n${err}")
    else()
        message(STATUS "${what}: refused")
    endif()
endfunction()

expect_refusal("a release build with the development key" "must not trust the development signing key"
    -DKESTRELON_RELEASE=ON -DKESTRELON_TRUSTED_KEYS=${release_key})
expect_refusal("a release build with the development authority" "must not trust the development certificate"
    -DKESTRELON_RELEASE=ON -DKESTRELON_TRUST_DEV_KEY=OFF -DKESTRELON_TRUSTED_KEYS=${release_key})
expect_refusal("a release build with no key" "trusts no signing key"
    -DKESTRELON_RELEASE=ON -DKESTRELON_TRUST_DEV_KEY=OFF -DKESTRELON_TRUST_DEV_CA=OFF)
expect_refusal("a build with no key, not told to install unsigned archives" "trusts no signing key"
    -DKESTRELON_TRUST_DEV_KEY=OFF -DKESTRELON_TRUST_DEV_CA=OFF)

file(REMOVE_RECURSE "${WORK_DIR}/build")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}" -DKESTRELON_RELEASE=ON
    -DKESTRELON_TRUST_DEV_KEY=OFF -DKESTRELON_TRUST_DEV_CA=OFF -DKESTRELON_TRUSTED_KEYS=${release_key}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(SEND_ERROR "a release build with its key and no development trust: refused:\n${err}")
else()
    message(STATUS "a release build with its key and no development trust: configured")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
