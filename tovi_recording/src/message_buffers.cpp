#include "tovi_recording/message_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "tovi_core/platform/thread_exit.hpp"

namespace tovi_recording::message_buffers {

namespace {

using Buffer = std::vector<std::uint8_t>;
using Batch = std::vector<Buffer>;

constexpr std::size_t kBatch = 32;
// Enough for a full frame queue of small messages; larger ones are kept fewer.
constexpr std::size_t kSharedBatches = 128;
constexpr std::size_t kSharedBytes = 8 * 1024 * 1024;

std::size_t bytes_of(const Batch& b) {
  std::size_t n = 0;
  for (const auto& x : b) n += x.capacity();
  return n;
}

// Whole batches between threads: one lock per kBatch buffers.
struct Shared {
  std::mutex mu;
  std::vector<Batch> batches;
  std::size_t bytes = 0;  // capacity held in `batches`

  bool put(Batch& b) {
    const std::size_t n = bytes_of(b);
    std::lock_guard lk(mu);
    if (batches.size() >= kSharedBatches || bytes + n > kSharedBytes) return false;
    batches.push_back(std::move(b));
    bytes += n;
    return true;
  }
  bool get(Batch& into) {
    std::lock_guard lk(mu);
    if (batches.empty()) return false;
    into = std::move(batches.back());
    batches.pop_back();
    bytes -= bytes_of(into);
    return true;
  }
};

Shared& shared() {
  static Shared* s = new Shared;  // outlives every thread's cache
  return *s;
}

// This thread's buffers: taken from the back, given to the back; past two batches the oldest
// batch goes to the shared pool.
struct Local {
  Batch items;
};
thread_local Local* t_local = nullptr;

// The next buffer take() hands out was last used on another thread (the consumer that gave it
// back), whose cache still holds its lines: they are asked for, for writing, one message ahead of
// their use, so that the text's copy into them does not wait for each in turn.
constexpr std::size_t kPrefetchBytes = 1024;
void prefetch_for_write(const Buffer& b) {
  const std::size_t n = std::min(b.capacity(), kPrefetchBytes);
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(b.data() + at, 1, 3);
}

}  // namespace

Buffer take() {
  Batch& items = tovi_core::platform::thread_owned(t_local).items;
  if (items.empty() && !shared().get(items)) return {};
  Buffer b = std::move(items.back());
  items.pop_back();
  if (!items.empty()) prefetch_for_write(items.back());
  return b;
}

void give(Buffer&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kMaxKeptCapacity) {
    Buffer().swap(buffer);
    return;
  }
  buffer.clear();
  Batch& items = tovi_core::platform::thread_owned(t_local).items;
  items.push_back(std::move(buffer));
  if (items.size() < 2 * kBatch) return;
  Batch out(std::make_move_iterator(items.begin()), std::make_move_iterator(items.begin() + kBatch));
  items.erase(items.begin(), items.begin() + kBatch);
  (void)shared().put(out);  // a full pool: the batch is freed here
}

}  // namespace tovi_recording::message_buffers
