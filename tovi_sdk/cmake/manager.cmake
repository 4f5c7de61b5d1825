# The manager's and device object's tests drive the real library against the simulated devices;
# the first-generation hand connects through the simulated hand and glove drivers.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/manager_*_test.cpp ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/device_*_test.cpp
                TARGETS tovi_bench_device tovi_bench_hand2)
tovi_link_later(tovi_sim_hand TARGETS tovi_sdk_manager_native_hand_test)
