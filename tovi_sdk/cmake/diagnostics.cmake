# The error-code stream, diagnostics and code-feed tests drive the real library against the
# simulated devices and capture log lines with the simulator's capture.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/diagnostics_*_test.cpp
                ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/error_codes_stream_*_test.cpp
                ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/telemetry_code_feeds_test.cpp
                ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/telemetry_device_relay_test.cpp)
