/*
 * Holds the process-wide stores through which the hand tasks of one glove meet, keyed by serial:
 * FK snapshots, latest messages and consumer counts. A producer publishes a whole immutable
 * snapshot and readers take a shared pointer to it, so the locks cover only pointer swaps and map
 * lookups. The stores are allocated once and never destroyed, so tasks still running at process
 * exit can use them.
 */
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {
struct SlotMap {
  tovi_core::platform::SharedMutex mu;
  std::map<std::string, std::shared_ptr<FkSnapshotStore::Slot>> slots;
};
SlotMap& slot_map() {
  static auto* m = new SlotMap;
  return *m;
}
struct ConsumerMap {
  tovi_core::platform::SharedMutex mu;
  std::map<std::string, std::uint64_t> counts;
};
ConsumerMap& consumers() {
  static auto* m = new ConsumerMap;
  return *m;
}
}  // namespace

std::shared_ptr<FkSnapshotStore::Slot> FkSnapshotStore::slot_for(const std::string& serial) {
  auto& m = slot_map();
  {
    std::shared_lock lk(m.mu);
    if (auto it = m.slots.find(serial); it != m.slots.end()) return it->second;
  }
  std::unique_lock lk(m.mu);
  // Looks again under the exclusive lock, since another task may have added the slot after the
  // shared lock was released; both callers must end up with the same one.
  auto& s = m.slots[serial];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

void FkSnapshotStore::publish(Slot& slot, std::shared_ptr<const FkSnapshot> snapshot) {
  // Declared before the lock so that it is destroyed after it: freeing the last reference to an
  // old snapshot does not hold up readers.
  std::shared_ptr<const FkSnapshot> old;
  std::unique_lock lk(slot.mu);
  old = std::exchange(slot.snapshot, std::move(snapshot));
}

std::shared_ptr<const FkSnapshot> FkSnapshotStore::latest(Slot& slot) {
  std::shared_lock lk(slot.mu);
  return slot.snapshot;
}

PerSerialMap<HandJointAngles>& latest_hand_joint_angles() {
  static auto* m = new PerSerialMap<HandJointAngles>;
  return *m;
}
PerSerialMap<FusedHandJointAngles>& synthesized_joint_angles() {
  static auto* m = new PerSerialMap<FusedHandJointAngles>;
  return *m;
}
PerSerialMap<HandSkeleton>& synthesized_skeleton() {
  static auto* m = new PerSerialMap<HandSkeleton>;
  return *m;
}
PerSerialMap<FingertipPoses>& synthesized_tip_poses() {
  static auto* m = new PerSerialMap<FingertipPoses>;
  return *m;
}

SynthesizedConsumerGuard register_synthesized_consumer(const std::string& serial) {
  auto& m = consumers();
  std::unique_lock lk(m.mu);
  ++m.counts[serial];
  return SynthesizedConsumerGuard(serial);
}

SynthesizedConsumerGuard::~SynthesizedConsumerGuard() {
  if (!active_) return;
  auto& m = consumers();
  std::unique_lock lk(m.mu);
  auto it = m.counts.find(serial_);
  if (it == m.counts.end()) return;
  // The last consumer removes the entry instead of leaving a zero, so the map does not grow with
  // serials no longer in use.
  if (it->second <= 1) {
    m.counts.erase(it);
  } else {
    --it->second;
  }
}

std::uint64_t synthesized_consumers(const std::string& serial) {
  auto& m = consumers();
  std::shared_lock lk(m.mu);
  auto it = m.counts.find(serial);
  return it == m.counts.end() ? 0 : it->second;
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
