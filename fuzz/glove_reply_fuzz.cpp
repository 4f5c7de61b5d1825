// The glove reply and pressure payload decoders on arbitrary bytes taken as one frame's payload:
// a reply splits off exactly its status byte, and only a payload of exactly one pressure frame's
// size decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/devices/tovi_hand/tactile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace th = tovi_sdk::devices::tovi_hand;
  th::GloveLinkFrame f;
  f.payload.assign(data, data + size);
  f.crc_valid = size % 2 == 0;
  f.frame_len = size + th::kGloveFrameOverhead;
  auto r = th::decode_glove_reply(f);
  if (r) {
    if (size == 0 || r->payload.size() != size - 1 || r->status != data[0] || r->crc_valid != f.crc_valid) std::abort();
    if (r->status_unknown != (data[0] > 4)) std::abort();
  } else if (size != 0) {
    std::abort();
  }
  auto p = th::decode_pressure_payload(std::span<const std::uint8_t>(data, size));
  if (p && size != 9 + 4 * th::kTactileTaxels) std::abort();
  if (p && th::encode_pressure_payload(*p).size() != size) std::abort();
  return 0;
}
