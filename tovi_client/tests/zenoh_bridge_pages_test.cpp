// The bridge's capability pages: how a summary is cut into node-type and node pages, the limits
// that refuse a device, which page a query selects, and that every page reads back as encoded.
#include <gtest/gtest.h>

#include <string>

#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_bridge/pages.hpp"
#include "tovi_client/zenoh_bridge/query.hpp"

using namespace tovi_client;
using namespace tovi_client::zenoh_bridge;
using zenoh_backend::ZenohCapabilityEntry;
using zenoh_backend::ZenohCapabilityResponse;

namespace {

// Serializes a response as summary page bytes, the form in which the encoder takes its snapshot.
std::vector<std::uint8_t> bytes_of(const ZenohCapabilityResponse& r) {
  const std::string s = zenoh_backend::write_summary_page(r);
  return {s.begin(), s.end()};
}

// Every entry is readable; sub adds subscription on top.
ZenohCapabilityEntry entry(std::string path, std::uint16_t schema = 2, bool sub = false) {
  ZenohCapabilityEntry e;
  e.path = std::move(path);
  e.schema_id = schema;
  e.can_get = true;
  e.can_sub = sub;
  return e;
}

// Makes nodes n0 to n(n-1). The root is not among them: the encoder adds it, so n nodes here
// become n + 1 encoded entries.
ZenohCapabilityResponse with_nodes(std::size_t n) {
  ZenohCapabilityResponse r;
  for (std::size_t i = 0; i < n; ++i) r.nodes.push_back({"n" + std::to_string(i)});
  return r;
}

// Decodes each type page with 2, the same number the summary is expected to carry as its flag. A
// page that does not decode records a failure and is left out, so later indexes and counts shift.
std::vector<zenoh_backend::NodeTypePage> type_pages(const CapabilityPages& p) {
  std::vector<zenoh_backend::NodeTypePage> out;
  for (auto& b : p.node_type_pages) {
    auto page = zenoh_backend::read_node_type_page(b, 2);
    EXPECT_TRUE(page) << page.error();
    if (page) out.push_back(*page);
  }
  return out;
}

std::vector<zenoh_backend::NodeListPage> node_pages(const CapabilityPages& p) {
  std::vector<zenoh_backend::NodeListPage> out;
  for (auto& b : p.node_pages) {
    auto page = zenoh_backend::read_node_list_page(b, 2);
    EXPECT_TRUE(page) << page.error();
    if (page) out.push_back(*page);
  }
  return out;
}

}  // namespace

// Even with nothing to list there is one page of each sort, so a reader can always ask for index 0
// and learn the total.
TEST(ZenohBridgePages, EmptyCapabilityGivesOneEmptyTypePageAndTheRoot) {
  auto p = encode_capability_pages(bytes_of({}));
  ASSERT_TRUE(p) << p.error();
  auto types = type_pages(*p);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].total_count, 1);
  ASSERT_EQ(types[0].entries.size(), 1u);
  EXPECT_EQ(types[0].entries[0].type_id, 0);
  EXPECT_TRUE(types[0].entries[0].resources.empty());
  auto nodes = node_pages(*p);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].entries, (std::vector<capability::NodeEntry>{{"/", 0, 0}}));
}

TEST(ZenohBridgePages, ResourcesGoToTheirLongestPrefixNode) {
  ZenohCapabilityResponse r;
  // Leading slashes are dropped and repeats merged, leaving "arm" and "arm/hand" in the order
  // first seen. They get ids 1 and 2, as the root holds 0.
  r.nodes = {{"/arm"}, {"arm/hand"}, {"arm"}, {"//arm/hand"}};
  // Resource ids are positions in this list, counted from 1. A prefix matches whole segments only,
  // so "armrest/x" belongs to the root and not to "arm".
  r.resources = {entry("/arm/hand/joint", 7, true), entry("arm"), entry("armrest/x")};
  auto p = encode_capability_pages(bytes_of(r));
  ASSERT_TRUE(p) << p.error();
  auto nodes = node_pages(*p);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].entries, (std::vector<capability::NodeEntry>{{"/", 0, 0}, {"arm", 1, 1}, {"arm/hand", 2, 2}}));
  auto types = type_pages(*p);
  struct Want {
    std::uint8_t type;
    std::string path;
    std::uint16_t id;
    std::uint8_t access;
  };
  // Flattened in page order, which groups resources by type id. That is why id 3 comes first.
  std::vector<Want> got;
  for (auto& t : types)
    for (auto& e : t.entries)
      for (auto& res : e.resources) got.push_back({e.type_id, res.path, res.resource_id, res.access});
  ASSERT_EQ(got.size(), 3u);
  // Root first (armrest/x, id 3), then node arm ('' for id 2), then arm/hand ('joint', id 1).
  EXPECT_EQ(got[0].type, 0);
  EXPECT_EQ(got[0].path, "armrest/x");
  EXPECT_EQ(got[0].id, 3);
  EXPECT_EQ(got[1].type, 1);
  EXPECT_EQ(got[1].path, "");
  EXPECT_EQ(got[1].id, 2);
  EXPECT_EQ(got[2].type, 2);
  EXPECT_EQ(got[2].path, "joint");
  EXPECT_EQ(got[2].id, 1);
  // Read is 0x01 and subscribe is 0x04, so a resource with both has 0x05.
  EXPECT_EQ(got[2].access, 0x05);
  // Read back as a device's pages, the paths are the full ones again.
  std::vector<capability::NodeTypeEntry> t;
  // Entries from all type pages are gathered first, because a type's resources may be spread over
  // several pages. Each relative path is then joined to its node: "joint" under "arm/hand" becomes
  // "arm/hand/joint", and the empty path under "arm" becomes plain "arm", with no trailing slash.
  for (auto& page : types) t.insert(t.end(), page.entries.begin(), page.entries.end());
  auto cap = capability::dedup_capabilities(t, nodes[0].entries);
  std::vector<std::string> paths;
  for (auto& rec : cap.resource_list) paths.push_back(rec.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"armrest/x", "arm", "arm/hand/joint"}));
}

// Each limit is tried at its last accepted value and one past it. A type page holds up to 64
// resources, so 130 split into 64, 64 and 2. A node page holds 16 entries with the root counted,
// so 15 declared nodes fill one page and 16 need a second. Type ids stop at 255, which 255
// declared nodes just reach.
TEST(ZenohBridgePages, PageTable) {
  struct Case {
    const char* what;
    ZenohCapabilityResponse response;
    std::vector<std::size_t> resources_per_type_page;  // empty: not checked
    std::size_t node_page_count;
    std::string error;
  };
  ZenohCapabilityResponse many = with_nodes(1);
  // All of these fall under node n0. The root has no resources here and takes no entry ahead of
  // them, which is why the first entry of the first page already has 64.
  for (int i = 0; i < 130; ++i) many.resources.push_back(entry("n0/r" + std::to_string(i)));
  ZenohCapabilityResponse long_node;
  long_node.nodes = {{std::string(25, 'n')}};
  ZenohCapabilityResponse node_24;
  node_24.nodes = {{std::string(24, 'n')}};
  ZenohCapabilityResponse long_res;
  // With no nodes declared the resource belongs to the root, so its whole path counts against the
  // 32-byte limit.
  long_res.resources = {entry(std::string(33, 'r'))};
  ZenohCapabilityResponse res_32;
  res_32.resources = {entry(std::string(32, 'r'))};
  const std::vector<Case> cases = {
      {"130 resources", many, {64, 64, 2}, 1, ""},
      {"16 nodes", with_nodes(15), {0}, 1, ""},
      {"17 nodes", with_nodes(16), {0}, 2, ""},
      {"255 nodes after the root", with_nodes(255), {0}, 16, ""},
      {"256 nodes after the root", with_nodes(256), {}, 0, "Bridge capability node type ID 256 exceeds protocol maximum 255"},
      {"25-byte node path", long_node, {}, 0, kPathTooLong},
      {"24-byte node path", node_24, {0}, 1, ""},
      {"33-byte resource path", long_res, {}, 0, kPathTooLong},
      {"32-byte resource path", res_32, {1}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = encode_capability_pages(bytes_of(c.response));
    // A refused device yields an error and no pages at all, so the page columns of such a row go
    // unread.
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    auto types = type_pages(*p);
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < types.size(); ++k) {
      // Indexes run from 0 without gaps, and every page repeats the same total, so any one page
      // tells a reader how many to fetch.
      EXPECT_EQ(types[k].current_index, k);
      EXPECT_EQ(types[k].total_count, types.size());
      sizes.push_back(types[k].entries.at(0).resources.size());
    }
    EXPECT_EQ(sizes, c.resources_per_type_page);
    auto nodes = node_pages(*p);
    EXPECT_EQ(nodes.size(), c.node_page_count);
    std::size_t total = 0;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      EXPECT_EQ(nodes[j].current_index, j);
      EXPECT_EQ(nodes[j].total_count, nodes.size());
      EXPECT_LE(nodes[j].entries.size(), 16u);
      total += nodes[j].entries.size();
    }
    // No node is lost or doubled at a page boundary; the extra one is the root.
    EXPECT_EQ(total, c.response.nodes.size() + 1);
  }
}

// The summary names the pages' encoding and carries the device's metadata; the resources and
// nodes are in the pages alone.
TEST(ZenohBridgePages, SummaryListsNeitherResourcesNorNodes) {
  ZenohCapabilityResponse r = with_nodes(2);
  r.serial_number = "A.B";
  r.firmware_version = "2.1.0";
  r.resources = {entry("cfg/json")};
  r.resources[0].serde_format = "json";
  auto p = encode_capability_pages(bytes_of(r));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->summary);
  const std::string text(p->summary->begin(), p->summary->end());
  // Searching the raw text also catches an empty "resources" list, which the parsed checks below
  // could not tell from a missing key.
  EXPECT_EQ(text.find("resources"), std::string::npos) << text;
  EXPECT_EQ(text.find("nodes"), std::string::npos) << text;
  auto s = zenoh_backend::read_summary_page(*p->summary);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->flag, std::optional<std::uint8_t>(2));
  EXPECT_EQ(s->serial_number, "A.B");
  EXPECT_EQ(s->firmware_version, "2.1.0");
  EXPECT_TRUE(s->resources.empty());
  EXPECT_TRUE(s->nodes.empty());
  ASSERT_EQ(p->node_type_pages.size(), 1u);
}

// An index that does not parse, or is too large to, counts as 0, while one that parses but lies
// past the last page selects nothing. The summary ignores the index, and an index without a kind
// selects nothing.
TEST(ZenohBridgePages, SelectionTable) {
  ZenohCapabilityResponse r = with_nodes(1);
  auto p = encode_capability_pages(bytes_of(r));
  ASSERT_TRUE(p);
  // These spans borrow from p, which must stay unchanged while the table is in use.
  const auto snapshot = std::span<const std::uint8_t>(p->snapshot);
  const auto summary = std::span<const std::uint8_t>(*p->summary);
  const auto node0 = std::span<const std::uint8_t>(p->node_pages[0]);
  const auto type0 = std::span<const std::uint8_t>(p->node_type_pages[0]);
  struct Case {
    std::string params;
    std::optional<std::span<const std::uint8_t>> want;
  };
  const std::vector<Case> cases = {
      {"", snapshot},
      {"kind=summary", summary},
      {"kind=summary&index=7", summary},
      {"kind=nodes", node0},
      {"kind=nodes&index=x", node0},
      {"kind=nodes&index=", node0},
      {"kind=nodes&index=+0", node0},
      {"kind=nodes&index=99999999999999999999999", node0},
      {"kind=nodes&index=1", std::nullopt},
      {"kind=nodes&index=9", std::nullopt},
      {"kind=node_types&index=0", type0},
      {"index=0", std::nullopt},
      {"kind=other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = select_capability_page(*p, c.params);
    // Compared before the contents, so that c.want is dereferenced only when it holds a span.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(std::equal(got->begin(), got->end(), c.want->begin(), c.want->end()));
    }
  }
  // A snapshot that is not a summary is what every query gets.
  for (std::string bad : {"", "not json", "{\"device_id\": 70000}"}) {
    auto q = encode_capability_pages(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
    // Encoding still succeeds for bytes that cannot be read as a summary, valid JSON among them;
    // only the summary is absent. This differs from a readable summary that breaks a limit, which
    // is an error.
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->summary);
    auto got = select_capability_page(*q, "kind=nodes&index=0");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), bad);
  }
}

// The rows fix the order of the checks. A key outside the prefix is dropped without a reply.
// Capability queries are answered whatever their payload or wait. For resources, an unknown path
// is refused before a payload is considered, and a payload before readability: "s" with a payload
// gives kDirectOnly, without one kNotReadable.
TEST(ZenohBridgePages, AnswersFollowTheQuery) {
  BridgeAnswerContext ctx;
  ctx.prefix = "tovi/S/";
  ctx.pages = encode_capability_pages(bytes_of({})).value();
  capability::ResourceRecord readable, sub_only;
  readable.path = "a/b";
  readable.access = 0x01;
  sub_only.path = "s";
  sub_only.access = 0x04;
  // Keyed by the path after the prefix. Lookup is case-sensitive, so "A/b" is unknown.
  ctx.resources = {{"a/b", readable}, {"s", sub_only}};
  using K = BridgeAnswer::Kind;
  using namespace std::chrono_literals;
  struct Case {
    std::string key, params;
    bool payload;
    // How long the query has already waited. A read is still served at exactly 1000 ms and refused
    // as busy from 1001 ms.
    std::chrono::milliseconds waited;
    K kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"tovi/S/a/b", "", false, 0ms, K::Read, ""},
      {"tovi/S/a/b", "", false, 1000ms, K::Read, ""},
      {"tovi/S/a/b", "", false, 1001ms, K::Refuse, kBusy},
      {"tovi/S/a/b", "", true, 0ms, K::Refuse, kDirectOnly},
      {"tovi/S/A/b", "", false, 0ms, K::Refuse, kUnknownResource},
      {"tovi/S/s", "", false, 0ms, K::Refuse, kNotReadable},
      {"tovi/S/s", "", true, 0ms, K::Refuse, kDirectOnly},
      {"tovi/S/nope", "", true, 0ms, K::Refuse, kUnknownResource},
      {"tovi/S/a/*", "", false, 0ms, K::Refuse, kWildcardRefusal},
      {"tovi/T/a/b", "", false, 0ms, K::Drop, ""},
      {"tovi/S", "", false, 0ms, K::Drop, ""},
      {"tovi/S/@capability", "kind=bogus", false, 5000ms, K::Refuse, kUnsupportedCapability},
      {"tovi/S/@capability", "", true, 5000ms, K::Page, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "?" + c.params);
    auto a = answer_bridge_query(ctx, c.key, c.params, c.payload, c.waited);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.text, c.text);
    // The path handed on for reading has the prefix removed.
    if (c.kind == K::Read) {
      EXPECT_EQ(a.path, "a/b");
    }
  }
}
