// Member-name and path-segment rules, and the bag decoder, on arbitrary text.
#include <cstdint>
#include <string_view>

#include "tovi_sdk/user_data/bundle.hpp"

// Gives the same input to three separate checks; only the split member path is inspected, the
// others just have to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ud = tovi_sdk::user_data;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto comps = ud::safe_member_path(text);
  // Rejecting a name is fine, but an accepted one such as "a/../b" that still yields ".." traps.
  if (comps) {
    for (const auto& c : *comps) {
      if (c == ".." || c.empty() || c.find('/') != std::string::npos || c.find('\\') != std::string::npos) __builtin_trap();
    }
  }
  (void)ud::check_safe_path_segment(text);
  (void)ud::decode_bag_summary({data, size});
  return 0;
}
