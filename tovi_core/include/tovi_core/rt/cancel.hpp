#pragma once
// tovi_core::rt::CancellationToken.
//
// A copyable handle on one cancellation node; copies share it. cancel() cancels this node and every
// child made from it (recursively, also children made later: a child of a cancelled token starts
// cancelled). Cancelling a child never affects its parent. A child that no handle refers to any more
// is forgotten by its parent. `co_await token.cancelled()` completes once cancelled (at once if it
// already is); abandoning it withdraws the wait. Safe to use from any thread.

#include <coroutine>
#include <memory>

#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt {

class CancellationToken;
namespace detail {
struct TokenNode;
// A plain thread's wait on a token (`w` carries its parker, which cancel() unparks): false when
// the token is already cancelled (nothing is linked then). Remove the waiter before it goes.
bool add_token_waiter(const CancellationToken& t, Waiter* w);
void remove_token_waiter(const CancellationToken& t, Waiter* w) noexcept;
}  // namespace detail

class CancellationToken {
 public:
  CancellationToken();  // a new root token
  void cancel() const;
  bool is_cancelled() const noexcept;
  CancellationToken child_token() const;

  class Cancelled {
   public:
    explicit Cancelled(std::shared_ptr<detail::TokenNode> n) noexcept : n_(std::move(n)) {}
    Cancelled(Cancelled&&) = default;
    Cancelled& operator=(const Cancelled&) = delete;
    ~Cancelled();
    bool await_ready() const noexcept;
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() noexcept { resumed_ = true; }

   private:
    std::shared_ptr<detail::TokenNode> n_;
    detail::Waiter w_;
    bool resumed_ = false;
  };
  Cancelled cancelled() const { return Cancelled(node_); }

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.node_ == b.node_;
  }
  friend bool detail::add_token_waiter(const CancellationToken& t, detail::Waiter* w);
  friend void detail::remove_token_waiter(const CancellationToken& t, detail::Waiter* w) noexcept;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> n) noexcept : node_(std::move(n)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

}  // namespace tovi_core::rt
