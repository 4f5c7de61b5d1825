# Device log capture and the firmware ELF files its records are decoded with: ELF tables read
# with tovi_core's reader, ELF files fetched with libcurl.
find_package(CURL REQUIRED)
target_link_libraries(tovi_sdk PUBLIC CURL::libcurl)

# The capture and firmware tests drive the real library against the simulated devices and the
# simulated firmware service; the device log benchmark also starts the firmware service as a
# process of its own.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/background_task_*_test.cpp ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/firmware_*_test.cpp)
tovi_link_later(tovi_sim RUNS_SIM TARGETS tovi_bench_device_log)
