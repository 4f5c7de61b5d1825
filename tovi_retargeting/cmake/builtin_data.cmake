# Compiles the built-in configurations and robot descriptions into the library.
set(_rt_data_dir ${CMAKE_CURRENT_SOURCE_DIR}/data)
set(_rt_data_files
  config/tovi_hand.yaml
  config/tovi_hand_2.yaml
  urdf/tovi_hand/left.urdf
  urdf/tovi_hand/right.urdf
  urdf/tovi_hand_2/left.urdf
  urdf/tovi_hand_2/right.urdf)
set(_rt_out ${CMAKE_CURRENT_BINARY_DIR}/generated/builtin_data.cpp)
set(_rt_body "// Generated from tovi_retargeting/data; do not edit.\n#include \"tovi_retargeting/builtin_data.hpp\"\n\nnamespace tovi_retargeting::builtin_data {\n")
set(_rt_idx 0)
foreach(_f IN LISTS _rt_data_files)
  file(READ ${_rt_data_dir}/${_f} _txt)
  string(FIND "${_txt}" ")tovi_data\"" _bad)
  if(NOT _bad EQUAL -1)
    message(FATAL_ERROR "${_f} contains the raw string delimiter")
  endif()
  string(APPEND _rt_body "static const char kData${_rt_idx}[] = R\"tovi_data(${_txt})tovi_data\";\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_rt_data_dir}/${_f})
  math(EXPR _rt_idx "${_rt_idx} + 1")
endforeach()
string(APPEND _rt_body "\nconst char* config_tovi_hand() { return kData0; }\n")
string(APPEND _rt_body "const char* config_tovi_hand_2() { return kData1; }\n")
string(APPEND _rt_body "const char* urdf_tovi_hand_left() { return kData2; }\n")
string(APPEND _rt_body "const char* urdf_tovi_hand_right() { return kData3; }\n")
string(APPEND _rt_body "const char* urdf_tovi_hand_2_left() { return kData4; }\n")
string(APPEND _rt_body "const char* urdf_tovi_hand_2_right() { return kData5; }\n")
string(APPEND _rt_body "\n}  // namespace tovi_retargeting::builtin_data\n")
file(CONFIGURE OUTPUT ${_rt_out} CONTENT "${_rt_body}" @ONLY)
target_sources(tovi_retargeting PRIVATE ${_rt_out})
