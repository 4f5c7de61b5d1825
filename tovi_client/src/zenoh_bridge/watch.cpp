/*
 * Reports when a device's bridge comes or goes by watching its liveliness key. The Zenoh callback
 * just forwards samples into a channel; a spawned task reads them and calls the user's callbacks,
 * so those run on the runtime and not inside the Zenoh callback. The returned join handle stands
 * for that task, which owns the subscription.
 */
#include "tovi_client/zenoh_bridge/watch.hpp"

#include <fmt/format.h>

#include <optional>

#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_client::zenoh_bridge {

namespace rt = tovi_core::rt;
using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::zenoh::watcher";

// The subscriber lives in the task: aborting the task undeclares it. The channel closes when the
// session drops the subscriber's handler (the session closed), which ends the task.
rt::Task<void> run_liveliness_watcher(zenoh::Subscriber subscriber, rt::mpsc::Receiver<zenoh::Sample> samples,
                                      AliveCallback on_down, AliveCallback on_up) {
  while (auto s = co_await samples.recv()) {
    auto sn = zenoh_backend::parse_alive_key(s->key);
    if (!sn) continue;
    if (s->kind == zenoh::SampleKind::Delete) {
      TOVI_LOG_WARN(kTarget, "Bridge down: device {}", *sn);
      on_down(*sn);
    } else {
      TOVI_LOG_INFO(kTarget, "Bridge up: device {}", *sn);
      // on_up may be empty, while on_down is called without a test and so has to be set.
      if (on_up) on_up(*sn);
    }
  }
  (void)subscriber;
}
}  // namespace

tovi_core::Result<rt::JoinHandle<void>, std::string> watch_device_alive(const zenoh_backend::SessionPtr& session,
                                                                       std::string_view serial_number,
                                                                       AliveCallback on_down, AliveCallback on_up) {
  if (!session) return make_err(std::string("no Zenoh session"));
  const std::string sn = zenoh_backend::sanitize_key_segment(serial_number);
  // Tested after sanitizing, so the error message shows the sanitized form and not the caller's
  // input.
  if (!zenoh_backend::is_literal_segment(sn)) {
    return make_err(fmt::format("serial number '{}' cannot stand as one key chunk", sn));
  }
  const std::string key = zenoh_backend::alive_key(sn);
  // Looked up before subscribing, so a call from outside a runtime fails without having declared
  // anything.
  auto runtime = rt::Handle::try_current();
  if (!runtime) return make_err(std::string("the watcher needs a runtime to run on"));
  auto [tx, rx] = rt::mpsc::unbounded_channel<zenoh::Sample>();
  auto sub = session->declare_liveliness_subscriber(
      key, [tx = std::move(tx)](const zenoh::Sample& s) mutable { (void)tx.send(s); }, true);
  if (!sub) return make_err(sub.error().message);
  // Moving the subscriber into the task ties its life to the task and not to this call.
  return runtime->spawn(run_liveliness_watcher(std::move(*sub), std::move(rx), std::move(on_down), std::move(on_up)));
}

}  // namespace tovi_client::zenoh_bridge
