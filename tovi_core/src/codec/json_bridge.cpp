// The payload codecs' seam to the JSON record codec.
#include "tovi_core/codec/json_bridge.hpp"

#include "tovi_core/codec/json.hpp"

namespace tovi_core::codec::json_bridge {

// Carries typed values between payload bytes and the JSON codec: reading views the bytes as text
// without a copy and flattens the error to a string, writing copies the finished text into a byte
// vector.
Result<void, std::string> read(const TypeDesc& t, std::span<const std::uint8_t> in, void* out) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  auto r = json::read(t, text, out);
  if (!r) return make_err(r.error().to_string());
  return {};
}

Result<std::vector<std::uint8_t>, std::string> write_compact(const TypeDesc& t, const void* value) {
  std::string text;
  json::write_compact(t, value, text);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace tovi_core::codec::json_bridge
