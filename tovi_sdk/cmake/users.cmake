# User-data bundles are ZIP files read and written with libarchive (its write-to-disk
# extractor is never used: members are streamed into files by our own code).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(tovi_sdk PUBLIC PkgConfig::LIBARCHIVE)

if(TOVI_BUILD_TESTS)
  # Helper for the multi-process registry test: creates N users under the HOME it is given.
  add_executable(tovi_users_create_helper ${CMAKE_CURRENT_SOURCE_DIR}/tests/users/create_users_helper.cpp)
  target_link_libraries(tovi_users_create_helper PRIVATE tovi_sdk tovi_warnings)
  set_target_properties(tovi_users_create_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()
