// hand_skeleton, tip_poses and the synthesized/* topics: each hand_joint_angles sample is a
// trigger to republish what the hand_joint_angles task left in the shared stores.
#include "tovi_sdk/devices/tovi_glove/handlers/hand_messages.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"
#include "tovi_sdk/subscription_hub/handler_losses.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {

using tovi_core::log::LogLevel;
using tovi_core::schemas::generated::fingertip_pose::FingertipPose;
using tovi_core::schemas::generated::skeleton_joint::SkeletonJoint;

// Copies the four rotation numbers in their stored order, with no reordering or normalizing.
tovi_core::schemas::generated::pose::Pose pose_of(const Transform3f& t) {
  tovi_core::schemas::generated::pose::Pose p;
  p.position = t.translation;
  p.orientation = {t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
  return p;
}

// What the two snapshot topics differ in.
struct SnapshotTopic {
  // Both views point at string literals, so a topic can be copied into a coroutine without owning
  // text.
  std::string_view target;
  std::string_view label;  // lag label and message prefix
};
constexpr SnapshotTopic kSkeleton{"tovi_sdk::devices::tovi_glove::handlers::hand_skeleton", "hand_skeleton"};
constexpr SnapshotTopic kTips{"tovi_sdk::devices::tovi_glove::handlers::tip_poses", "tip_poses"};

// Shared loop of the skeleton and tip topics. The incoming sample is never decoded: it only says
// that a snapshot may be waiting, and the data comes from the slot. The parameters are taken by
// value because the detached task outlives the call that starts it.
tovi_core::rt::Task<void> run_snapshot_topic(SnapshotTopic topic, std::string serial, std::string wrist,
                                             sh::SampleReceiver in, std::shared_ptr<FkSnapshotStore::Slot> slot,
                                             sh::SampleSender out, sh::TopicLosses lost) {
  const std::string label(topic.label);
  const bool tips = topic.label == kTips.label;
  // Empty until the first snapshot, which therefore counts neither as a duplicate nor as a gap.
  std::optional<std::uint32_t> last_seq;
  std::uint32_t emitted = 0;
  for (;;) {
    auto r = co_await in.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        sh::record_stream_lag(serial, label, r.error().lagged);
        log_text(LogLevel::Warn, topic.target, "{} handler lagged {} messages", label, r.error().lagged);
        continue;
      }
      log_text(LogLevel::Debug, topic.target, "{} handler: source closed", label);
      co_return;
    }
    auto snap = FkSnapshotStore::latest(*slot);
    // Possible only before the first publish for this serial, since nothing here empties a slot.
    if (!snap) {
      log_text(LogLevel::Debug, topic.target, "{}: FK snapshot not yet available, skipping frame", label);
      continue;
    }
    // The snapshots passed over since the last output. The skeleton's messages carry the
    // snapshot's seq, so these are seqs of the topic that its receivers miss; a seq that went
    // back (half the range or more) starts a new count. The tip poses number their own
    // messages: passing over a snapshot leaves no gap in them.
    std::uint32_t passed = 0;
    if (last_seq) {
      // Unsigned subtraction stays right across the wrap of seq: from 4294967295 to 2 it gives 3,
      // so two snapshots (0 and 1) were passed over.
      const std::uint32_t d = snap->seq - *last_seq;
      // Happens when triggers queue up. If those for 7 and 8 are both waiting, the first already
      // reads snapshot 8 and sends it, and the second finds 8 again. Sending it twice would repeat
      // a seq, so it is recorded as a lag of one.
      if (d == 0) {
        sh::record_stream_lag(serial, label, 1);
        log_text(LogLevel::Debug, topic.target, "{}: duplicate trigger for share seq={}, skipping", label, snap->seq);
        continue;
      }
      if (d > 1) {
        log_text(LogLevel::Debug, topic.target,
                 "{}: share advanced {} frames since last emit (seq {} \u2192 {}), consumer lag", label, d, *last_seq,
                 snap->seq);
        // A restart from 100 to 5 gives d = 4294967201, above half the range, so passed stays 0
        // instead of reporting billions of losses.
        if (!tips && d < 0x80000000u) passed = d - 1;
      }
    }
    // Set before encoding, so a snapshot that fails to serialize is not tried again on the next
    // trigger.
    last_seq = snap->seq;
    // The tips are numbered from 1 by the local counter, while the skeleton reuses the snapshot's
    // seq. Both keep the snapshot's timestamp, so messages of the two topics made from one frame
    // can be matched by time.
    auto bytes = tips ? encode_sample(tip_poses_message(snap->tip_poses, snap->confidences, ++emitted, snap->timestamp_us,
                                                        wrist),
                                      kTips.target, "tip_poses: failed to serialize: {}")
                      : encode_sample(skeleton_message(snap->frames, snap->confidences, snap->seq, snap->timestamp_us,
                                                       wrist),
                                      kSkeleton.target, "hand_skeleton: failed to serialize: {}");
    if (!bytes) continue;
    // Added before the send, so the count is already in place when a receiver gets the message
    // after the gap.
    lost.add(passed);
    if (!out.send(std::move(*bytes))) co_return;
  }
}

// Looks up the slot by serial, which makes it the same slot the hand_joint_angles task publishes
// to, whichever of the two starts first. The hand side only picks the wrist frame name.
StartResult start_snapshot_topic(const SnapshotTopic& topic, sh::SampleReceiver input, const Store& store,
                                 const sh::DepParams& deps, const tovi_core::rt::Handle& runtime) {
  const HandSide side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  // Marks the input as a trigger: its samples are not what this topic's messages are made from.
  auto lost = sh::TopicLosses::of_started_topic(sh::HandlerInput::Trigger);
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kHandCapacity);
  runtime
      .spawn(run_snapshot_topic(topic, store->device_sn(), side == HandSide::Right ? "r_wrist" : "l_wrist",
                                std::move(input), FkSnapshotStore::slot_for(store->device_sn()), std::move(tx),
                                std::move(lost)))
      .detach();
  return std::move(rx);
}

// Republishes the map's entry for one serial whenever a trigger arrives and the entry has changed.
// The map is a raw pointer, so it must outlive the detached task; the process-wide maps passed in
// here are never destroyed.
template <class T>
tovi_core::rt::Task<void> run_synthesized(std::string topic, std::string serial, PerSerialMap<T>* map,
                                          sh::SampleReceiver in, sh::SampleSender out) {
  constexpr std::string_view target = "tovi_sdk::devices::tovi_glove::handlers::synthesized";
  // Counts this task as a consumer of the serial until the coroutine ends, by whichever exit.
  auto guard = register_synthesized_consumer(serial);
  // Holding the message, not just its address, keeps the memory from being reused, so a new entry
  // can never compare equal to the old one by chance.
  std::shared_ptr<const T> last_sent;
  for (;;) {
    auto r = co_await in.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        log_text(LogLevel::Warn, target, "{} handler: lagged {} messages", topic, r.error().lagged);
        continue;
      }
      co_return;
    }
    // Triggers carry no data, so a burst is folded into one look at the map. A lag also ends this
    // drain; the outer loop then takes what is left.
    for (;;) {
      auto more = in.try_recv();
      if (!more) break;
    }
    // Checked before the map. With no entry or an unchanged one the loop never reaches the send,
    // so without this test a task nobody listens to would stay counted as a consumer.
    if (out.receiver_count() == 0) co_return;
    auto entry = map->get(serial);
    if (!entry) {
      // Lets go of the old message once the entry is gone; the next entry is then sent whatever it
      // holds.
      last_sent.reset();
      continue;
    }
    // Compares pointers, not contents: a new message object with equal values is sent again.
    if (entry == last_sent) continue;
    std::optional<sh::RawSample> bytes;
    try {
      bytes = std::make_shared<const Bytes>(tovi_core::codec::to_postcard(*entry));
    } catch (const std::exception& e) {
      log_text(LogLevel::Warn, target, "{} handler: failed to serialize: {}", topic, e.what());
      continue;
    }
    if (!out.send(std::move(*bytes))) co_return;
    // Set only after a successful send, so an entry that failed to serialize is tried again on the
    // next trigger.
    last_sent = std::move(entry);
  }
}

// Keeps the address of the map beyond this call, so pass only maps that live as long as the
// process.
template <class T>
StartResult start_synthesized(std::string topic, PerSerialMap<T>& map, sh::SampleReceiver input, const Store& store,
                              const tovi_core::rt::Handle& runtime) {
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kHandCapacity);
  runtime.spawn(run_synthesized<T>(std::move(topic), store->device_sn(), &map, std::move(input), std::move(tx))).detach();
  return std::move(rx);
}

}  // namespace

// Expects the wrist frame first, then four frames per finger in the order of the confidences. The
// order of frames is kept in the joints.
HandSkeleton skeleton_message(const std::vector<NamedFrame>& frames, const std::array<double, 5>& confidences,
                              std::uint32_t seq, std::uint64_t timestamp_us, const std::string& wrist) {
  HandSkeleton msg;
  msg.header.seq = seq;
  msg.header.timestamp_us = timestamp_us;
  msg.header.frame_id = wrist;
  msg.joints.reserve(frames.size());
  double sum = 0;
  for (double c : confidences) sum += c;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SkeletonJoint j;
    j.name = frames[i].name;
    j.pose = pose_of(frames[i].transform);
    // Frame 0 gets the mean of the five fingers: 1, 1, 0.5, 0.5 and 0 give 0.6. Frames 1 to 20
    // take their finger's value by integer division, so 1 to 4 use index 0, 5 to 8 index 1 and 17
    // to 20 index 4. Further frames belong to no finger and get 0.
    j.confidence = i == 0 ? static_cast<float>(sum / 5.0) : i <= 20 ? static_cast<float>(confidences[(i - 1) / 4]) : 0.0f;
    msg.joints.push_back(std::move(j));
  }
  return msg;
}

// Pairs tip i with confidence i, so both arrays must list the fingers in the same order.
FingertipPoses tip_poses_message(const std::array<Transform3f, 5>& tips, const std::array<double, 5>& confidences,
                                 std::uint32_t seq, std::uint64_t timestamp_us, const std::string& wrist) {
  FingertipPoses msg;
  msg.header.seq = seq;
  msg.header.timestamp_us = timestamp_us;
  msg.header.frame_id = wrist;
  for (std::size_t i = 0; i < tips.size(); ++i) {
    msg.poses.push_back(FingertipPose{pose_of(tips[i]), i < 5 ? static_cast<float>(confidences[i]) : 0.0f});
  }
  return msg;
}

StartResult spawn_hand_skeleton_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                        const tovi_core::rt::Handle& runtime) {
  return start_snapshot_topic(kSkeleton, std::move(input), store, deps, runtime);
}

StartResult spawn_tip_poses_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                    const tovi_core::rt::Handle& runtime) {
  return start_snapshot_topic(kTips, std::move(input), store, deps, runtime);
}

// The dependency parameters are unused in the three synthesized topics: the stored message is sent
// as it is, so no hand side is needed.
StartResult spawn_synthesized_joint_angles_handler(sh::SampleReceiver input, Store store, sh::DepParams,
                                                   const tovi_core::rt::Handle& runtime) {
  return start_synthesized("synthesized/hand_joint_angles", synthesized_joint_angles(), std::move(input), store, runtime);
}
StartResult spawn_synthesized_skeleton_handler(sh::SampleReceiver input, Store store, sh::DepParams,
                                               const tovi_core::rt::Handle& runtime) {
  return start_synthesized("synthesized/hand_skeleton", synthesized_skeleton(), std::move(input), store, runtime);
}
StartResult spawn_synthesized_tip_poses_handler(sh::SampleReceiver input, Store store, sh::DepParams,
                                                const tovi_core::rt::Handle& runtime) {
  return start_synthesized("synthesized/tip_poses", synthesized_tip_poses(), std::move(input), store, runtime);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
