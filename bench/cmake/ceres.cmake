# Ceres Solver: the reference Levenberg-Marquardt beside the calibration solver (benchmark only).
if(TARGET tovi_bench_caliber_lm)
  find_package(Ceres QUIET)
  if(Ceres_FOUND)
    target_link_libraries(tovi_bench_caliber_lm PRIVATE Ceres::ceres)
    target_compile_definitions(tovi_bench_caliber_lm PRIVATE TOVI_BENCH_HAVE_CERES=1)
  endif()
endif()
