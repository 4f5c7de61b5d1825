// The side work of a connection: the disconnect clean-up task and the connection telemetry.
#include <cstdlib>
#include <mutex>

#include "tovi_client/backend/typed.hpp"
#include "tovi_client/records/discovery.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/monitor.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"
#include "tovi_sdk/error_codes/streams.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/telemetry/code_feeds.hpp"
#include "tovi_sdk/telemetry/device_source.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/manager/telemetry.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk::manager {

using device::log_text;
namespace rt = tovi_core::rt;

// Does the work that accompanies a connection: opens and enrols its telemetry, attaches its
// error-code streams, and clears the SDK's state when the link ends without a user's request.
// Enrolment starts detached relay tasks that carry the generation of the serial's event policy.
// The clean-up task waits for its own connection's disconnect event, then moves to a blocking
// thread and works under the name's slot. The short release functions are teardown steps that the
// manager calls by serial.
DisconnectKind disconnect_kind_of(tovi_client::DisconnectReason reason) noexcept {
  switch (reason) {
    case tovi_client::DisconnectReason::UserInitiated: return DisconnectKind::Active;
    case tovi_client::DisconnectReason::HeartbeatTimeout: return DisconnectKind::Timeout;
    case tovi_client::DisconnectReason::TransportFailure:
    case tovi_client::DisconnectReason::SessionInvalid: break;
  }
  // Also takes values outside the enum, which are possible because callers cast the reason from an
  // event's detail field.
  return DisconnectKind::Error;
}

bool env_flag_set(const char* name) { return telemetry::env_flag(name); }

// The first member tells whether the read worked, so a failed read, {false, 0}, differs from a
// device that reports mode 0.
std::pair<bool, std::uint8_t> read_device_mode(const device::ToviDevice& dev) {
  auto r = tovi_client::backend::get_typed<std::uint8_t>(dev.client(), "device_mode");
  if (r) return {true, *r};
  const SdkError e = sdk_error_from_client_error(std::move(r).error());
  // A device without this path is logged quietly; other failures are warnings. Neither stops the
  // connection.
  if (e.kind == SdkErrorKind::PathNotFound) {
    TOVI_LOG_DEBUG(kManagerTarget, "Telemetry: device_mode read failed: {}", e);
  } else {
    TOVI_LOG_WARN(kManagerTarget, "Telemetry: device_mode read failed: {}", e);
  }
  return {false, 0};
}

void connection_telemetry_open(const std::string& name, const device::ToviDevice& dev) {
  const auto [present, mode] = read_device_mode(dev);
  const std::string& serial = dev.serial_number();
  // Types from 4 up are recorded as 0: 3 stays 3, 5 becomes 0. The handedness lookup below gets
  // the reduced value too.
  const std::uint8_t type = dev.device_type() >= 4 ? 0 : dev.device_type();
  std::uint8_t hand = 2;
  if (const auto& info = dev.device_info()) {
    // The device's own information wins; the serial number is consulted only when there is none.
    hand = info->handedness;
  } else {
    hand = tovi_client::discovery::handedness_from_sn(type, serial);
  }
  const std::string side(tovi_client::discovery::handedness_text(hand));
  const std::string firmware = dev.device_info() ? dev.device_info()->firmware_version : std::string();
  register_connection_context(name, serial, type, side, firmware, present, mode);
}

void enroll_device_telemetry(const device::ToviDevice& dev) {
  if (telemetry::telemetry_state() == nullptr) return;
  const std::string& serial = dev.serial_number();
  const auto ctx = telemetry::telemetry_event_policy(serial);
  // Without a policy the generation is 0; the relay is also told whether a policy exists, so it
  // need not read that from the number.
  const std::uint64_t generation = ctx ? ctx->generation : 0;
  const auto kind = dev.device_type();
  std::optional<telemetry::CodeCountTrigger> trigger;
  // Code feeds need one of these two kinds, an "hms_codes" resource and an event policy. If one is
  // lacking, the trigger stays empty and only the general relay starts.
  if ((kind == device::kKindGlove || kind == device::kKindHand2) && dev.resource_info("hms_codes") && ctx) {
    trigger = telemetry::register_code_feeds(
        serial, kind == device::kKindGlove ? error_codes::kGloveFamily : error_codes::kHandFamily, generation,
        {dev.resource_info("mtbd_periods").has_value(), dev.resource_info("telemetry/code_counts").has_value()});
  }
  const rt::Handle runtime = subscription_hub::hub_runtime();
  runtime.spawn(telemetry::run_device_telemetry_relay(dev, ctx.has_value(), generation)).detach();
  if (trigger) runtime.spawn(telemetry::run_code_count_relay(dev, serial, generation, std::move(*trigger))).detach();
}
void attach_error_code_streams(const std::string&, const device::ToviDevice& dev) {
  const std::string& serial = dev.serial_number();
  error_codes::attach_error_code_streams(serial, dev);
  // The hand's diagnostics watch its error-code log, which runs by now.
  if (dev.device_type() == device::kKindHand2) devices::tovi_hand_2::diagnostics::start_hand_diagnostics(serial, dev);
}
void release_serial_diagnostics(const std::string& serial) {
  devices::tovi_hand_2::diagnostics::close_device_diagnostics(serial);
}
void drop_error_code_log(const std::string& serial) { error_codes::unregister_error_code_log(serial); }
void drop_device_telemetry_source(const std::string& serial) {
  telemetry::remove_device_telemetry_context(serial);
  telemetry::code_count_registry().erase(serial);  // closes the code-count relay's trigger
}

// ---- the disconnect clean-up task ----

namespace {

// The parameters are taken by value because the detached coroutine outlives the call that starts
// it, and references would dangle. The plain manager pointer relies on the manager living until
// the process ends.
rt::Task<void> disconnect_cleanup_task(SdkManager* m, std::string name, DeviceClient client,
                                       tovi_client::connections::EventReceiver rx) {
  using Kind = tovi_client::connections::ConnectionEvent::Kind;
  tovi_client::DisconnectReason reason{};
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) {
      if (ev.error().is_lagged()) continue;
      co_return;
    }
    // The receiver carries the events of other connections too, so only a Disconnected event for
    // this name ends the wait.
    if (ev->kind != Kind::Disconnected || ev->alias != name) continue;
    reason = static_cast<tovi_client::DisconnectReason>(ev->detail);
    break;
  }
  // For a user's request, disconnect_in_slot does the clean-up itself, so there is nothing left to
  // do here.
  if (reason == tovi_client::DisconnectReason::UserInitiated) co_return;
  // The rest blocks (telemetry, the device slot, the client's disconnect): off the workers.
  auto job = client.runtime_handle().spawn_blocking([m, name, client, reason] {
    TOVI_LOG_INFO(kManagerTarget, "[{}] Disconnect event ({}), cleaning up SDK state", log_text(name),
                  tovi_client::to_string(reason));
    std::optional<std::string> serial;
    // Read before the slot is taken, so telemetry closes without waiting for another operation on
    // the name.
    if (auto dev = m->find_device(name)) serial = dev->name();
    if (serial) connection_telemetry_close(*serial, disconnect_kind_of(reason));
    auto slot = m->device_slot(name);
    std::lock_guard slot_lock(*slot);
    // Three outcomes: true goes on to the clean-up, an error is logged and goes on as well, and
    // false means that the name no longer maps to this client, so its state is left alone.
    auto removed = m->client_manager().remove_if_same(name, client);
    if (!removed) {
      TOVI_LOG_DEBUG(kManagerTarget, "[{}] remove_disconnected_device during cleanup returned: {}", log_text(name),
                     removed.error().to_string());
    } else if (!*removed) {
      TOVI_LOG_DEBUG(kManagerTarget, "[{}] cleanup skipped: alias no longer maps to the disconnected instance",
                     log_text(name));
      return;
    }
    // Passing the client lets cleanup_device_state stop if the name has been registered again with
    // another one.
    m->cleanup_device_state(name, client, serial);
  });
  (void)co_await job;
}

}  // namespace

void SdkManager::start_disconnect_cleanup(const std::string& name, const DeviceClient& client) {
  // The subscription is made while the arguments are evaluated, before the task is spawned, so a
  // disconnect right after this call still reaches it.
  client.runtime_handle().spawn(disconnect_cleanup_task(this, name, client, clients_->subscribe_disconnects())).detach();
}

}  // namespace tovi_sdk::manager
