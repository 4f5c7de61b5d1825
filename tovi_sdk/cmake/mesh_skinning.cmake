# The built-in hand mesh (algorithms/mesh_skinning/hand_mesh_data.inc) is written by
# scripts/gen_hand_mesh.py: rerunning it must give the committed bytes. The rerun also leaves
# the rest mesh as a PLY in the build tree, and the mesh test the posed one, to look at.
if(TOVI_BUILD_TESTS)
  set(_tovi_mesh_dir ${CMAKE_BINARY_DIR}/hand_mesh)
  add_test(NAME tovi_sdk_hand_mesh_regenerates
    COMMAND sh -c "command -v python3 >/dev/null 2>&1 || { echo 'python3 not found: hand mesh regeneration not checked'; exit 77; }
mkdir -p '${_tovi_mesh_dir}' &&
python3 '${PROJECT_SOURCE_DIR}/scripts/gen_hand_mesh.py' --out '${_tovi_mesh_dir}/hand_mesh_data.inc' --ply '${_tovi_mesh_dir}' &&
cmp '${_tovi_mesh_dir}/hand_mesh_data.inc' '${CMAKE_CURRENT_SOURCE_DIR}/src/algorithms/mesh_skinning/hand_mesh_data.inc'")
  # Python on the build machine (left out of the Windows build's tests under wine).
  set_tests_properties(tovi_sdk_hand_mesh_regenerates PROPERTIES SKIP_RETURN_CODE 77 LABELS host-tools)
  cmake_language(DEFER CALL target_compile_definitions tovi_sdk_devices_glove_hand_mesh_test PRIVATE
                 TOVI_MESH_PLY_DIR="${CMAKE_BINARY_DIR}/hand_mesh")
endif()
