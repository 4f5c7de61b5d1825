# The manager's and device object's tests drive the real library against the simulated devices;
# they are linked once the whole tree (the simulator included) has been read.
function(_tovi_manager_link_sim)
  file(GLOB _tests ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/manager_*_test.cpp ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/device_*_test.cpp)
  foreach(_t IN LISTS _tests)
    get_filename_component(_tn ${_t} NAME_WE)
    if(TARGET tovi_sdk_${_tn})
      target_link_libraries(tovi_sdk_${_tn} PRIVATE tovi_sim)
    endif()
  endforeach()
  # The first-generation hand connects through the simulated hand and glove drivers.
  if(TARGET tovi_sdk_manager_native_hand_test)
    target_link_libraries(tovi_sdk_manager_native_hand_test PRIVATE tovi_sim_hand)
  endif()
  if(TARGET tovi_bench_device)
    target_link_libraries(tovi_bench_device PRIVATE tovi_sim)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tovi_manager_link_sim)
