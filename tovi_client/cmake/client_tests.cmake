# The device client's connection tests and benchmark drive the library against the simulated
# device (testing/sim), which is defined after this module.
tovi_link_later(tovi_sim
  TESTS ${PROJECT_SOURCE_DIR}/tovi_client/tests/client_*_test.cpp ${PROJECT_SOURCE_DIR}/tovi_client/tests/discovery_*_test.cpp
        ${PROJECT_SOURCE_DIR}/tovi_client/tests/manager_*_test.cpp ${PROJECT_SOURCE_DIR}/tovi_client/tests/registry_*_test.cpp
        ${PROJECT_SOURCE_DIR}/tovi_client/tests/typed_*_test.cpp ${PROJECT_SOURCE_DIR}/tovi_client/tests/periodic_*_test.cpp
  TARGETS tovi_bench_client)
