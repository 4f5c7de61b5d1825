# The built-in right-hand description (1,045 lines, no line feed after the last one).
tovi_embed_text(tovi_caliber builtin_urdf NAMESPACE tovi_caliber HEADER tovi_caliber/builtin_urdf.hpp
  FILES builtin_hand_urdf ${CMAKE_CURRENT_SOURCE_DIR}/data/right_hand.urdf)
