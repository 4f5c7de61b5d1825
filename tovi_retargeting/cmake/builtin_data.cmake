# The built-in configurations and robot descriptions.
set(_rt_data ${CMAKE_CURRENT_SOURCE_DIR}/data)
tovi_embed_text(tovi_retargeting builtin_data NAMESPACE tovi_retargeting::builtin_data
  HEADER tovi_retargeting/builtin_data.hpp
  FILES config_tovi_hand ${_rt_data}/config/tovi_hand.yaml
        config_tovi_hand_2 ${_rt_data}/config/tovi_hand_2.yaml
        urdf_tovi_hand_left ${_rt_data}/urdf/tovi_hand/left.urdf
        urdf_tovi_hand_right ${_rt_data}/urdf/tovi_hand/right.urdf
        urdf_tovi_hand_2_left ${_rt_data}/urdf/tovi_hand_2/left.urdf
        urdf_tovi_hand_2_right ${_rt_data}/urdf/tovi_hand_2/right.urdf)
