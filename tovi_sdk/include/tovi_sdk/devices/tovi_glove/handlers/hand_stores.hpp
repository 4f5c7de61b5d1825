#pragma once
// The process-wide stores between the hand_joint_angles task and its readers, keyed by the
// device serial: the forward-kinematics snapshot of the latest solve, the latest published
// joint angles, the fused outputs and the count of running synthesized tasks.
//
//   auto slot = FkSnapshotStore::slot_for(serial);          // get or create, never removed
//   FkSnapshotStore::publish(*slot, snapshot);  auto s = FkSnapshotStore::latest(*slot);
//   synthesized_skeleton().put(serial, msg);  synthesized_skeleton().get(serial);
//   auto guard = register_synthesized_consumer(serial);    // count - 1 when it goes
//
// Each map has its own reader-writer lock held for one lookup, insert or removal; stored
// values are immutable and shared, so readers never hold a lock while they encode.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/schemas/generated/fingertip_poses.hpp"
#include "tovi_core/schemas/generated/fused_hand_joint_angles.hpp"
#include "tovi_core/schemas/generated/hand_joint_angles.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

using algorithms::hand_ik_solver::NamedFrame;
using algorithms::hand_ik_solver::Transform3f;

struct FkSnapshot {
  std::array<Transform3f, 5> tip_poses{};
  std::vector<NamedFrame> frames;
  std::uint64_t timestamp_us = 0;
  std::uint32_t seq = 0;
  std::array<double, 5> confidences{};
};

class FkSnapshotStore {
 public:
  struct Slot {
    tovi_core::platform::SharedMutex mu;
    std::shared_ptr<const FkSnapshot> snapshot;
  };
  static std::shared_ptr<Slot> slot_for(const std::string& serial);
  static void publish(Slot& slot, std::shared_ptr<const FkSnapshot> snapshot);
  static std::shared_ptr<const FkSnapshot> latest(Slot& slot);
};

/// serial -> shared immutable T.
template <class T>
class PerSerialMap {
 public:
  std::shared_ptr<const T> get(const std::string& serial) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(serial);
    return it == map_.end() ? nullptr : it->second;
  }
  void put(const std::string& serial, std::shared_ptr<const T> v) {
    std::shared_ptr<const T> old;
    std::unique_lock lk(mu_);
    old = std::exchange(map_[serial], std::move(v));
  }
  void remove(const std::string& serial) {
    std::shared_ptr<const T> old;
    std::unique_lock lk(mu_);
    auto it = map_.find(serial);
    if (it == map_.end()) return;
    old = std::move(it->second);
    map_.erase(it);
  }

 private:
  mutable tovi_core::platform::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const T>> map_;
};

using HandJointAngles = tovi_core::schemas::generated::hand_joint_angles::HandJointAngles;
using FusedHandJointAngles = tovi_core::schemas::generated::fused_hand_joint_angles::FusedHandJointAngles;
using HandSkeleton = tovi_core::schemas::generated::hand_skeleton::HandSkeleton;
using FingertipPoses = tovi_core::schemas::generated::fingertip_poses::FingertipPoses;

PerSerialMap<HandJointAngles>& latest_hand_joint_angles();
PerSerialMap<FusedHandJointAngles>& synthesized_joint_angles();
PerSerialMap<HandSkeleton>& synthesized_skeleton();
PerSerialMap<FingertipPoses>& synthesized_tip_poses();

class SynthesizedConsumerGuard {
 public:
  explicit SynthesizedConsumerGuard(std::string serial) : serial_(std::move(serial)) {}
  SynthesizedConsumerGuard(SynthesizedConsumerGuard&& o) noexcept
      : serial_(std::move(o.serial_)), active_(std::exchange(o.active_, false)) {}
  SynthesizedConsumerGuard& operator=(SynthesizedConsumerGuard&&) = delete;
  ~SynthesizedConsumerGuard();

 private:
  std::string serial_;
  bool active_ = true;
};
SynthesizedConsumerGuard register_synthesized_consumer(const std::string& serial);
/// The count of running synthesized tasks of the serial (0 when none).
std::uint64_t synthesized_consumers(const std::string& serial);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
