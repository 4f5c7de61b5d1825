# Device log capture and the firmware ELF files its records are decoded with: ELF tables read
# with libelf, ELF files fetched with libcurl.
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
find_package(CURL REQUIRED)
target_link_libraries(tovi_sdk PUBLIC PkgConfig::LIBELF CURL::libcurl)

# The capture and firmware tests drive the real library against the simulated devices and the
# simulated firmware service; linked once the whole tree (the simulator included) has been read.
function(_tovi_background_task_link_sim)
  file(GLOB _tests ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/background_task_*_test.cpp
                   ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/firmware_*_test.cpp)
  foreach(_t IN LISTS _tests)
    get_filename_component(_tn ${_t} NAME_WE)
    if(TARGET tovi_sdk_${_tn})
      target_link_libraries(tovi_sdk_${_tn} PRIVATE tovi_sim)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tovi_background_task_link_sim)

# The device log benchmark drives the simulated device and starts the simulated firmware
# service as a process of its own.
function(_tovi_background_task_link_bench)
  if(TARGET tovi_bench_device_log)
    target_link_libraries(tovi_bench_device_log PRIVATE tovi_sim)
    target_compile_definitions(tovi_bench_device_log PRIVATE TOVI_SIM_EXE="$<TARGET_FILE:tovi-sim>")
    add_dependencies(tovi_bench_device_log tovi-sim)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tovi_background_task_link_bench)
