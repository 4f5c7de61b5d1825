# The Zenoh backend benchmark runs the simulated Zenoh device (testing/sim) in a forked process.
if(TARGET tovi_bench_zenoh_backend)
  target_link_libraries(tovi_bench_zenoh_backend PRIVATE tovi_sim)
endif()
