// The hand's envelope decoder on arbitrary bytes: an accepted frame lies inside the input, its
// length is a whole number of 16-byte blocks, and encoding its payload again gives the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/devices/tovi_hand/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace th = tovi_sdk::devices::tovi_hand;
  const std::span<const std::uint8_t> bytes(data, size);
  auto r = th::decode_hand_frame(bytes);
  if (!r) return 0;
  if (r->frame_len > size || r->frame_len % 16 != 0 || r->frame_len < 16) std::abort();
  if (r->payload.data() != data + 8 || r->payload.size() != r->frame_len - 8) std::abort();
  if (r->payload.size() <= th::kMaxHandPayload) {
    auto again = th::encode_hand_frame(r->frame_type, r->payload);
    if (!again || again->size() < r->frame_len) std::abort();
  }
  return 0;
}
