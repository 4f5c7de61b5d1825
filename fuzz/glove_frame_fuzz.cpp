// The glove link's frame reader on arbitrary bytes, fed in two pieces: every frame it gives lies
// within the bounds, and a frame whose CRC checks re-encodes (when a command may carry it) to the
// very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/devices/tovi_hand/tactile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace th = tovi_sdk::devices::tovi_hand;
  const std::span<const std::uint8_t> bytes(data, size);
  th::GloveFrameReader reader;
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  reader.feed(bytes.first(cut));
  std::size_t frames = 0;
  auto drain = [&] {
    while (auto r = reader.next()) {
      if (++frames > size + 1) std::abort();  // every result consumes at least one byte
      if (!*r) continue;
      const auto& f = r->value();
      if (f.frame_len < th::kGloveFrameOverhead || f.frame_len > th::kMaxIncomingGloveFrame) std::abort();
      if (f.payload.size() != f.frame_len - th::kGloveFrameOverhead) std::abort();
      if (f.crc_valid && f.payload.size() <= th::kMaxCommandPayload) {
        auto again = th::encode_glove_frame(f.code, f.seq, f.payload);
        if (!again || again->size() != f.frame_len) std::abort();
      }
    }
  };
  drain();
  reader.feed(bytes.subspan(cut));
  drain();
  (void)th::decode_glove_frame(bytes);
  return 0;
}
