// The firmware service's list answer on arbitrary text: an id from the safe set, or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovi_sdk/firmware/elf_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = tovi_sdk::firmware::read_firmware_list(body, "T1", "1.2.3");
  if (r && !tovi_sdk::firmware::is_safe_name(*r)) std::abort();
  if (!r) (void)r.error().to_string();
  return 0;
}
