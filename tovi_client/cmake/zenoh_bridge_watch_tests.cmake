# The watcher's test reads the library's log lines with the simulators' log capture.
if(TOVI_BUILD_TESTS)
  tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_client/tests/zenoh_bridge_watch_test.cpp)
endif()
