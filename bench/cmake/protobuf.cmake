# protobuf, the peer of the postcard benchmark (benchmark only, never linked
# into the library).
find_package(Protobuf REQUIRED)
set(_pb_src ${CMAKE_CURRENT_SOURCE_DIR}/postcard_bench.proto)
set(_pb_out ${CMAKE_CURRENT_BINARY_DIR}/pb)
file(MAKE_DIRECTORY ${_pb_out})
add_custom_command(
  OUTPUT ${_pb_out}/postcard_bench.pb.cc ${_pb_out}/postcard_bench.pb.h
  COMMAND protobuf::protoc --cpp_out=${_pb_out} -I${CMAKE_CURRENT_SOURCE_DIR} ${_pb_src}
  DEPENDS ${_pb_src} protobuf::protoc
  VERBATIM)
if(TARGET tovi_bench_postcard)
  target_sources(tovi_bench_postcard PRIVATE ${_pb_out}/postcard_bench.pb.cc)
  target_include_directories(tovi_bench_postcard PRIVATE ${_pb_out})
  target_link_libraries(tovi_bench_postcard PRIVATE protobuf::libprotobuf)
endif()
