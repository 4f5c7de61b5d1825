# The commit id of the SDK's build-information text ("TOVI_SDK_GIT_COMMIT=<40 hex>"), whose first
# 8 digits the logger prints at start-up ("Tovi SDK <version> (<8 hex>)").
find_package(Git QUIET)
set(_tovi_commit "0000000000000000000000000000000000000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE _tovi_git_head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _tovi_git_rc)
  string(LENGTH "${_tovi_git_head}" _tovi_git_len)
  if(_tovi_git_rc EQUAL 0 AND _tovi_git_head MATCHES "^[0-9a-f]+$" AND _tovi_git_len EQUAL 40)
    set(_tovi_commit "${_tovi_git_head}")
  endif()
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/log/sdk_logger.cpp
  PROPERTIES COMPILE_DEFINITIONS "TOVI_BUILD_COMMIT=\"${_tovi_commit}\"")
