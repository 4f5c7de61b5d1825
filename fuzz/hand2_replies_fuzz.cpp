// The second-generation hand's batch-reply decoder and fingertip image assembler on arbitrary
// bytes: a decoded reply names at most 20 failed joints, and the image buffer stays bounded
// while the input is fed as a stream of samples cut at the bytes' own lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/devices/tovi_hand_2/control.hpp"
#include "tovi_sdk/devices/tovi_hand_2/fingertip_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace h2 = tovi_sdk::devices::tovi_hand_2;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto r = h2::decode_batch_reply("control_mode", bytes); r && r->size() > 20) std::abort();
  h2::FingertipImageAssembler a("thumb");
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t n = std::min<std::size_t>(data[pos] + 1u, size - pos);
    auto img = a.push(bytes.subspan(pos, n));
    if (a.buffered() > h2::kFingertipImageMax) std::abort();
    if (img && (img->data.size() < 4 || img->data.size() > h2::kFingertipImageMax)) std::abort();
    (void)h2::jpeg_size(bytes.subspan(pos, n));
    pos += n;
  }
  return 0;
}
