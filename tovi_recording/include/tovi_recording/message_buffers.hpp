#pragma once
// Recycled byte buffers for the JSON texts of recorded messages. A source takes one for each
// message; the encoder gives it back once the bytes are in the file. Buffers travel between
// threads in batches, so a steady recording allocates nothing per message and never frees on
// one thread what another thread allocated (which makes the allocator's threads contend).
//
//   std::vector<std::uint8_t> b = message_buffers::take();   // empty, often with capacity
//   b.assign(text.begin(), text.end());
//   ...
//   message_buffers::give(std::move(b));                    // after its bytes were used
//
// What is kept is bounded: 8 MiB of batches shared by all threads, up to two batches per thread,
// and no buffer larger than kMaxKeptCapacity.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovi_recording::message_buffers {

inline constexpr std::size_t kMaxKeptCapacity = 64 * 1024;

// An empty buffer: a recycled one when there is one, else a new one.
std::vector<std::uint8_t> take();
// Keeps the buffer for a later take(), or frees it when enough are kept.
void give(std::vector<std::uint8_t>&& buffer);

}  // namespace tovi_recording::message_buffers
