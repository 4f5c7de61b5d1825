// C subscriptions on callback threads, publishers and global topics.

#include "subscriptions.hpp"

#include <cstring>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "devices.hpp"
#include "export.hpp"
#include "helpers.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace tovi_sdk_c {
namespace {

using tovi_core::rt::CancellationToken;
using tovi_core::rt::broadcast::RecvError;
using tovi_sdk::manager::SdkManager;
using tovi_sdk::subscription_hub::SampleReceiver;

// A device topic: the hub place is given back after the receiver is gone.
struct DeviceStream {
  // Declared first so that it is destroyed last, after the receiver.
  std::shared_ptr<tovi_sdk::subscription::SubscriptionGuard> guard;  // the record's place in the hub
  std::shared_ptr<std::atomic<bool>> own_closed;
  SampleReceiver receiver;
  tovi_sdk::subscription_hub::UpstreamLoss upstream;  // lost before the receiver's channel
  // How much of upstream.total() the host has been told about; it starts at the hub's figure for
  // this subscription, so earlier losses are not reported.
  std::uint64_t upstream_seen = 0;
};

// A global topic: the merged channel's receiver. Its entry is given back first (the members go
// in reverse order), then the receiver goes; a moved-from stream gives back nothing.
struct GlobalStream {
  std::optional<SampleReceiver> receiver;
  tovi_sdk::subscription_hub::UpstreamLoss upstream;  // lost before the merged channel
  std::uint64_t upstream_seen = 0;
  ReleaseGlobalOnDrop release;
  GlobalStream(std::string p, tovi_sdk::subscription_hub::HubSubscription s)
      : receiver(std::move(s.receiver)),
        upstream(std::move(s.upstream)),
        upstream_seen(s.upstream_seen),
        release(std::move(p), [](const std::string& path) { SdkManager::global().release_global_subscription(path); }) {}
};

using Stream = std::variant<DeviceStream, GlobalStream>;

// Everything the callback thread owns.
struct Pump {
  Stream stream;
  // Shares its state with the token held by CSubscription, whose close() cancels it to wake
  // blocking_recv.
  CancellationToken stop;
  ToviRawCallback callback;
  void* user_data;
  tovi_core::rt::Handle runtime;
  // Shared with CSubscription, because after a close from the callback the thread outlives that
  // object.
  std::shared_ptr<SubscriptionExit> exit;

  void emit(uint8_t event, const uint8_t* data, size_t len, uint64_t lagged) const {
    if (exit->silenced) return;  // closed from its own callback: the host was told by its close
    callback(event, data, len, 0, lagged, user_data);
  }

  void lagged(std::uint64_t n) const {
    // The text is stored before the callback runs, on the same thread, so the host can read it as
    // the last error from inside its callback.
    set_last_error_owned(fmt::format("subscription lagged, skipped {} frame(s)", n));
    emit(TOVI_SUB_EVENT_LAGGED, nullptr, 0, n);
  }

  // Messages the hub lost before this subscription's channel (its device stream's reader or its
  // relay fell behind; for a derived topic its handler or the forwarder of its output, for a
  // global topic the merge of the devices' entries) are reported like its own lag, before the
  // next message. The hub has counted them in the stream statistics already.
  void report_upstream_loss() {
    std::visit(
        [&](auto& s) {
          const std::uint64_t total = s.upstream.total();
          // With 5 already seen and a total of 8, the host gets one LAGGED event for 3 frames and
          // upstream_seen becomes 8. The total is read once, so losses counted while the callback
          // runs wait for the next message.
          if (total <= s.upstream_seen) return;
          const std::uint64_t n = total - s.upstream_seen;
          s.upstream_seen = total;
          lagged(n);
        },
        stream);
  }

  // Delivers messages until the stream ends. Data and lag go round the loop again; the other
  // outcomes make one final emit and return, after which subscription_thread_main tears everything
  // down.
  void run() {
    for (;;) {
      if (auto* d = std::get_if<DeviceStream>(&stream)) {
        // Looked at before each receive, so once either flag is seen, messages still queued are
        // not delivered. A stop already requested skips this branch, so that a close by the host
        // is not reported as a disconnect.
        if (!stop.is_cancelled() && (d->own_closed->load() || d->guard->hub_closed())) {
          set_last_error("subscription stream disconnected");
          emit(TOVI_SUB_EVENT_CLOSED, nullptr, 0, 0);
          return;
        }
      }
      SampleReceiver& rx =
          std::visit([](auto& s) -> SampleReceiver& {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, DeviceStream>) {
              return s.receiver;
            } else {
              return *s.receiver;
            }
          }, stream);
      auto item = rx.blocking_recv(stop);
      if (item) {
        // If the host closes the subscription from this lag callback, emit is silenced and the
        // message below is dropped too.
        report_upstream_loss();
        // The bytes are held through item, which goes away at the end of this iteration, so the
        // host may count on the pointer only during its callback.
        const auto& bytes = **item;
        emit(TOVI_SUB_EVENT_DATA, bytes.data(), bytes.size(), 0);
        continue;
      }
      const RecvError& e = item.error();
      switch (e.kind) {
        case RecvError::Kind::Stopped:
          // A requested stop sends CLOSED without storing an error text, unlike the disconnects,
          // which send the same event.
          emit(TOVI_SUB_EVENT_CLOSED, nullptr, 0, 0);
          return;
        case RecvError::Kind::Lagged:
          // The receiver's own lag is counted in the statistics here, whereas upstream losses were
          // counted by the hub. Only a device stream has a device name and path to count it under.
          if (auto* d = std::get_if<DeviceStream>(&stream)) {
            tovi_sdk::subscription_hub::record_stream_lag(d->guard->device_name(), d->guard->path(), e.lagged);
          }
          lagged(e.lagged);
          continue;
        case RecvError::Kind::Closed:
          set_last_error("subscription stream disconnected");
          emit(TOVI_SUB_EVENT_CLOSED, nullptr, 0, 0);
          return;
      }
      set_last_error_owned(fmt::format("subscription stream error: {}", e.to_string()));
      emit(TOVI_SUB_EVENT_ERROR, nullptr, 0, 0);
      return;
    }
  }
};

void subscription_thread_main(std::unique_ptr<Pump> pump) {
  // An exception leaving a thread's function would end the whole process through std::terminate.
  // The second try is there because storing the text or calling the host can throw as well.
  try {
    pump->run();
  } catch (...) {
    // A failure inside the loop ends the thread like an error of the stream.
    try {
      set_last_error("subscription stream error: internal failure");
      pump->emit(TOVI_SUB_EVENT_ERROR, nullptr, 0, 0);
    } catch (...) {
    }
  }
  // Copied out first, since destroying the pump drops its own reference to the exit record.
  auto exit = pump->exit;
  pump.reset();  // the stream goes, releasing the hub's subscription
  std::function<void()> hook;
  {
    std::lock_guard lk(exit->mu);
    hook = std::move(exit->hook);
  }
  // Runs last and outside the lock: the hook may free the box that user_data points to, so no
  // callback may follow it. It is empty after a close from another thread, which runs the hook
  // itself after joining.
  if (hook) hook();
}

std::shared_ptr<CSubscription> new_c_subscription(Stream stream, ToviRawCallback callback, void* user_data,
                                                  std::optional<CSubscription::RateTarget> rate_target) {
  CancellationToken stop;
  auto exit = std::make_shared<SubscriptionExit>();
  // The pump takes a copy of the token before the original is moved into CSubscription; with the
  // order swapped, the thread would hold a moved-from token.
  auto pump = std::make_unique<Pump>(
      Pump{std::move(stream), stop, callback, user_data, tovi_sdk::manager::sdk_runtime_handle(), exit});
  // A thread that cannot start drops the pump with it, and the stream releases its hub place.
  std::thread t(subscription_thread_main, std::move(pump));
  return std::make_shared<CSubscription>(std::move(rate_target), std::move(stop), std::move(t), std::move(exit));
}

}  // namespace

void CSubscription::attach_close_hook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu_);
  if (closed_on_own_thread_) {
    // hook_mu_ is taken before exit_->mu, the same order as in close(), so the two cannot
    // deadlock.
    std::lock_guard ek(exit_->mu);
    exit_->hook = std::move(hook);
    return;
  }
  hook_ = std::move(hook);
}

// Runs from the destructor. The stop must be cancelled before the join, because the thread may be
// waiting in blocking_recv, and the hook must come after the join, because it may free what the
// callback uses. Token, thread and hook are each moved out of their member, so none is used twice.
void CSubscription::close() noexcept {
  {
    std::lock_guard lk(stop_mu_);
    if (stop_) std::exchange(stop_, std::nullopt)->cancel();
  }
  bool own_thread = false;
  {
    std::optional<std::thread> t;
    {
      std::lock_guard lk(thread_mu_);
      t = std::exchange(thread_, std::nullopt);
    }
    if (t && t->joinable()) {
      // A thread cannot join itself: the attempt would deadlock or throw, and a throw in this
      // noexcept function ends the process. It is detached instead, since destroying a joinable
      // std::thread also terminates.
      if (t->get_id() == std::this_thread::get_id()) {
        own_thread = true;
        t->detach();
      } else {
        t->join();
      }
    }
  }
  std::function<void()> hook;
  {
    std::lock_guard lk(hook_mu_);
    hook = std::move(hook_);
    hook_ = nullptr;
    // The callback that made this close is still on the stack and may be using its box, so the
    // hook is handed to subscription_thread_main, which runs it once the loop has ended.
    if (own_thread) {
      closed_on_own_thread_ = true;
      std::lock_guard ek(exit_->mu);
      exit_->hook = std::move(hook);
      exit_->silenced = true;
      return;
    }
  }
  if (hook) {
    // Swallows what the hook throws, as an exception cannot leave a noexcept function.
    try {
      hook();
    } catch (...) {
    }
  }
}

ToviStatus open_typed_subscription(std::string_view export_name, const ToviDevice* device, const char* path,
                                   ToviRawCallback trampoline, void* box, std::function<void()> free_box,
                                   ToviSubscription** out_sub) {
  (void)export_name;
  const ToviStatus s = tovi_sub_open(device, path, trampoline, box, out_sub);
  if (s != TOVI_OK) {
    // No subscription took over the box, so it is freed here; after a success the close hook owns
    // that duty.
    free_box();
    return s;
  }
  // The extra reference keeps the object alive until the hook is attached, even if the callback,
  // which may already be running, closes the handle.
  auto sub = ToviSubscription::share(*out_sub);
  attach_callback_box(*sub, std::move(free_box));
  return TOVI_OK;
}

}  // namespace tovi_sdk_c

using tovi_sdk::manager::SdkManager;
using tovi_sdk_c::c_export;
using tovi_sdk_c::c_str_arg;
using tovi_sdk_c::CSubscription;
using tovi_sdk_c::Export;
using tovi_sdk_c::report_error;
using tovi_sdk_c::report_sdk_error;

// Looks the path up in the device first, when one is given, and then among the global topics. For
// example, "tf" with a NULL device skips the switch, must be listed as a global topic, and becomes
// a GlobalStream without a rate target.
extern "C" TOVI_API ToviStatus tovi_sub_open(const ToviDevice* device, const char* path, ToviRawCallback callback,
                                             void* user_data, ToviSubscription** out_sub) {
  return c_export("tovi_sub_open", [&](const Export& x) {
    if (out_sub == nullptr) return x.null_arg("out_sub");
    if (callback == nullptr) return x.null_arg("callback");
    auto p = c_str_arg(path);
    if (!p) return p.error();
    // Copied because the checked view only borrows the host's string, while the stream and the
    // rate target keep the topic for longer.
    const std::string topic(*p);
    auto& manager = SdkManager::global();
    std::optional<tovi_sdk_c::Stream> stream;
    std::optional<CSubscription::RateTarget> rate_target;
    if (device != nullptr) {
      const auto& dev = *device->ref;
      const auto route = dev.route_subscription(topic);
      switch (route.route) {
        case tovi_sdk::device::kRouteReal:
        case tovi_sdk::device::kRouteVirtual: {
          auto sub = dev.subscribe_untyped(topic, route);
          if (!sub) return report_sdk_error(sub.error());
          // Set for device streams only; its absence is what makes tovi_sub_set_rate refuse a
          // global subscription.
          rate_target = CSubscription::RateTarget{sub->device, topic};
          stream.emplace(tovi_sdk_c::DeviceStream{
              std::move(sub->guard), sub->closed, std::move(sub->receiver), sub->upstream, sub->upstream_seen});
          break;
        }
        case tovi_sdk::device::kRouteInternal:
          // An internal topic gets the same answer as an unknown one and never reaches the global
          // lookup.
          return report_error(TOVI_ERR_NOT_FOUND,
                              fmt::format("tovi_sub_open: path '{}' not found in device or global topics", topic));
        // Leaves stream empty, which sends the path on to the global lookup below.
        default: break;
      }
    }
    if (!stream) {
      bool listed = false;
      for (const auto& t : manager.list_global_topics()) listed = listed || t.path == topic;
      if (!listed || !SdkManager::is_global_topic(topic)) {
        return report_error(
            TOVI_ERR_NOT_FOUND,
            device != nullptr
                ? fmt::format("tovi_sub_open: path '{}' not found in device or global topics", topic)
                : fmt::format("tovi_sub_open: path '{}' not found in global topics, and no device handle was "
                              "provided to look up device-scope topics",
                              topic));
      }
      auto g = tovi_sdk::subscription_hub::subscribe_virtual_global_untyped(topic);
      if (!g) return report_sdk_error(g.error());
      // From here the GlobalStream owns the release of the global entry, so a later failure gives
      // it back when the stream is destroyed.
      stream.emplace(std::in_place_type<tovi_sdk_c::GlobalStream>, topic, std::move(g).value());
    }
    std::shared_ptr<CSubscription> sub;
    try {
      sub = tovi_sdk_c::new_c_subscription(std::move(*stream), callback, user_data, std::move(rate_target));
    } catch (const std::system_error& e) {
      return report_error(TOVI_ERR_INTERNAL,
                          fmt::format("tovi_sub_open: cannot start the subscription's callback thread: {}", e.what()));
    }
    *out_sub = ToviSubscription::into_raw(std::move(sub));
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_sub_close(ToviSubscription* sub) {
  // If this drops the last reference, close() waits for a callback in progress to return, unless
  // the call comes from that callback. The host must therefore not hold a lock here that its
  // callback needs.
  c_export("tovi_sub_close", [&](const Export&) { ToviSubscription::free(sub); });
}

extern "C" TOVI_API ToviStatus tovi_sub_set_rate(ToviSubscription* sub, uint16_t rate_hz, uint16_t* out_granted) {
  return c_export("tovi_sub_set_rate", [&](const Export& x) {
    if (sub == nullptr) return x.null_arg("sub");
    const auto& target = ToviSubscription::object(sub).rate_target();
    if (!target) return report_error(TOVI_ERR_UNSUPPORTED, "tovi_sub_set_rate: rate control unavailable for global subscriptions");
    auto applied = SdkManager::global().set_stream_rate(target->device, target->topic, rate_hz);
    if (!applied) return report_sdk_error(applied.error());
    // Optional, and written only on success with the rate set_stream_rate returned, which the host
    // should use rather than the one it asked for.
    if (out_granted != nullptr) *out_granted = *applied;
    return TOVI_OK;
  });
}

// ---- publishers ----

struct ToviPublisher : tovi_sdk_c::Handle<ToviPublisher, tovi_client::backend::RawPublisher> {};

extern "C" TOVI_API ToviStatus tovi_pub_open(const ToviDevice* device, const char* topic, ToviPublisher** out_pub) {
  return c_export("tovi_pub_open", [&](const Export& x) {
    if (out_pub == nullptr) return x.null_arg("out_pub");
    // NULL is refused here, whereas tovi_sub_open takes it to mean a global topic.
    if (device == nullptr) return x.null_arg("device");
    auto p = c_str_arg(topic);
    if (!p) return p.error();
    auto pub = device->ref->open_publisher(std::string(*p));
    if (!pub) return report_sdk_error(pub.error());
    *out_pub = ToviPublisher::into_raw(std::make_shared<tovi_client::backend::RawPublisher>(std::move(pub).value()));
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_pub_send(ToviPublisher* pub, const uint8_t* buf, size_t len) {
  return c_export("tovi_pub_send", [&](const Export& x) {
    if (pub == nullptr) return x.null_arg("publisher");
    if (buf == nullptr && len != 0) return x.invalid_arg("NULL buf with nonzero len");
    // Gives an empty message a valid address. The check above ensures len is 0 whenever this byte
    // stands in, so it is never read.
    static const uint8_t none = 0;
    auto sent = ToviPublisher::object(pub).publish(std::span<const uint8_t>(buf != nullptr ? buf : &none, len));
    // The publisher reports a client error, which has to become an SdkError before it can be
    // mapped to a status.
    if (!sent) return report_sdk_error(tovi_sdk::sdk_error_from_client_error(std::move(sent).error()));
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_pub_close(ToviPublisher* pub) {
  c_export("tovi_pub_close", [&](const Export&) { ToviPublisher::free(pub); });
}

// ---- global topics ----

extern "C" TOVI_API ToviStatus tovi_list_global_topics(ToviTopicInfo** out, size_t* out_count) {
  return c_export("tovi_list_global_topics", [&](const Export&) {
    if (out == nullptr || out_count == nullptr) {
      return report_error(TOVI_ERR_INVALID_ARG, "tovi_list_global_topics: NULL out parameter");
    }
    // A copy of the list, so the count and the records come from the same state.
    const auto topics = SdkManager::global().list_global_topics();
    ToviTopicInfo* array = tovi_sdk_c::alloc_c_list<ToviTopicInfo>(topics.size());
    for (std::size_t i = 0; i < topics.size(); ++i) {
      // The block comes uninitialised from malloc; clearing it leaves the fields not set below at
      // zero.
      std::memset(&array[i], 0, sizeof array[i]);
      array[i].path = tovi_sdk_c::string_into_c_string(topics[i].path);
      array[i].scope = 1;
    }
    *out = array;
    *out_count = topics.size();
    return TOVI_OK;
  });
}

namespace {

ToviStatus subscribe_frames(const char* name, const char* path, ToviFrameTransformsCallback callback, void* user_data,
                            ToviSubscription** out_sub) {
  return c_export(name, [&](const Export& x) {
    if (out_sub == nullptr) return x.null_arg("out_sub");
    // Has to be checked here: tovi_sub_open sees only the trampoline, which is never NULL, so a
    // missing host callback would go unnoticed until the first event.
    if (callback == nullptr) return x.null_arg("callback");
    return tovi_sdk_c::subscribe_typed<ToviFrameTransformsCallback, &__tovi_decode_frame_transforms>(
        name, nullptr, path, callback, user_data, out_sub);
  });
}

}  // namespace

extern "C" TOVI_API ToviStatus tovi_subscribe_tf(ToviFrameTransformsCallback callback, void* user_data,
                                                 ToviSubscription** out_sub) {
  // A message travels from the pump's emit through typed_trampoline, which unpacks the box, to the
  // decoder, which is given the host's callback and user_data.
  return subscribe_frames("tovi_subscribe_tf", "tf", callback, user_data, out_sub);
}

extern "C" TOVI_API ToviStatus tovi_subscribe_tf_static(ToviFrameTransformsCallback callback, void* user_data,
                                                        ToviSubscription** out_sub) {
  // Opens a subscription with its own thread and box, so closing it does not affect one from
  // tovi_subscribe_tf.
  return subscribe_frames("tovi_subscribe_tf_static", "tf_static", callback, user_data, out_sub);
}
