# The built-in data: the right-hand description (1,045 lines, no line feed after the last one),
# the skeleton description and the joint-limit table (degrees).
tovi_embed_text(tovi_caliber builtin_urdf NAMESPACE tovi_caliber HEADER tovi_caliber/builtin_urdf.hpp
  FILES builtin_hand_urdf ${CMAKE_CURRENT_SOURCE_DIR}/data/right_hand.urdf)
tovi_embed_text(tovi_caliber builtin_skeleton NAMESPACE tovi_caliber HEADER tovi_caliber/skeleton.hpp
  FILES builtin_skeleton_json ${CMAKE_CURRENT_SOURCE_DIR}/data/skeleton.json)
tovi_embed_text(tovi_caliber builtin_joint_limits NAMESPACE tovi_caliber HEADER tovi_caliber/joint_limits.hpp
  CONSTANTS BUILTIN_JOINT_LIMITS_JSON ${CMAKE_CURRENT_SOURCE_DIR}/data/joint_limits.json)
