// Flash-log frames and replies on arbitrary bytes: the frame reader consumes exactly what it
// returns and never reads past the data; the decoders accept only their exact forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/background_task/flash_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bt = tovi_sdk::background_task;
  std::span<const std::uint8_t> rest(data, size);
  while (auto f = bt::next_flash_log_frame(rest)) {
    if (f->payload.data() < data || f->payload.data() + f->payload.size() > data + size) std::abort();
    if (f->payload.data() + f->payload.size() != rest.data()) std::abort();
    (void)bt::decode_log_entry(f->payload);
  }
  const std::span<const std::uint8_t> all(data, size);
  if (bt::decode_flash_log_head(all) && size != 20) std::abort();
  if (auto s = bt::decode_log_record_state(all)) {
    if (size != 6 || s->state > 3 || (s->state == 0) != s->value.has_value()) std::abort();
  }
  (void)bt::decode_log_entry(all);
  return 0;
}
