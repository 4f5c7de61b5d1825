// Capability pages from a device: the first byte picks the reader (summary merge, JSON or
// postcard node-type and node-list pages), the rest is the page. Every input decodes or gives
// an error text; nothing crashes, hangs or grows beyond the page.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovi_client/zenoh_backend/capability_pages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovi_client::zenoh_backend;
  if (size == 0) return 0;
  const std::vector<std::uint8_t> page(data + 1, data + size);
  switch (data[0] % 5) {
    case 0: {
      // Two pages: the input and a copy of it, merged; a merged summary builds a capability.
      auto m = merge_capability_pages({page, page});
      if (m) {
        auto cap = capability_from_summary(m->resources, m->nodes);
        (void)capability_summary_json(cap.resource_list, {}, m->firmware_version, m->serial_number, m->device_id);
      }
      break;
    }
    case 1: (void)read_node_type_page(page, 1); break;
    case 2: (void)read_node_type_page(page, 2); break;
    case 3: (void)read_node_list_page(page, 1); break;
    default: (void)read_node_list_page(page, 2); break;
  }
  return 0;
}
