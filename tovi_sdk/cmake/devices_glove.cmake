# The glove topics' tests drive the real hub and start functions against the simulated glove.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/devices_glove_*_test.cpp)
