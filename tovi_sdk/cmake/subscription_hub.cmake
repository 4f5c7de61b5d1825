# The hub's and the subscriptions' tests drive the real hub against the simulated devices.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/subscription_*_test.cpp TARGETS tovi_bench_hub)
