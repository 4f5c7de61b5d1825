# The glove's two built-in hand models (robot "left_hand" / "right_hand", rooted at "wrist").
tovi_embed_text(tovi_sdk glove_hand_urdf NAMESPACE tovi_sdk::devices::tovi_glove::hand_model::detail
  FILES builtin_left_hand_urdf ${CMAKE_CURRENT_SOURCE_DIR}/data/tovi_glove/left_hand.urdf
        builtin_right_hand_urdf ${CMAKE_CURRENT_SOURCE_DIR}/data/tovi_glove/right_hand.urdf)
