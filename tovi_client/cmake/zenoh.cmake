# Helper process for the Zenoh multi-process tests (tovi_zenoh_peer).
if(TOVI_BUILD_TESTS)
  add_executable(tovi_zenoh_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/zenoh_peer/main.cpp)
  target_link_libraries(tovi_zenoh_peer PRIVATE tovi_client tovi_warnings)
  set_target_properties(tovi_zenoh_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()
