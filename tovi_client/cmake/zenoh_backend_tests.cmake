# The Zenoh backend's tests drive the library against the simulated Zenoh device (testing/sim),
# in process and as the tovi-sim program; both are defined after this module.
if(TOVI_BUILD_TESTS)
  tovi_link_later(tovi_sim RUNS_SIM TESTS ${PROJECT_SOURCE_DIR}/tovi_client/tests/zenoh_backend_*_test.cpp)
endif()
# The bridge's tests drive a bridged simulated device.
if(TOVI_BUILD_TESTS)
  tovi_link_later(tovi_sim RUNS_SIM TESTS ${PROJECT_SOURCE_DIR}/tovi_client/tests/zenoh_bridge_*_test.cpp)
endif()
