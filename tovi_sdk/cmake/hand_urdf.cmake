# The two built-in hand models are generated from the kinematic tables in gen_hand_urdf.py
# into the build tree (left_hand.urdf, right_hand.urdf) and embedded in the library.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

set(_hand_urdf_gen ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gen_hand_urdf.py)
set(_hand_urdf_out ${CMAKE_CURRENT_BINARY_DIR}/hand_urdf)
set(_hand_urdf_src ${_hand_urdf_out}/src/hand_urdf_data.cpp)

add_custom_command(
  OUTPUT ${_hand_urdf_src} ${_hand_urdf_out}/left_hand.urdf ${_hand_urdf_out}/right_hand.urdf
  COMMAND ${Python3_EXECUTABLE} ${_hand_urdf_gen} ${_hand_urdf_out}
  DEPENDS ${_hand_urdf_gen}
  COMMENT "Generating the built-in hand URDFs"
  VERBATIM)

target_sources(tovi_sdk PRIVATE ${_hand_urdf_src})
