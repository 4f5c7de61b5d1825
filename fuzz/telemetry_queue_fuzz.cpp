// Queue file content on arbitrary bytes: the decoder gives an error or events, never a crash;
// decoded events encode back to the bytes they came from (up to ignored trailing bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tovi_sdk/records/telemetry.hpp"
#include "tovi_sdk/telemetry/upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tovi_sdk::records::telemetry::decode_queue(std::span<const std::uint8_t>(data, size));
  if (!r) return 0;
  const auto back = tovi_sdk::records::telemetry::encode_queue(*r);
  if (back.size() > size || std::memcmp(back.data(), data, back.size()) != 0) std::abort();
  (void)tovi_sdk::telemetry::batch_body("k", *r, std::chrono::system_clock::now());
  return 0;
}
