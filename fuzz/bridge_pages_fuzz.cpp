// The bridge's capability pages and query answers. The first byte picks the part: the pages of
// an arbitrary snapshot (an error text, or pages that every reader takes back as encoded), or
// the answer to an arbitrary selector ("key?parameters") against pages of a small device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_bridge/pages.hpp"
#include "tovi_client/zenoh_bridge/query.hpp"

namespace {

using namespace tovi_client;
using namespace tovi_client::zenoh_bridge;

// A refused snapshot is a valid outcome. Accepted pages are tested for size and for being
// readable, not compared with the snapshot.
void check_pages(const std::vector<std::uint8_t>& snapshot) {
  auto pages = encode_capability_pages(snapshot);
  if (!pages) return;
  // Returning here also keeps the dereference of summary at the end valid.
  if (!pages->summary) {
    if (!pages->node_type_pages.empty() || !pages->node_pages.empty()) std::abort();
    return;
  }
  for (auto& p : pages->node_type_pages) {
    if (p.size() > kPageBufferSize) std::abort();
    if (!zenoh_backend::read_node_type_page(p, 2)) std::abort();
  }
  for (auto& p : pages->node_pages) {
    if (p.size() > kPageBufferSize) std::abort();
    if (!zenoh_backend::read_node_list_page(p, 2)) std::abort();
  }
  if (!zenoh_backend::read_summary_page(*pages->summary)) std::abort();
}

// Built on the first call and then shared read-only by later inputs, so an input gets the same
// device whatever ran before it.
const BridgeAnswerContext& small_device() {
  static const BridgeAnswerContext ctx = [] {
    BridgeAnswerContext c;
    c.prefix = "tovi/S_1/";
    const std::string snap = R"({"serial_number":"S.1","resources":[{"path":"a/b","can_get":true},{"path":"s","can_sub":true}],"nodes":[{"path":"a"}]})";
    c.pages = encode_capability_pages(std::vector<std::uint8_t>(snap.begin(), snap.end())).value();
    // emplace copies r, so reusing it for the second record leaves the first unchanged.
    capability::ResourceRecord r;
    r.path = "a/b";
    r.access = 1;
    c.resources.emplace("a/b", r);
    r.path = "s";
    r.access = 4;
    c.resources.emplace("s", r);
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> rest(data + 1, data + size);
  if (data[0] % 2 == 0) {
    check_pages(rest);
    return 0;
  }
  const std::string selector(rest.begin(), rest.end());
  // For "a/b?x=1" the split gives "a/b" and "x=1"; later question marks stay in the parameters.
  // Without one, q is npos and substr takes the whole text as the key.
  const auto q = selector.find('?');
  const std::string key = selector.substr(0, q);
  const std::string params = q == std::string::npos ? std::string() : selector.substr(q + 1);
  const auto& ctx = small_device();
  // Only odd first bytes get here, so the next two bits are free to vary the call: 1 gives false
  // and 0 ms, 3 true and 0 ms, 5 false and 2000 ms.
  auto a = answer_bridge_query(ctx, key, params, data[0] & 2, std::chrono::milliseconds(data[0] & 4 ? 2000 : 0));
  if (a.kind == BridgeAnswer::Kind::Read && ctx.resources.find(a.path) == ctx.resources.end()) std::abort();
  if (a.kind == BridgeAnswer::Kind::Refuse && a.text.empty()) std::abort();
  return 0;
}
