# The IMU-mount calibration solvers' tests read the library's log lines through the simulator's capture.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/algorithms_kf_calib_*_test.cpp)
