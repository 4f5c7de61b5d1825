# The Zenoh backend benchmark runs the simulated Zenoh device (testing/sim) in a forked process.
if(TARGET tovi_bench_zenoh_backend)
  target_link_libraries(tovi_bench_zenoh_backend PRIVATE tovi_sim)
endif()
# The bridge benchmark bridges the simulated glove (testing/sim) on 127.0.0.1.
if(TARGET tovi_bench_zenoh_bridge)
  target_link_libraries(tovi_bench_zenoh_bridge PRIVATE tovi_sim)
endif()
