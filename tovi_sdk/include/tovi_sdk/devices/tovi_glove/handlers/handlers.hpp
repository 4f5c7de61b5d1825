#pragma once
// The start functions of the glove's derived topics, and their binding into the hub's table.
//
//   bind_glove_topics();   // the device object does this for every glove
//
// Each start function follows the hub's contract (primary input, the device's store,
// dep_params, the hub runtime), starts its task on that runtime and returns the receiver of
// the task's output channel. A task ends when its input closes or nobody receives its output.

#include <cstddef>
#include <memory>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace sh = subscription_hub;

inline constexpr std::size_t kStreamCapacity = 1024;  // imu_data, kf_imu, emf_poses, structural, tf
inline constexpr std::size_t kHandCapacity = 16;      // joint angles, skeleton, tips, synthesized, tactile
inline constexpr std::size_t kTfStaticCapacity = 4;

using StartResult = SdkResult<sh::SampleReceiver>;
using Store = std::shared_ptr<params::SdkParamStore>;

StartResult spawn_imu_data_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                   const tovi_core::rt::Handle& runtime);
StartResult spawn_tf_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                             const tovi_core::rt::Handle& runtime);
StartResult spawn_tf_static_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                    const tovi_core::rt::Handle& runtime);

/// kf_imu/<part>: forwards the raw samples; 5 of 8 feed the joint filters.
StartResult spawn_kf_imu_palm_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime);
StartResult spawn_kf_imu_thumb_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime);
StartResult spawn_kf_imu_index_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime);
StartResult spawn_kf_imu_middle_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime);
StartResult spawn_kf_imu_ring_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime);
StartResult spawn_kf_imu_pinky_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime);

StartResult spawn_emf_poses_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                    const tovi_core::rt::Handle& runtime);
StartResult spawn_emf_poses_structural_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                               const tovi_core::rt::Handle& runtime);

StartResult spawn_hand_joint_angles_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                            const tovi_core::rt::Handle& runtime);
StartResult spawn_hand_skeleton_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                        const tovi_core::rt::Handle& runtime);
StartResult spawn_tip_poses_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                    const tovi_core::rt::Handle& runtime);
StartResult spawn_synthesized_joint_angles_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                                   const tovi_core::rt::Handle& runtime);
StartResult spawn_synthesized_skeleton_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                               const tovi_core::rt::Handle& runtime);
StartResult spawn_synthesized_tip_poses_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                                const tovi_core::rt::Handle& runtime);

/// tactile_zones_cache: accepted zone samples into the history and out again.
StartResult spawn_tactile_zones_cache_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                              const tovi_core::rt::Handle& runtime);
/// tactile_point_cloud: the taxels on the skinned hand mesh, per skeleton frame.
StartResult spawn_tactile_point_cloud_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                              const tovi_core::rt::Handle& runtime);

/// Binds every glove start function built so far under its registry name.
void bind_glove_topics();

}  // namespace tovi_sdk::devices::tovi_glove::handlers
