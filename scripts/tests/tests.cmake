# Checks of the scripts and of the installed package (included from ToviInstall.cmake).
set(_tovi_st ${PROJECT_SOURCE_DIR}/scripts/tests)
foreach(_check setup jobs ci apt_wait co_await narrow_paths layers ctest_retries)
  add_test(NAME tovi_scripts.${_check} COMMAND bash ${_tovi_st}/scripts_test.sh ${_check}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endforeach()
# Python on the build machine.
set_tests_properties(tovi_scripts.narrow_paths tovi_scripts.layers tovi_scripts.ctest_retries PROPERTIES LABELS host-tools)

set(_tovi_san_flags "")
if(TOVI_SANITIZE)
  set(_tovi_san_flags "-fsanitize=${TOVI_SANITIZE}")
endif()
add_test(NAME tovi_package.versions COMMAND bash ${_tovi_st}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
  $<TARGET_PROPERTY:tovi_sdk_c,SOVERSION> "${_tovi_san_flags}")
add_test(NAME tovi_package.no_build_paths COMMAND bash ${_tovi_st}/no_build_paths.sh $<TARGET_FILE:tovi_sdk_c>
  ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
add_test(NAME tovi_scripts.one_version_text COMMAND bash ${_tovi_st}/one_version_text.sh ${PROJECT_SOURCE_DIR})
