# Checks of the scripts of a Windows build, run on the build machine (included from
# ToviInstall.cmake when programs run under wine).
set(_tovi_st ${PROJECT_SOURCE_DIR}/scripts/tests)
# The wine runner (the build's emulator): one first start in a new prefix, and a server that
# ends after its last program.
add_test(NAME tovi_wine.runner_first_start_and_end
  COMMAND bash ${_tovi_st}/wine_runner_test.sh ${PROJECT_SOURCE_DIR}/scripts/lib/windows_wine.sh
    ${PROJECT_BINARY_DIR}/wine_runner_test)
set_tests_properties(tovi_wine.runner_first_start_and_end PROPERTIES LABELS wine TIMEOUT 180)
