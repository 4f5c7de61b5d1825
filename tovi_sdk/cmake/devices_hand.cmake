# The first-generation hand's tests drive the real sessions against the simulated hand and glove
# drivers.
tovi_link_later(tovi_sim_hand TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/devices_hand_*_test.cpp TARGETS tovi_bench_hand)
