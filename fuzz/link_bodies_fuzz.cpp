// Outside bytes through every link reply-body, stream-head and request-body decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/discover.hpp"

// Each response decoder gets the whole input, so one rejecting it doesn't keep the others from
// running. Results are dropped unless they have a bound to check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi_client::message;
  const std::span<const std::uint8_t> in(data, size);
  (void)decode_hello_resp(in);
  (void)decode_time_sync_resp(in);
  (void)decode_set_resp(in);
  (void)decode_stream_resp(in);
  if (auto p = decode_node_type_resp(in); p.ok()) {
    for (const auto& t : p->node_types) {
      for (const auto& r : t.resources) {
        if (r.path.size() > kMaxResourcePathLen || r.default_priority > 4) __builtin_trap();
      }
    }
  }
  if (auto p = decode_node_list_resp(in); p.ok() && p->nodes.size() > kMaxNodesPerPage) __builtin_trap();
  (void)tovi_core::link::decode_discover_reply(in);
  StreamDataHeader sh;
  FragmentedStreamDataHeader fh;
  std::size_t used = 0;
  // The consumed count is compared only after a successful decode, since both header decoders
  // share the one variable.
  if (decode_stream_data_header(in, sh, used) && used > size) __builtin_trap();
  if (decode_fragment_header(in, fh, used) && used > size) __builtin_trap();
  // The first byte is passed separately from the body, so an empty input must be skipped.
  if (size > 0) {
    RequestBody rb;
    (void)decode_request_body(data[0], in.subspan(1), rb);
  }
  return 0;
}
