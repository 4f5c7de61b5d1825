#pragma once
// A host callback as the library keeps it: the function, the host's context pointer passed
// back as its last argument, and an optional drop that releases the context once when the
// record ends (a typed subscription's box, a host's own release function).
//
//   CallbackRecord<void(std::uint8_t, const std::uint8_t*, std::size_t, std::uint64_t,
//                       std::uint64_t, void*)> cb(callback, user_data);
//   cb(event, data, len, 0, lagged);      // callback(event, data, len, 0, lagged, user_data)
//
// Move-only: the drop runs exactly once, in the last owner.

#include <utility>

namespace tovi_sdk_c {

template <class Fn>
class CallbackRecord {
 public:
  using Drop = void (*)(void* context);

  CallbackRecord(Fn* call, void* context, Drop drop = nullptr) noexcept
      : call_(call), context_(context), drop_(drop) {}
  CallbackRecord(CallbackRecord&& o) noexcept
      : call_(std::exchange(o.call_, nullptr)),
        context_(std::exchange(o.context_, nullptr)),
        drop_(std::exchange(o.drop_, nullptr)) {}
  CallbackRecord& operator=(CallbackRecord&& o) noexcept {
    if (this != &o) {
      release();
      call_ = std::exchange(o.call_, nullptr);
      context_ = std::exchange(o.context_, nullptr);
      drop_ = std::exchange(o.drop_, nullptr);
    }
    return *this;
  }
  CallbackRecord(const CallbackRecord&) = delete;
  CallbackRecord& operator=(const CallbackRecord&) = delete;
  ~CallbackRecord() { release(); }

  explicit operator bool() const noexcept { return call_ != nullptr; }
  void* context() const noexcept { return context_; }

  // Calls the function with the arguments and then the context. No lock is held here; the
  // caller decides the thread.
  template <class... A>
  decltype(auto) operator()(A&&... args) const {
    return call_(std::forward<A>(args)..., context_);
  }

 private:
  void release() noexcept {
    if (drop_ != nullptr) std::exchange(drop_, nullptr)(context_);
  }
  Fn* call_;
  void* context_;
  Drop drop_;
};

}  // namespace tovi_sdk_c
