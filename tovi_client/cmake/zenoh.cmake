# Helper process for the Zenoh multi-process tests (tovi_zenoh_peer).
if(TOVI_BUILD_TESTS)
  add_executable(tovi_zenoh_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/zenoh_peer/main.cpp)
  target_link_libraries(tovi_zenoh_peer PRIVATE tovi_client tovi_warnings)
  set_target_properties(tovi_zenoh_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()

# The process tests run their peers as programs of their own: the Zenoh peer, and for the
# thread-set test the simulated devices (tovi-sim, defined in testing/ after this module). The
# test targets are made after this file is read, so link them once the whole tree is read.
function(_tovi_client_thread_set_sim)
  if(TARGET tovi_client_zenoh_process_test)
    add_dependencies(tovi_client_zenoh_process_test tovi_zenoh_peer)
  endif()
  if(TARGET tovi_client_zenoh_thread_set_test AND TARGET tovi-sim)
    add_dependencies(tovi_client_zenoh_thread_set_test tovi-sim)
    target_compile_definitions(tovi_client_zenoh_thread_set_test PRIVATE TOVI_SIM_EXE="$<TARGET_FILE:tovi-sim>")
  endif()
endfunction()
if(TOVI_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tovi_client_thread_set_sim)
endif()
