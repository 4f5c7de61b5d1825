/*
 * Presents a hand session and an optional tactile session as one device whose values are read,
 * subscribed to and commanded by path. A subscription attaches a receiver to a broadcast channel
 * and, if no thread feeds that channel yet, starts one. The threads share ownership of the core
 * state, so they can finish after the composite is gone. The closed flag tells them to leave and
 * makes new requests fail. Joint streaming and direct controller users share one realtime
 * controller, and the hand session is closed only once nobody holds it.
 */
#include "tovi_sdk/devices/tovi_hand/composite.hpp"

#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <thread>
#include <unordered_set>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/schemas/generated/hand_joint_command.hpp"
#include "tovi_core/schemas/generated/tactile_glove_frame.hpp"
#include "tovi_core/schemas/generated/tactile_glove_status.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::devices::tovi_hand {

using tovi_client::ClientError;
using tovi_client::RawSample;
using tovi_client::backend::BackendSubscription;
using tovi_client::backend::Bytes;
using tovi_core::schemas::generated::hand_joint_command::HandJointCommand;
using tovi_core::schemas::generated::tactile_glove_frame::TactileGloveFrame;
using tovi_core::schemas::generated::tactile_glove_status::TactileGloveStatus;
namespace cap = tovi_client::capability;
namespace rt = tovi_core::rt;

namespace {

// Separate log targets for session handling and for the streaming threads.
constexpr const char* kCompositeTarget = "tovi_sdk::devices::tovi_hand::composite";
constexpr const char* kHandlerTarget = "tovi_sdk::devices::tovi_hand::handler";
constexpr std::size_t kStreamCapacity = 64;

using Clock = std::chrono::steady_clock;

std::uint64_t unix_now_us() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}
std::uint64_t unix_now_ms() { return unix_now_us() / 1000; }

template <class T>
RawSample sample_of(const T& v) {
  return std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(v));
}
template <class T>
Bytes bytes_of(const T& v) {
  return tovi_core::codec::to_postcard(v);
}

ClientError native_error(const HandDriverError& e) { return to_client_error(HandCompositeError::native(e)); }

}  // namespace

std::vector<cap::ResourceEntry> tovi_hand_resources() {
  struct Row {
    const char* path;
    std::uint16_t schema;
    std::uint8_t access;
  };
  static constexpr Row kRows[] = {
      {"input_voltage", 9, 1},           {"temperature", 9, 1},           {"handedness", 1, 1},
      {"firmware_version", 3, 1},        {"product_sn", 12, 1},           {"joint/states", 0x0211, 5},
      {"joint_command", 0x0212, 10},     {"tactile/status", 0x0215, 5},   {"tactile/pressure_frame", 0x0220, 5},
      {"tactile/device_info", 0x0222, 1}, {"tactile/handedness", 1, 1},    {"tactile/diagnostics", 0x0221, 1},
  };
  std::vector<cap::ResourceEntry> out;
  // Ids follow row order from 1, so joint/states, the sixth row, gets 6. Inserting or moving a row
  // renumbers those after it.
  std::uint16_t id = 1;
  for (const auto& r : kRows) out.push_back({r.path, id++, r.schema, false, 2, r.access});
  return out;
}

cap::DeviceCapability tovi_hand_capability() {
  return cap::dedup_capabilities({cap::NodeTypeEntry{0, tovi_hand_resources()}}, {cap::NodeEntry{"", 0, 0}});
}

ClassifiedPath classify_path(std::string_view path) {
  // Both separators are accepted: "tactile.device_info" and "tactile/device_info" each give
  // TactileItem with "device_info". An unknown name after the prefix is still a TactileItem, and
  // the function that handles the item rejects it.
  for (std::string_view prefix : {"tactile/", "tactile."}) {
    if (path.substr(0, prefix.size()) == prefix) {
      std::string rest(path.substr(prefix.size()));
      if (rest == "status") return {PathClass::TactileStatus, {}};
      return {PathClass::TactileItem, std::move(rest)};
    }
  }
  if (path == "joint/states") return {PathClass::JointStates, {}};
  if (path == "joint_command") return {PathClass::JointCommand, {}};
  for (std::string_view p : {"input_voltage", "temperature", "handedness", "firmware_version", "product_sn"})
    if (path == p) return {PathClass::HandProperty, {}};
  return {PathClass::Unknown, {}};
}

// Only the senders are kept; receivers are made later by subscribing. This lets receiver_count
// tell the threads whether anybody is listening.
HandStreams::HandStreams() {
  joint_states = rt::broadcast::channel<RawSample>(kStreamCapacity).first;
  tactile_status = rt::broadcast::channel<RawSample>(kStreamCapacity).first;
  pressure = rt::broadcast::channel<RawSample>(kStreamCapacity).first;
  // The receiver is passed to the draining coroutine as a parameter, not captured. Parameters move
  // into the coroutine frame, while the closure object is destroyed at the end of the statement.
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(kStreamCapacity);
  events = std::move(tx);
  // Releases are read and dropped here, so a release never waits for room.
  tovi_client::backend::cpp_native_runtime()
      .spawn([](rt::mpsc::Receiver<std::uint16_t> r) -> rt::Task<void> {
        while (co_await r.recv()) {
        }
      }(std::move(rx)))
      .detach();
}

// ---- the shared core ------------------------------------------------------------------------

struct HandComposite::Core {
  std::string serial;
  // Guards calls on the hand session. Where it is held together with realtime_mu, realtime_mu is
  // taken first; the opposite order could deadlock.
  std::mutex hand_mu;
  std::unique_ptr<HandSession> hand;
  // Wall-clock time at which the drain thread last took a frame, or 0 before the first one.
  std::atomic<std::uint64_t> last_frame_ms{0};
  std::shared_ptr<std::atomic<bool>> tactile_lost;
  std::atomic<bool> closed{false};
  std::mutex tactile_mu;
  std::unique_ptr<TactileSession> tactile;
  std::once_flag streams_once;
  std::unique_ptr<HandStreams> streams_;
  std::mutex realtime_mu;
  // The controller in use with the rate it was opened at. Empty means the next open_controller
  // call creates one.
  std::optional<std::pair<double, std::shared_ptr<RealtimeController>>> realtime;
  std::mutex watch_mu;
  // Observes the last controller handed out without keeping it alive, so
  // release_realtime_and_check can tell whether somebody else still holds it.
  std::weak_ptr<RealtimeController> watch;
  // True while a thread owns the stream. The subscriber that switches it from false to true is the
  // one that starts the thread.
  std::atomic<bool> state_stream_running{false};
  std::atomic<bool> tactile_drain_running{false};

  HandStreams& streams() {
    std::call_once(streams_once, [&] { streams_ = std::make_unique<HandStreams>(); });
    return *streams_;
  }

  bool tactile_present() const { return tactile && !tactile_lost->load(std::memory_order_acquire); }

  // Runs f with hand_mu held, so f must not call anything that locks hand_mu again. Its return
  // type must be able to carry a HandDriverError, which is how a closed device is reported.
  template <class F>
  auto with_hand(F&& f) -> decltype(f(std::declval<HandSession&>())) {
    if (closed.load()) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
    std::lock_guard lk(hand_mu);
    return f(*hand);
  }

  // The age is filled in only when the tactile part is paired and a frame has been seen. With t =
  // 1000 and now = 1250 it is 250; a wall clock that stepped back gives 0 instead of wrapping.
  // Since only the drain thread updates the time, the age grows while nobody subscribes to
  // pressure.
  TactileGloveStatus status(bool paired) const {
    TactileGloveStatus s;
    s.state = paired && !tactile_lost->load(std::memory_order_acquire) ? 1 : 0;
    const std::uint64_t t = last_frame_ms.load();
    if (s.state == 1 && t != 0) {
      const std::uint64_t now = unix_now_ms();
      s.last_frame_age_ms = static_cast<std::uint32_t>(now > t ? now - t : 0);
    }
    return s;
  }

  // Shares the existing controller or opens one at hz. With strict false any running rate is
  // accepted, so a joint stream asking for 1000 Hz attaches to a controller already at 500 Hz;
  // with strict true the same request is an error. realtime_mu is held throughout, so two callers
  // cannot both open one.
  DriverResult<std::shared_ptr<RealtimeController>> open_controller(double hz, bool strict) {
    if (closed.load()) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
    if (auto c = check_controller_rate(hz); !c) return make_err(std::move(c).error());
    std::shared_ptr<RealtimeController> c;
    {
      std::lock_guard lk(realtime_mu);
      if (realtime) {
        const double r0 = realtime->first;
        if (strict && std::fabs(r0 - hz) > 2.220446049250313e-16)
          return make_err(HandDriverError::invalid_argument(fmt::format(
              "a realtime controller is already active at {} Hz; close it (and any joint/states subscription that "
              "implicitly opened it) before attaching a {} Hz controller, or open the realtime controller before "
              "subscribing to joint/states",
              tovi_core::text::f64_display(r0), tovi_core::text::f64_display(hz))));
        c = realtime->second;
      } else {
        std::lock_guard hk(hand_mu);
        auto opened = open_realtime_controller(*hand, hz);
        if (!opened) return make_err(std::move(opened).error());
        c = std::move(opened).value();
        realtime.emplace(hz, c);
      }
      std::lock_guard wk(watch_mu);
      watch = c;
    }
    return c;
  }

  // Drops the composite's pointer and the session's hold. A stream thread or caller with its own
  // pointer still keeps the controller object alive.
  void close_controller() {
    std::lock_guard lk(realtime_mu);
    realtime.reset();
    std::lock_guard hk(hand_mu);
    release_realtime_controller(*hand);
  }

  // h must be moved in: a copy left with the caller would raise the count by one. The count is
  // read before h is reset, so it includes h and the copy in realtime. At 3 the controller is
  // released; at 4 another holder exists and it stays open.
  void release_stream_controller(std::shared_ptr<RealtimeController> h) {
    std::lock_guard lk(realtime_mu);
    const long holders = h.use_count();
    h.reset();
    if (holders < 4) {
      realtime.reset();
      std::lock_guard hk(hand_mu);
      release_realtime_controller(*hand);
    }
  }

  // Returns true when no outside holder is left, including when no controller was ever opened,
  // because an empty weak_ptr counts as expired. The locks are taken one after another, never
  // nested, and both releases must come before the check or the device's own references would keep
  // it false.
  bool release_realtime_and_check() {
    {
      std::lock_guard hk(hand_mu);
      release_realtime_controller(*hand);
    }
    {
      std::lock_guard lk(realtime_mu);
      realtime.reset();
    }
    std::lock_guard wk(watch_mu);
    return watch.expired();
  }

  void close_hand() {
    std::lock_guard hk(hand_mu);
    if (auto r = hand->close_session(); !r)
      TOVI_LOG_WARN(kCompositeTarget, "[{}] tovi_hand close_hand failed: {}", serial, r.error().to_string());
  }

  // closed is set first, so new requests are refused and the threads start leaving while the rest
  // runs. Joints are disabled while the session is still open. If a controller is still held
  // elsewhere, closing the session is left for later; the joint stream thread does it when it
  // drops the last reference.
  void disconnect() {
    closed.store(true);
    const bool gone = release_realtime_and_check();
    {
      std::lock_guard hk(hand_mu);
      if (auto r = hand->set_joints_enabled(false); !r)
        TOVI_LOG_WARN(kCompositeTarget, "[{}] tovi_hand disconnect: disable_all failed: {}", serial, r.error().to_string());
    }
    if (tactile) {
      std::lock_guard tk(tactile_mu);
      if (auto r = tactile->close_tactile(); !r)
        TOVI_LOG_WARN(kCompositeTarget, "[{}] tovi_hand disconnect: tactile close failed: {}", serial, r.error().to_string());
    }
    if (gone) {
      close_hand();
    } else {
      TOVI_LOG_WARN(kCompositeTarget,
                    "[{}] tovi_hand disconnect: realtime controller still referenced; USB claim will release after "
                    "the realtime controller stops",
                    serial);
    }
  }
};

// ---- handler threads ------------------------------------------------------------------------

namespace {

// Returns the error text if the thread could not be started, and nullopt otherwise. The try block
// around the constructor does not cover the running body: an exception escaping there would
// terminate the process. Only the name's pointer is captured, so it must stay valid, as a string
// literal does.
template <class F>
std::optional<std::string> spawn_named(const char* name, F&& body) {
  try {
    std::thread([name, body = std::forward<F>(body)]() mutable {
      tovi_core::platform::set_current_thread_name(name);
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Whether a subscriber that came while the thread was leaving (and so started no thread of its
// own) makes it stay: the running flag is cleared first, then the receivers are counted again.
template <class Sender>
bool stay_for_late_subscriber(std::atomic<bool>& running, const Sender& tx, const std::atomic<bool>& closed) {
  running.store(false);
  bool expected = false;
  // The exchange fails when a new subscriber has already claimed the flag and is starting its own
  // thread. This one then leaves, so two threads never feed the same stream.
  return tx.receiver_count() > 0 && !closed.load() && running.compare_exchange_strong(expected, true);
}

}  // namespace

// Reads the actual joint positions about once a millisecond and broadcasts them. The thread leaves
// when the device closes or after 500 ms without receivers, so a quick resubscribe does not reopen
// the controller. It owns c and must hand it back on each way out.
void HandComposite::state_stream_loop(std::shared_ptr<Core> core, std::shared_ptr<RealtimeController> c) {
  auto tx = core->streams().joint_states;
  auto deadline = Clock::now();
  std::uint32_t cycle = 0;
  std::optional<Clock::time_point> idle_since;
  // A read that keeps failing (the device is gone) is logged once, not once a millisecond.
  std::optional<std::string> failing;
  for (;;) {
    if (core->closed.load()) break;
    if (tx.receiver_count() == 0) {
      const auto now = Clock::now();
      if (!idle_since) idle_since = now;
      if (now - *idle_since >= std::chrono::milliseconds(500)) {
        if (stay_for_late_subscriber(core->state_stream_running, tx, core->closed)) continue;
        // The running flag is already cleared here, so a new stream may be opening at the same
        // time. Its pointer to the shared controller adds to the holder count that decides whether
        // the controller stays open.
        core->release_stream_controller(std::move(c));
        // When disconnect found the controller still held by this thread, it left the session
        // open. Now that c is released, the session can be closed here if nobody else holds the
        // controller.
        if (core->closed.load() && core->release_realtime_and_check()) core->close_hand();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (idle_since) {
      idle_since.reset();
      deadline = Clock::now();
    }
    auto pos = c->get_actual_position();
    if (!pos) {
      std::string text = pos.error().to_string();
      if (failing != text)
        TOVI_LOG_WARN(kHandlerTarget, "tovi_hand joint/states realtime read failed: {}", text);
      failing = std::move(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Clearing the text after a good read lets the same failure be logged again if it returns.
    failing.reset();
    HandJointStates msg;
    msg.header.seq = cycle;
    msg.header.timestamp_us = unix_now_us();
    msg.position.assign(pos->begin(), pos->end());
    (void)tx.send(sample_of(msg));
    // Deadline pacing: a late cycle moves the deadline to now, so the cycles it lost are dropped
    // rather than sent back to back.
    deadline += std::chrono::milliseconds(1);
    // With a deadline of 11 ms, a cycle finishing at 10.4 sleeps 0.6 ms. One finishing at 14 sets
    // the deadline to 14, so the next is due at 15 and the missed ones are skipped.
    const auto now = Clock::now();
    if (now < deadline) std::this_thread::sleep_until(deadline);
    else deadline = now;
    // Only published samples use up a number, so failed reads leave no gap. Counting restarts at 0
    // with each new thread.
    ++cycle;
  }
  core->release_stream_controller(std::move(c));
  if (core->closed.load() && core->release_realtime_and_check()) core->close_hand();
  core->state_stream_running.store(false);
}


// Moves tactile frames from the session's receiver to the pressure channel, polling every 2 ms and
// emptying the queue each time. It stops streaming after 500 ms without receivers or when the
// device closes.
void HandComposite::tactile_drain_loop(std::shared_ptr<Core> core, std::shared_ptr<PressureReceiver> rx) {
  auto tx = core->streams().pressure;
  std::optional<Clock::time_point> idle_since;
  for (;;) {
    if (core->closed.load()) break;
    if (tx.receiver_count() > 0) {
      idle_since.reset();
      for (;;) {
        auto f = rx->try_recv();
        if (!f) break;
        core->last_frame_ms.store(unix_now_ms());
        // When the last receiver leaves in mid-batch, the remaining frames are still taken and
        // timed but not encoded.
        if (tx.receiver_count() == 0) continue;
        TactileGloveFrame out;
        out.handedness = f->handedness;
        out.sequence = f->sequence;
        out.timestamp_ms = f->timestamp_ms;
        out.pressure.reserve(kTactileTaxels);
        // Rows are appended one after another, so the flat pressure array is in row order.
        for (const auto& row : f->pressure) out.pressure.insert(out.pressure.end(), row.begin(), row.end());
        try {
          (void)tx.send(sample_of(out));
        } catch (const std::exception& e) {
          TOVI_LOG_WARN(kHandlerTarget, "[{}] tactile pressure encode failed: {}", core->serial, e.what());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const auto now = Clock::now();
    if (!idle_since) idle_since = now;
    if (now - *idle_since >= std::chrono::milliseconds(500)) {
      // tactile_mu covers both clearing the running flag and stopping the stream. A new subscriber
      // may claim the flag at once but has to wait for the mutex before starting, so this stop
      // cannot undo its start.
      std::lock_guard tk(core->tactile_mu);
      if (stay_for_late_subscriber(core->tactile_drain_running, tx, core->closed)) continue;
      core->tactile->stop_streaming();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (core->tactile) {
    std::lock_guard tk(core->tactile_mu);
    core->tactile->stop_streaming();
  }
  core->tactile_drain_running.store(false);
}

// Sends the status every 50 ms while somebody listens. Unlike the other two loops it has no idle
// exit, so one thread serves the composite until it closes.
void HandComposite::tactile_status_loop(std::shared_ptr<Core> core, bool paired) {
  auto tx = core->streams().tactile_status;
  while (!core->closed.load()) {
    if (tx.receiver_count() > 0) (void)tx.send(sample_of(core->status(paired)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- the composite --------------------------------------------------------------------------

HandComposite::HandComposite(cap::DeviceCapability capability, std::shared_ptr<Core> core)
    : capability_(std::move(capability)), core_(std::move(core)) {}

std::unique_ptr<HandComposite> HandComposite::create(cap::DeviceCapability capability, std::string serial_number,
                                                     std::unique_ptr<HandSession> hand,
                                                     std::unique_ptr<TactileSession> tactile) {
  auto core = std::make_shared<Core>();
  core->serial = std::move(serial_number);
  core->hand = std::move(hand);
  // The flag is fetched before tactile is moved away below. Without a tactile part a constant
  // false flag takes its place, so readers need no null check on it.
  core->tactile_lost = tactile ? tactile->lost_flag() : std::make_shared<std::atomic<bool>>(false);
  core->tactile = std::move(tactile);
  return std::unique_ptr<HandComposite>(new HandComposite(std::move(capability), std::move(core)));
}

namespace {
// The composites alive in the process, so that a handle of another backend is never taken for one.
struct LiveComposites {
  std::mutex mu;
  std::unordered_set<const void*> set;
};
LiveComposites& live_composites() {
  static auto* l = new LiveComposites;  // outlives every composite, also those dropped at exit
  return *l;
}
}  // namespace

// Dropping the composite stops its handler threads at their next cycle.
HandComposite::~HandComposite() {
  // The threads hold their own references to the core, so destroying the composite does not pull
  // state from under them.
  core_->closed.store(true);
  auto& l = live_composites();
  std::lock_guard lk(l.mu);
  // Removing the address matters because a later object could be allocated at the same place and
  // be mistaken for a composite.
  l.set.erase(static_cast<const void*>(this));
}

// Must be called once the object is owned by a shared_ptr. Until then arc_self returns null, and
// clone_for_publish and starting the joint or pressure stream fail. The object keeps only a weak
// reference to itself, since a strong one would never let it be destroyed.
void HandComposite::set_arc_self(const std::shared_ptr<HandComposite>& self) {
  {
    std::lock_guard lk(self_mu_);
    self_ = self;
  }
  auto& l = live_composites();
  std::lock_guard lk(l.mu);
  l.set.insert(static_cast<const void*>(this));
}

const std::string& HandComposite::serial_number() const noexcept { return core_->serial; }

bool HandComposite::is_tactile_present() const { return core_->tactile_present(); }

bool HandComposite::is_connected() const { return !core_->closed.load(); }

std::shared_ptr<void> HandComposite::arc_self() const {
  std::lock_guard lk(self_mu_);
  return self_.lock();
}

// A void pointer carries no type, so its address is looked up among the live composites before the
// cast. The handle must come from arc_self, so that it holds the same address that was registered.
std::shared_ptr<HandComposite> HandComposite::from_arc_self(const std::shared_ptr<void>& handle) {
  if (!handle) return nullptr;
  auto& l = live_composites();
  std::lock_guard lk(l.mu);
  if (!l.set.contains(handle.get())) return nullptr;
  return std::static_pointer_cast<HandComposite>(handle);
}

// Despite the name, this returns another owner of the same object, not a copy, so publishing
// shares its sessions and closed state.
tovi_client::ClientResult<std::shared_ptr<tovi_client::backend::DeviceBackend>> HandComposite::clone_for_publish() {
  std::lock_guard lk(self_mu_);
  if (auto s = self_.lock()) return std::shared_ptr<tovi_client::backend::DeviceBackend>(std::move(s));
  return make_err(ClientError::unsupported(
      "clone_for_publish: arc_self not initialised \xe2\x80\x94 SdkManager::connect_cpp_native must call "
      "composite.set_arc_self() after Arc::new"));
}

std::optional<tovi_client::backend::StreamControl> HandComposite::stream_sender() const {
  return core_->streams().events;
}

void HandComposite::disconnect() { core_->disconnect(); }

tovi_client::ClientResult<Bytes> HandComposite::get(const std::string& path) {
  if (core_->closed.load()) return make_err(ClientError(ClientError::Kind::Disconnected));
  auto c = classify_path(path);
  switch (c.cls) {
    case PathClass::TactileStatus: return make_err(ClientError::protocol("tactile/status is SUB-only; use subscribe()"));
    case PathClass::JointStates: return make_err(ClientError::protocol("joint/states is SUB-only; use subscribe()"));
    case PathClass::JointCommand:
    case PathClass::Unknown: return make_err(ClientError::path_not_found(path));
    case PathClass::TactileItem: return get_tactile_item(c.item);
    case PathClass::HandProperty: return get_property(path);
  }
  return make_err(ClientError::path_not_found(path));
}

// Expects a name that classify_path accepted as a hand property: whatever is not matched below is
// read as the product serial number. A property added there also needs a branch here.
tovi_client::ClientResult<Bytes> HandComposite::get_property(const std::string& name) {
  std::lock_guard hk(core_->hand_mu);
  HandSession& s = *core_->hand;
  auto fail = [](const HandDriverError& e) { return make_err(native_error(e)); };
  if (name == "input_voltage" || name == "temperature") {
    auto r = name == "input_voltage" ? s.read_input_voltage() : s.read_temperature();
    if (!r) return fail(r.error());
    // The 32 bits of the reading are taken as a float unchanged, not converted by value: the bits
    // 0x41400000 mean 12.0.
    return bytes_of(std::bit_cast<float>(*r));
  }
  if (name == "handedness") {
    auto r = s.read_handedness();
    if (!r) return fail(r.error());
    return bytes_of(*r);
  }
  if (name == "firmware_version") {
    auto r = s.read_firmware_version();
    if (!r) return fail(r.error());
    return bytes_of(*r);
  }
  auto r = s.read_product_sn();
  if (!r) return fail(r.error());
  return bytes_of(*r);
}

tovi_client::ClientResult<Bytes> HandComposite::get_tactile_item(const std::string& item) {
  if (!core_->tactile_present()) return make_err(ClientError::protocol("tactile_not_present"));
  std::lock_guard tk(core_->tactile_mu);
  TactileSession& t = *core_->tactile;
  auto fail = [](const HandDriverError& e) { return make_err(native_error(e)); };
  if (item == "handedness") {
    auto r = t.get_handedness();
    if (!r) return fail(r.error());
    return bytes_of(*r);
  }
  if (item == "device_info") {
    auto r = t.get_device_info();
    if (!r) return fail(r.error());
    return bytes_of(*r);
  }
  if (item == "diagnostics") {
    auto r = t.get_diagnostics();
    if (!r) return fail(r.error());
    return bytes_of(*r);
  }
  return make_err(ClientError::path_not_found("tactile." + item));
}

tovi_client::ClientResult<void> HandComposite::set(const std::string& path, std::span<const std::uint8_t>) {
  if (core_->closed.load()) return make_err(ClientError(ClientError::Kind::Disconnected));
  return make_err(ClientError::unsupported("SET not supported for " + path));
}

tovi_client::ClientResult<BackendSubscription> HandComposite::subscribe(const std::string& path) {
  if (core_->closed.load()) return make_err(ClientError(ClientError::Kind::Disconnected));
  auto c = classify_path(path);
  if (c.cls == PathClass::JointStates) return subscribe_joint_states();
  if (c.cls == PathClass::TactileStatus) return subscribe_status();
  if (c.cls == PathClass::TactileItem && c.item == "pressure_frame") return subscribe_pressure();
  return make_err(ClientError::unsupported("SUB not supported for " + path));
}

// The receiver is created before the running flag is tested. A thread that is about to leave
// counts receivers after clearing the flag, so either it sees this one and stays, or the exchange
// here succeeds and a new thread starts.
tovi_client::ClientResult<BackendSubscription> HandComposite::subscribe_joint_states() {
  auto rx = core_->streams().joint_states.subscribe();
  bool expected = false;
  if (core_->state_stream_running.compare_exchange_strong(expected, true)) {
    if (!arc_self()) {
      // Each failure path below gives the flag back; left at true, it would keep later subscribers
      // from ever starting the stream.
      core_->state_stream_running.store(false);
      return make_err(ClientError::protocol("tovi_hand composite arc missing"));
    }
    auto ctl = core_->open_controller(1000.0, false);
    if (!ctl) {
      core_->state_stream_running.store(false);
      return make_err(native_error(ctl.error()));
    }
    auto failed = spawn_named("tovi_hand_state_stream", [core = core_, c = *ctl]() mutable {
      state_stream_loop(std::move(core), std::move(c));
    });
    if (failed) {
      TOVI_LOG_ERROR(kHandlerTarget, "failed to spawn tovi_hand_state_stream: {}", *failed);
      // The lambda's copy of the controller is gone by now, so moving ctl leaves no extra
      // reference to distort the holder count.
      core_->release_stream_controller(std::move(ctl).value());
      core_->state_stream_running.store(false);
      return make_err(ClientError::protocol("failed to spawn tovi_hand_state_stream: " + *failed));
    }
  }
  return BackendSubscription{std::move(rx), kJointStatesStream};
}

tovi_client::ClientResult<BackendSubscription> HandComposite::subscribe_status() {
  auto& streams = core_->streams();
  // Subscribing before the send lets the new receiver get the current status at once instead of
  // waiting up to 50 ms. Other subscribers see this extra sample too.
  auto rx = streams.tactile_status.subscribe();
  const bool paired = core_->tactile != nullptr;
  (void)streams.tactile_status.send(sample_of(core_->status(paired)));
  bool expected = false;
  if (streams.status_thread_running.compare_exchange_strong(expected, true)) {
    auto failed = spawn_named("tovi_hand_tactile_status",
                              [core = core_, paired]() mutable { tactile_status_loop(std::move(core), paired); });
    if (failed) {
      TOVI_LOG_ERROR(kHandlerTarget, "failed to spawn tovi_hand_tactile_status: {}", *failed);
      // A failed start still returns the subscription with its first sample, and the cleared flag
      // lets the next subscriber try again.
      streams.status_thread_running.store(false);
    }
  }
  return BackendSubscription{std::move(rx), kTactileStatusStream};
}

tovi_client::ClientResult<BackendSubscription> HandComposite::subscribe_pressure() {
  if (!core_->tactile_present()) return make_err(ClientError::protocol("tactile_not_present"));
  auto rx = core_->streams().pressure.subscribe();
  bool expected = false;
  if (core_->tactile_drain_running.compare_exchange_strong(expected, true)) {
    if (!arc_self()) {
      core_->tactile_drain_running.store(false);
      return make_err(ClientError::protocol("tovi_hand composite arc missing"));
    }
    std::shared_ptr<PressureReceiver> frames;
    {
      // This waits for a departing drain thread to finish stopping the stream. Old frames are then
      // discarded before streaming starts, so no new frame is lost with them.
      std::lock_guard tk(core_->tactile_mu);
      frames = core_->tactile->frames_receiver();
      // Frames left from an earlier stream are stale.
      while (frames && frames->try_recv()) {
      }
      if (!frames || !core_->tactile->start_streaming()) {
        core_->tactile_drain_running.store(false);
        return make_err(ClientError::protocol("tactile not attached"));
      }
    }
    auto failed = spawn_named("tovi_hand_tactile_drain", [core = core_, frames]() mutable {
      tactile_drain_loop(std::move(core), std::move(frames));
    });
    if (failed) {
      TOVI_LOG_ERROR(kHandlerTarget, "failed to spawn tovi_hand_tactile_drain: {}", *failed);
      std::lock_guard tk(core_->tactile_mu);
      core_->tactile->stop_streaming();
      core_->tactile_drain_running.store(false);
    }
  }
  return BackendSubscription{std::move(rx), kPressureStream};
}

tovi_client::ClientResult<void> HandComposite::publish(const std::string& path, std::span<const std::uint8_t> value) {
  if (core_->closed.load()) return make_err(ClientError(ClientError::Kind::Disconnected));
  if (classify_path(path).cls != PathClass::JointCommand)
    return make_err(ClientError::unsupported("PUB not supported for " + path));
  auto cmd = tovi_core::codec::from_postcard<HandJointCommand>(value);
  if (!cmd) return make_err(ClientError::protocol("decode: " + std::string(tovi_core::codec::to_string(cmd.error()))));
  // Path, encoding and targets are all checked before hand_mu is taken, so a bad command neither
  // reaches the hand nor holds up other users of the session.
  if (auto c = check_targets(cmd->position); !c) return make_err(native_error(c.error()));
  std::lock_guard hk(core_->hand_mu);
  if (auto r = send_joint_positions(*core_->hand, cmd->position); !r) return make_err(native_error(r.error()));
  return {};
}

// ---- the C interface's operations -----------------------------------------------------------

namespace {
// Converts a driver result to the composite's error type. The void case needs its own branch
// because there is no value to move out.
template <class T>
Result<T, HandCompositeError> wrap(DriverResult<T> r) {
  if (!r) return make_err(HandCompositeError::native(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(r).value();
}
}  // namespace

HandComposite::CompositeResult<void> HandComposite::hand_enable_all() {
  return wrap(core_->with_hand([](HandSession& s) { return s.set_joints_enabled(true); }));
}
HandComposite::CompositeResult<void> HandComposite::hand_disable_all() {
  return wrap(core_->with_hand([](HandSession& s) { return s.set_joints_enabled(false); }));
}
HandComposite::CompositeResult<void> HandComposite::hand_clear_all_faults() {
  return wrap(core_->with_hand([](HandSession& s) { return s.clear_faults(); }));
}
HandComposite::CompositeResult<SoftLimits> HandComposite::hand_get_soft_limits() {
  return wrap(core_->with_hand([](HandSession& s) { return s.read_soft_limits(); }));
}
HandComposite::CompositeResult<HandJointStates> HandComposite::hand_read_joint_state() {
  auto r = wrap(core_->with_hand([](HandSession& s) { return s.read_joint_positions(); }));
  if (!r) return make_err(std::move(r).error());
  HandJointStates m;
  // The time is taken after the read returns, so it marks when the positions arrived and not when
  // they were requested.
  m.header.timestamp_us = unix_now_us();
  m.position.assign(r->begin(), r->end());
  return m;
}
HandComposite::CompositeResult<Diagnostics> HandComposite::hand_get_all_diagnostics() {
  return wrap(core_->with_hand([](HandSession& s) { return s.read_diagnostics(); }));
}
HandComposite::CompositeResult<std::array<double, kJointCount>> HandComposite::hand_get_all_effort_limit() {
  return wrap(core_->with_hand([](HandSession& s) { return s.read_effort_limits(); }));
}
HandComposite::CompositeResult<void> HandComposite::hand_set_all_effort_limit(double amperes) {
  return wrap(core_->with_hand([amperes](HandSession& s) { return s.write_effort_limit(amperes); }));
}
HandComposite::CompositeResult<std::shared_ptr<RealtimeController>> HandComposite::hand_open_realtime_controller(
    double hz, bool strict) {
  return wrap(core_->open_controller(hz, strict));
}
void HandComposite::hand_close_realtime_controller() { core_->close_controller(); }

}  // namespace tovi_sdk::devices::tovi_hand
