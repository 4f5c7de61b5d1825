#pragma once
// C subscriptions: one callback thread per subscription, fed by a hub subscription.
//
//   auto sub = ToviSubscription::share(handle);                 // the object behind a handle
//   attach_callback_box(*sub, [box] { delete box; });           // runs once, after the thread ended
//
// Close (the last reference): the stop, then the thread's end, then the close hook. Closed from
// the subscription's own callback, it does not wait for its own thread: that thread calls the host
// no more (the close has returned to the host inside its callback), ends, and runs the hook itself.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "handle.hpp"
#include "tovi/tovi.h"
#include "tovi_core/rt/cancel.hpp"

namespace tovi_sdk_c {

// What the thread runs after a close on its own thread (the close hook it was left).
struct SubscriptionExit {
  std::mutex mu;
  std::function<void()> hook;
  // Set by a close on the callback thread itself: from then on the thread makes no callback.
  // Written and read on that one thread only.
  bool silenced = false;
};

class CSubscription {
 public:
  struct RateTarget {
    std::string device;  // the hub's key of the device
    std::string topic;
  };

  CSubscription(std::optional<RateTarget> rate_target, tovi_core::rt::CancellationToken stop, std::thread thread,
                std::shared_ptr<SubscriptionExit> exit)
      : rate_target_(std::move(rate_target)), stop_(std::move(stop)), thread_(std::move(thread)),
        exit_(std::move(exit)) {}
  CSubscription(const CSubscription&) = delete;
  CSubscription& operator=(const CSubscription&) = delete;
  ~CSubscription() { close(); }

  const std::optional<RateTarget>& rate_target() const noexcept { return rate_target_; }
  // Stores the hook run once at close; a hook already there is dropped unrun.
  void attach_close_hook(std::function<void()> hook);

 private:
  void close() noexcept;

  std::optional<RateTarget> rate_target_;
  std::mutex stop_mu_;
  std::optional<tovi_core::rt::CancellationToken> stop_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
  std::mutex hook_mu_;
  std::function<void()> hook_;
  bool closed_on_own_thread_ = false;  // under hook_mu_
  std::shared_ptr<SubscriptionExit> exit_;
};

inline void attach_callback_box(CSubscription& sub, std::function<void()> hook) {
  sub.attach_close_hook(std::move(hook));
}

}  // namespace tovi_sdk_c

struct ToviSubscription : tovi_sdk_c::Handle<ToviSubscription, tovi_sdk_c::CSubscription> {};

namespace tovi_sdk_c {

// The typed subscription pattern: the typed callback and its user data in a box handed to the
// record's decoder by the trampoline, freed by the close hook.
template <class Callback>
struct CallbackBox {
  Callback callback;
  void* user_data;
};

template <class Callback, void (*Decode)(uint8_t, const uint8_t*, size_t, Callback, void*)>
void typed_trampoline(uint8_t event, const uint8_t* data, size_t len, uint64_t, uint64_t, void* user_data) {
  auto* box = static_cast<CallbackBox<Callback>*>(user_data);
  Decode(event, data, len, box->callback, box->user_data);
}

ToviStatus open_typed_subscription(std::string_view export_name, const ToviDevice* device, const char* path,
                                   ToviRawCallback trampoline, void* box, std::function<void()> free_box,
                                   ToviSubscription** out_sub);

template <class Callback, void (*Decode)(uint8_t, const uint8_t*, size_t, Callback, void*)>
ToviStatus subscribe_typed(std::string_view export_name, const ToviDevice* device, const char* path,
                           Callback callback, void* user_data, ToviSubscription** out_sub) {
  auto* box = new CallbackBox<Callback>{callback, user_data};
  return open_typed_subscription(export_name, device, path, &typed_trampoline<Callback, Decode>, box,
                                 [box] { delete box; }, out_sub);
}

}  // namespace tovi_sdk_c
