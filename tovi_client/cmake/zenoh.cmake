# Helper process for the Zenoh multi-process tests (tovi_zenoh_peer).
if(TOVI_BUILD_TESTS)
  add_executable(tovi_zenoh_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/zenoh_peer/main.cpp)
  target_link_libraries(tovi_zenoh_peer PRIVATE tovi_client tovi_warnings)
  set_target_properties(tovi_zenoh_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(TARGET tovi_client_zenoh_process_test)
    add_dependencies(tovi_client_zenoh_process_test tovi_zenoh_peer)
  endif()
endif()

# The thread-set test runs simulated devices in processes of their own (tovi-sim, defined in
# testing/ after this module): link it once the whole tree is read.
function(_tovi_client_thread_set_sim)
  if(TARGET tovi_client_zenoh_thread_set_test AND TARGET tovi-sim)
    add_dependencies(tovi_client_zenoh_thread_set_test tovi-sim)
    target_compile_definitions(tovi_client_zenoh_thread_set_test PRIVATE TOVI_SIM_EXE="$<TARGET_FILE:tovi-sim>")
  endif()
endfunction()
if(TOVI_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tovi_client_thread_set_sim)
endif()
