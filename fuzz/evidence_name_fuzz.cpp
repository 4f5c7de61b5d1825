// The evidence-file name parser on arbitrary names: a parsed name ends in ".json", its number
// is the decimal text before the first "__" and its rest lies inside the name.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovi_sdk/devices/tovi_hand_2/diagnostics/evidence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = tovi_sdk::devices::tovi_hand_2::diagnostics;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto p = d::parse_evidence_name(name);
  if (!p) return 0;
  if (name.size() < 5 || name.substr(name.size() - 5) != ".json") std::abort();
  const auto sep = name.find("__");
  if (sep == std::string_view::npos || p->rest.data() != name.data() + sep + 2) std::abort();
  if (p->rest.data() + p->rest.size() != name.data() + name.size()) std::abort();
  std::uint64_t v = 0;
  const auto r = std::from_chars(name.data(), name.data() + sep, v);
  if (r.ec != std::errc() || r.ptr != name.data() + sep || v != p->unix_ms) std::abort();
  // The name written for that time has the same number.
  d::EvidenceRequest request{{}, "red_code", 0, std::nullopt};
  const auto again = d::parse_evidence_name(d::evidence_file_name(p->unix_ms, request));
  if (!again || again->unix_ms != p->unix_ms) std::abort();
  return 0;
}
