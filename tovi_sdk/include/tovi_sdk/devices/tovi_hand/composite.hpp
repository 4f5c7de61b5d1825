#pragma once
// HandComposite: the device object of the first-generation hand. It drives the hand through its
// HandSession (and the paired glove's TactileSession) and shows both to the SDK as an in-SDK
// DeviceBackend with path-addressed resources: GET on properties, SUB on joint/states,
// tactile/status and tactile/pressure_frame, PUB on joint_command. It also carries the hand
// operations of the C interface.
//
//   std::shared_ptr<HandComposite> c = HandComposite::create(tovi_hand_capability(), sn, std::move(session), nullptr);
//   c->set_arc_self(c);                                   // before anything else uses it
//   auto client = DeviceClient::with_backend(name, sn, discovered, c);
//
// Locks: the realtime slot before the hand session, the realtime slot before the realtime
// watch; nothing else is held while one of these is taken. Three named threads serve the
// topics ("tovi_hand_state_stream", "tovi_hand_tactile_drain", "tovi_hand_tactile_status");
// each holds a shared reference to the composite and leaves once the closed flag is set.
// Dropping the composite sets that flag too, so no thread outlives it by more than a cycle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/schemas/generated/hand_joint_states.hpp"
#include "tovi_sdk/devices/tovi_hand/realtime.hpp"
#include "tovi_sdk/devices/tovi_hand/session.hpp"
#include "tovi_sdk/devices/tovi_hand/tactile.hpp"

namespace tovi_sdk::devices::tovi_hand {

using tovi_core::schemas::generated::hand_joint_states::HandJointStates;

/// The twelve resources of the hand, in capability order.
std::vector<tovi_client::capability::ResourceEntry> tovi_hand_resources();
/// The capability built from them as one node numbered 0.
tovi_client::capability::DeviceCapability tovi_hand_capability();

/// How the backend reads a path.
enum class PathClass : std::uint8_t { TactileStatus, TactileItem, JointStates, JointCommand, HandProperty, Unknown };
struct ClassifiedPath {
  PathClass cls = PathClass::Unknown;
  std::string item;  // TactileItem: the rest after "tactile/" or "tactile."
};
ClassifiedPath classify_path(std::string_view path);

inline constexpr std::uint16_t kJointStatesStream = 1;
inline constexpr std::uint16_t kTactileStatusStream = 2;
inline constexpr std::uint16_t kPressureStream = 3;

/// The composite's channels, made on first use.
struct HandStreams {
  HandStreams();
  tovi_core::rt::broadcast::Sender<tovi_client::RawSample> joint_states;
  tovi_core::rt::broadcast::Sender<tovi_client::RawSample> tactile_status;
  tovi_core::rt::broadcast::Sender<tovi_client::RawSample> pressure;
  /// The stream-event channel: releases of subscriptions arrive here and are discarded; it never
  /// makes a release wait.
  tovi_client::backend::StreamControl events;
  std::atomic<bool> status_thread_running{false};
};

class HandComposite final : public tovi_client::backend::DeviceBackend {
 public:
  using ClientError = tovi_client::ClientError;
  template <class T>
  using ClientResult = tovi_client::ClientResult<T>;
  template <class T>
  using CompositeResult = Result<T, HandCompositeError>;

  /// Never fails; the glove (or none) is paired for the composite's life.
  static std::unique_ptr<HandComposite> create(tovi_client::capability::DeviceCapability capability,
                                               std::string serial_number, std::unique_ptr<HandSession> hand,
                                               std::unique_ptr<TactileSession> tactile);
  ~HandComposite() override;
  /// Stores the composite's own shared pointer (weakly); call once, right after sharing it.
  void set_arc_self(const std::shared_ptr<HandComposite>& self);

  // DeviceBackend
  ClientResult<tovi_client::backend::Bytes> get(const std::string& path) override;
  ClientResult<void> set(const std::string& path, std::span<const std::uint8_t> value) override;
  ClientResult<tovi_client::backend::BackendSubscription> subscribe(const std::string& path) override;
  ClientResult<void> publish(const std::string& path, std::span<const std::uint8_t> value) override;
  void disconnect() override;
  bool is_connected() const override;
  const tovi_client::capability::DeviceCapability& capability() const override { return capability_; }
  std::optional<tovi_client::backend::StreamControl> stream_sender() const override;
  ClientResult<std::shared_ptr<tovi_client::backend::DeviceBackend>> clone_for_publish() override;
  std::shared_ptr<void> arc_self() const override;
  /// The composite behind a handle that arc_self returned (none for another object).
  static std::shared_ptr<HandComposite> from_arc_self(const std::shared_ptr<void>& handle);

  bool is_tactile_present() const;
  const std::string& serial_number() const noexcept;

  // The hand operations of the C interface; SessionClosed after disconnect.
  CompositeResult<void> hand_enable_all();
  CompositeResult<void> hand_disable_all();
  CompositeResult<void> hand_clear_all_faults();
  CompositeResult<SoftLimits> hand_get_soft_limits();
  CompositeResult<HandJointStates> hand_read_joint_state();
  CompositeResult<Diagnostics> hand_get_all_diagnostics();
  CompositeResult<std::array<double, kJointCount>> hand_get_all_effort_limit();
  CompositeResult<void> hand_set_all_effort_limit(double amperes);
  CompositeResult<std::shared_ptr<RealtimeController>> hand_open_realtime_controller(double hz, bool strict);
  void hand_close_realtime_controller();

 private:
  struct Core;  // everything the handler threads share with the composite
  HandComposite(tovi_client::capability::DeviceCapability capability, std::shared_ptr<Core> core);
  ClientResult<tovi_client::backend::Bytes> get_property(const std::string& name);
  ClientResult<tovi_client::backend::Bytes> get_tactile_item(const std::string& item);
  ClientResult<tovi_client::backend::BackendSubscription> subscribe_joint_states();
  ClientResult<tovi_client::backend::BackendSubscription> subscribe_status();
  ClientResult<tovi_client::backend::BackendSubscription> subscribe_pressure();
  static void state_stream_loop(std::shared_ptr<Core> core, std::shared_ptr<RealtimeController> c);
  static void tactile_drain_loop(std::shared_ptr<Core> core, std::shared_ptr<PressureReceiver> rx);
  static void tactile_status_loop(std::shared_ptr<Core> core, bool paired);

  tovi_client::capability::DeviceCapability capability_;
  std::shared_ptr<Core> core_;
  mutable std::mutex self_mu_;
  std::weak_ptr<HandComposite> self_;
};

}  // namespace tovi_sdk::devices::tovi_hand
