# Orocos KDL: the reference IK solver beside the calibration library's IK front (benchmark only).
if(TARGET tovi_bench_caliber)
  find_package(orocos_kdl QUIET)
  if(orocos_kdl_FOUND)
    target_include_directories(tovi_bench_caliber SYSTEM PRIVATE ${orocos_kdl_INCLUDE_DIRS})
    target_link_libraries(tovi_bench_caliber PRIVATE ${orocos_kdl_LIBRARIES})
    target_compile_definitions(tovi_bench_caliber PRIVATE TOVI_BENCH_HAVE_KDL=1)
  endif()
endif()
