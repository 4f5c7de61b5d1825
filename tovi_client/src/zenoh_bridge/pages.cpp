/*
 * Turns a capability snapshot into ready-made postcard pages and picks the one a query asks for.
 * Encoding happens once, at bridge startup: nodes are collected, each resource is given to its
 * closest node, and both lists are cut into numbered pages. Selection then only returns views into
 * the stored bytes, so the CapabilityPages must outlive the view. A snapshot that does not parse
 * is kept as raw bytes and becomes the answer to each selection.
 */
#include "tovi_client/zenoh_bridge/pages.hpp"

#include <fmt/format.h>

#include <array>

#include "tovi_client/message/wire.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/descriptor.hpp"

namespace tovi_client::zenoh_bridge {

namespace {

using tovi_core::make_err;

std::string limit_text(std::string_view what, std::size_t value, std::size_t max) {
  return fmt::format("Bridge capability {} {} exceeds protocol maximum {}", what, value, max);
}

std::string_view strip_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

// A node's index in the vector equals its id, and index 0 is the root.
struct PageNode {
  std::string path;
  std::uint16_t id = 0;  // node id and type id alike
  std::vector<message::WireResourceInfo> resources;
};

template <class Body>
tovi_core::Result<std::vector<std::uint8_t>, std::string> encode_page(const Body& body) {
  // The buffer size is the limit for a page: a body that does not fit comes back as an encoding
  // error, and only the bytes written are copied out.
  std::array<std::uint8_t, kPageBufferSize> buf{};
  auto n = tovi_core::codec::to_postcard_into(body, std::span<std::uint8_t>(buf));
  if (!n) return make_err(fmt::format("Bridge capability page encoding: {}", tovi_core::codec::to_string(n.error())));
  return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

// The non-root node whose path is the longest prefix of `path` at a '/' boundary; 0 (root) otherwise.
std::size_t owner_of(const std::vector<PageNode>& nodes, std::string_view path) {
  // Index 0 doubles as "none found yet", which is why the scan starts at 1. With nodes "a" and
  // "a/b", the path "a/b/c" first matches "a" and then the longer "a/b". The path "ab/c" matches
  // neither, since the character after "a" is not a slash.
  std::size_t best = 0, best_len = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const std::string& p = nodes[i].path;
    if (p.size() <= best_len && best != 0) continue;
    if (path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/')) {
      if (best == 0 || p.size() > best_len) {
        best = i;
        best_len = p.size();
      }
    }
  }
  return best;
}

}  // namespace

tovi_core::Result<CapabilityPages, std::string> encode_capability_pages(std::span<const std::uint8_t> snapshot) {
  CapabilityPages out;
  out.snapshot.assign(snapshot.begin(), snapshot.end());
  auto parsed = zenoh_backend::read_summary_page(snapshot);
  // Not an error: the missing summary is what tells select_capability_page to serve the raw
  // snapshot.
  if (!parsed) return out;
  zenoh_backend::ZenohCapabilityResponse response = std::move(parsed).value();
  if (response.resources.size() > kMaxBridgeResources)
    return make_err(limit_text("resource ID", response.resources.size(), kMaxBridgeResources));

  std::vector<PageNode> nodes;
  nodes.push_back(PageNode{"/", 0, {}});
  for (auto& n : response.nodes) {
    const std::string_view p = strip_slashes(n.path);
    // A path made only of slashes is the root, which is already in the list.
    if (p.empty()) continue;
    bool seen = false;
    // Compared after stripping, so "/a" and "a" are one node and the first one stays.
    for (auto& have : nodes) seen = seen || have.path == p;
    if (seen) continue;
    // The next id equals the current size, so this check keeps that id within the maximum before
    // it is assigned.
    if (nodes.size() > kMaxBridgeNodeTypeId) return make_err(limit_text("node type ID", nodes.size(), kMaxBridgeNodeTypeId));
    nodes.push_back(PageNode{std::string(p), static_cast<std::uint16_t>(nodes.size()), {}});
  }
  response.nodes.clear();

  // The pages carry the capability; the summary names their encoding and lists none of it.
  std::vector<zenoh_backend::ZenohCapabilityEntry> resources = std::move(response.resources);
  response.resources.clear();
  response.flag = 2;
  out.summary.emplace();
  const std::string summary = zenoh_backend::write_summary_page(response);
  out.summary->assign(summary.begin(), summary.end());

  for (std::size_t i = 0; i < resources.size(); ++i) {
    const auto& e = resources[i];
    const std::string_view path = strip_slashes(e.path);
    const std::size_t owner = owner_of(nodes, path);
    std::string_view page_path = path;
    if (owner != 0) {
      const std::string& np = nodes[owner].path;
      // The page holds the path relative to its node: "a/b/c" under "a/b" becomes "c", and a
      // resource at the node's own path becomes empty. Root resources keep their full path.
      page_path = path.size() == np.size() ? std::string_view() : path.substr(np.size() + 1);
    }
    message::WireResourceInfo r;
    // Ids start at 1 and follow the snapshot's order, not the grouping by node.
    r.resource_id = static_cast<std::uint16_t>(i + 1);
    r.path = std::string(page_path);
    r.access = tovi_core::descriptor::access_bits(e.can_get, e.can_set, e.can_sub, e.can_pub, e.can_exec);
    r.schema_id = e.schema_id;
    r.default_priority = 2;
    r.internal = e.internal;
    nodes[owner].resources.push_back(std::move(r));
  }

  // A node with more resources than fit one page gives several items with the same type id; a node
  // without resources gives none.
  std::vector<message::WireNodeTypeInfo> items;
  for (auto& n : nodes)
    for (std::size_t off = 0; off < n.resources.size(); off += kResourcesPerNodeTypePage) {
      const std::size_t end = std::min(n.resources.size(), off + kResourcesPerNodeTypePage);
      message::WireNodeTypeInfo item;
      item.type_id = static_cast<std::uint8_t>(n.id);
      item.resources.assign(n.resources.begin() + static_cast<std::ptrdiff_t>(off),
                            n.resources.begin() + static_cast<std::ptrdiff_t>(end));
      items.push_back(std::move(item));
    }
  // A device without resources still gets one empty page, so index 0 can be answered.
  if (items.empty()) items.push_back(message::WireNodeTypeInfo{});
  // Checked before the counts are narrowed to the 8-bit fields of the page body.
  if (items.size() > kMaxNodeTypePages) return make_err(limit_text("node type page count", items.size(), kMaxNodeTypePages));

  for (std::size_t k = 0; k < items.size(); ++k) {
    for (auto& r : items[k].resources)
      if (r.path.size() > message::kMaxResourcePathLen) return make_err(std::string(kPathTooLong));
    message::NodeTypeRespBody body;
    body.total_count = static_cast<std::uint8_t>(items.size());
    body.current_index = static_cast<std::uint8_t>(k);
    body.node_types.push_back(std::move(items[k]));
    auto page = encode_page(body);
    if (!page) return make_err(page.error());
    out.node_type_pages.push_back(std::move(page).value());
  }

  // Rounds up, so a partly filled last page counts. The root makes the list non-empty, hence there
  // is at least one page.
  const std::size_t page_count = (nodes.size() + message::kMaxNodesPerPage - 1) / message::kMaxNodesPerPage;
  for (std::size_t j = 0; j < page_count; ++j) {
    message::NodeListRespBody body;
    body.total_count = static_cast<std::uint8_t>(page_count);
    body.current_index = static_cast<std::uint8_t>(j);
    for (std::size_t i = j * message::kMaxNodesPerPage; i < std::min(nodes.size(), (j + 1) * message::kMaxNodesPerPage);
         ++i) {
      if (nodes[i].path.size() > message::kMaxNodePathLen) return make_err(std::string(kPathTooLong));
      body.nodes.push_back(message::WireNodeInfo{nodes[i].id, static_cast<std::uint8_t>(nodes[i].id), nodes[i].path});
    }
    auto page = encode_page(body);
    if (!page) return make_err(page.error());
    out.node_pages.push_back(std::move(page).value());
  }
  return out;
}

namespace {
// An unsigned decimal with an optional '+'; anything else (or an overflow) reads as 0.
std::uint64_t page_index(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + d would still fit, so the value cannot wrap round
    // to a valid index.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

std::optional<std::span<const std::uint8_t>> select_capability_page(const CapabilityPages& pages,
                                                                    std::string_view parameters) {
  // A query without parameters gets the whole snapshot, and so does each query when no summary
  // exists.
  if (parameters.empty() || !pages.summary) return std::span<const std::uint8_t>(pages.snapshot);
  const auto kind = zenoh_backend::selector_parameter(parameters, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "summary") return std::span<const std::uint8_t>(*pages.summary);
  // A missing or malformed index reads as 0 and therefore selects the first page.
  const std::uint64_t index = page_index(zenoh_backend::selector_parameter(parameters, "index"));
  const std::vector<std::vector<std::uint8_t>>* list = nullptr;
  if (*kind == "node_types") list = &pages.node_type_pages;
  else if (*kind == "nodes") list = &pages.node_pages;
  // An unknown kind or an index past the last page gives no page; the caller decides what to
  // answer.
  if (!list || index >= list->size()) return std::nullopt;
  return std::span<const std::uint8_t>((*list)[index]);
}

}  // namespace tovi_client::zenoh_bridge
