# The glove's two built-in hand models (robot "left_hand" / "right_hand", rooted at "wrist").
tovi_embed_text(tovi_sdk glove_hand_urdf NAMESPACE tovi_sdk::devices::tovi_glove::hand_model::detail
  FILES builtin_left_hand_urdf ${CMAKE_CURRENT_SOURCE_DIR}/data/tovi_glove/left_hand.urdf
        builtin_right_hand_urdf ${CMAKE_CURRENT_SOURCE_DIR}/data/tovi_glove/right_hand.urdf)
# The glove's built-in IMU-mount defaults per hand side (CR LF, byte for byte).
tovi_embed_text(tovi_sdk glove_imu_mount NAMESPACE tovi_sdk::devices::tovi_glove::imu_mount::detail
  FILES builtin_left_imu_mount ${CMAKE_CURRENT_SOURCE_DIR}/data/tovi_glove/imu_mount_left.toml
        builtin_right_imu_mount ${CMAKE_CURRENT_SOURCE_DIR}/data/tovi_glove/imu_mount_right.toml)
