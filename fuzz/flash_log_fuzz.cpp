// Flash-log reply parsers on arbitrary bytes: never read past the reply, and
// an accepted reply's payload lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/log/flash_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fl = tovi_sdk::log::flash_log;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto r = fl::parse_flash_log_chunk_reply(bytes)) {
    if (r->payload.size() > size) std::abort();
    if (!r->payload.empty() && (r->payload.data() < data || r->payload.data() + r->payload.size() > data + size)) {
      std::abort();
    }
  }
  // The request comes from the first bytes; the rest is the reply.
  if (size >= 10) {
    fl::HeadRequest req;
    req.a = static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24);
    req.b = static_cast<std::uint32_t>(data[4] | data[5] << 8 | data[6] << 16 | std::uint32_t{data[7]} << 24);
    req.max_len = static_cast<std::uint16_t>(data[8] | data[9] << 8);
    const auto reply = bytes.subspan(10);
    if (auto r = fl::parse_flash_log_head_reply(reply, req)) {
      if (r->payload.size() > req.max_len || r->kind > 4) std::abort();
      if (r->kind != 0 && !r->payload.empty()) std::abort();
    }
  }
  return 0;
}
