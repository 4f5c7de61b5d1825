/*
 * Maps glove topic names to the functions that start their handlers, so a handler can be spawned
 * by topic. Each entry pairs the glove device kind and a topic string with a spawn function; no
 * handler is started here. The tactile contact topics are registered through their own helper as
 * the last step.
 */
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_contact.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

// Every function bound here has to share one signature, as spawn_emf_poses_handler shows: input
// receiver, store, dependency parameters and runtime handle, returning a StartResult. A new topic
// needs its own entry.
void bind_glove_topics() {
  (void)sh::bind_spawn_fn(sh::kKindGlove, "imu_data", &spawn_imu_data_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "tf", &spawn_tf_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "kf_imu/index", &spawn_kf_imu_index_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "kf_imu/thumb", &spawn_kf_imu_thumb_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "kf_imu/middle", &spawn_kf_imu_middle_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "kf_imu/ring", &spawn_kf_imu_ring_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "kf_imu/pinky", &spawn_kf_imu_pinky_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "kf_imu/palm", &spawn_kf_imu_palm_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "tf_static", &spawn_tf_static_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "emf_poses", &spawn_emf_poses_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "emf_poses_structural", &spawn_emf_poses_structural_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "hand_joint_angles", &spawn_hand_joint_angles_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "hand_skeleton", &spawn_hand_skeleton_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "tip_poses", &spawn_tip_poses_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "synthesized/hand_joint_angles", &spawn_synthesized_joint_angles_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "synthesized/hand_skeleton", &spawn_synthesized_skeleton_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "synthesized/tip_poses", &spawn_synthesized_tip_poses_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "tactile_zones_cache", &spawn_tactile_zones_cache_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "tactile_point_cloud", &spawn_tactile_point_cloud_handler);
  // Kept behind one call, so the contact topic names are not repeated in this list.
  bind_tactile_contact_topics();
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
