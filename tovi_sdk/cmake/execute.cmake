# The procedures' tests drive the glove simulator and read the library's log lines.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/execute_*_test.cpp)
