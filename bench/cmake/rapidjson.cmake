# RapidJSON (header only, Debian rapidjson-dev) as the peer of the JSON benchmarks.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/rapidjson.h)
if(RAPIDJSON_INCLUDE_DIR AND TARGET tovi_bench_json)
  target_include_directories(tovi_bench_json SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
  target_compile_definitions(tovi_bench_json PRIVATE TOVI_HAVE_RAPIDJSON=1)
endif()
