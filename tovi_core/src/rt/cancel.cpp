// Cancellation tree: each node has its own lock; cancel walks children outside the parent's lock.
#include "tovi_core/rt/cancel.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tovi_core::rt {
namespace detail {

struct TokenNode {
  std::shared_ptr<TokenNode> parent;
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  WaitList waiters;
  // The raw pointer finds the entry in the child's destructor, when the weak one has already
  // expired.
  std::vector<std::pair<TokenNode*, std::weak_ptr<TokenNode>>> children;

  // The strong parent link keeps the parent's lock valid here. Order doesn't matter, so the last
  // entry fills the gap: removing A from A, B, C leaves C, B.
  ~TokenNode() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      auto& c = parent->children;
      for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i].first == this) {
          c[i] = std::move(c.back());
          c.pop_back();
          break;
        }
      }
    }
  }

  void cancel() {
    // Outlives the lock below: if one of these becomes a child's last reference, its destructor
    // locks this mu, which would deadlock under the lock.
    std::vector<std::shared_ptr<TokenNode>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled.load(std::memory_order_relaxed)) return;
      // Set under mu, so a waiter or child being added either sees the flag or is in the lists
      // taken here.
      cancelled.store(true, std::memory_order_release);
      wake_all(waiters);
      kids.reserve(children.size());
      for (auto& [raw, weak] : children) {
        if (auto k = weak.lock()) kids.push_back(std::move(k));
      }
    }
    for (auto& k : kids) k->cancel();
  }
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

void CancellationToken::cancel() const { node_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return node_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenNode>();
  child->parent = node_;
  bool cancel_now = false;
  {
    std::lock_guard lk(node_->mu);
    if (node_->cancelled.load(std::memory_order_relaxed)) {
      cancel_now = true;
    } else {
      node_->children.emplace_back(child.get(), child);
    }
  }
  // No lock needed: no other thread has this child yet, and it was never listed in the parent.
  if (cancel_now) child->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(child));
}

namespace detail {
// False means already cancelled: w was not queued and no wake will come for it.
bool add_token_waiter(const CancellationToken& t, Waiter* w) {
  std::lock_guard lk(t.node_->mu);
  if (t.node_->cancelled.load(std::memory_order_relaxed)) return false;
  t.node_->waiters.push_back(w);
  return true;
}

void remove_token_waiter(const CancellationToken& t, Waiter* w) noexcept {
  std::lock_guard lk(t.node_->mu);
  t.node_->waiters.remove(w);
}
}  // namespace detail

CancellationToken::Cancelled::~Cancelled() {
  if (w_.core && !resumed_) {
    {
      // Unlinked under the lock, so a concurrent cancel can't reach w_ once it is gone.
      std::lock_guard lk(n_->mu);
      n_->waiters.remove(&w_);
    }
    detail::unready(&w_);
  }
}

bool CancellationToken::Cancelled::await_ready() const noexcept {
  return n_->cancelled.load(std::memory_order_acquire);
}

bool CancellationToken::Cancelled::await_suspend(std::coroutine_handle<> h) {
  w_.arm(h);
  std::lock_guard lk(n_->mu);
  // A cancel may land after await_ready; queueing now would miss its only wake, so the coroutine
  // goes on at once.
  if (n_->cancelled.load(std::memory_order_relaxed)) {
    resumed_ = true;
    return false;
  }
  n_->waiters.push_back(&w_);
  return true;
}

}  // namespace tovi_core::rt
