// The ELF defmt-table loader on arbitrary bytes: an error or a table, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovi_sdk/firmware/defmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = tovi_sdk::firmware::parse_device_log_table(std::span<const std::uint8_t>(data, size));
  if (t) (void)t->entries.size();
  else (void)t.error().to_string();
  return 0;
}
