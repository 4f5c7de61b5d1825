// Capability summary pages, node pages in both encodings, and the capability built from them.
#include <gtest/gtest.h>

#include "tovi_client/message/wire.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sim/log_capture.hpp"

namespace zb = tovi_client::zenoh_backend;
using tovi_core::encoding::PayloadEncoding;

namespace {
std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(ZenohCapabilityPages, EmptyObjectReadsAsDefaultsAndWritesThreeKeys) {
  auto p = zb::read_summary_page(b("{}"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->device_id, 0);
  EXPECT_FALSE(p->uptime_s);
  EXPECT_FALSE(p->flag);
  EXPECT_TRUE(p->resources.empty());
  EXPECT_EQ(zb::write_summary_page(*p), R"({"device_id":0,"firmware_version":"","serial_number":""})");
}

TEST(ZenohCapabilityPages, MergeTakesMetadataFromTheFirstPageCarryingAny) {
  auto m = zb::merge_capability_pages({b(R"({"resources":[{"path":"a"}]})"),
                                       b(R"({"serial_number":"SN9","device_id":7,"resources":[{"path":"b"}]})")});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->serial_number, "SN9");
  EXPECT_EQ(m->device_id, 7);
  ASSERT_EQ(m->resources.size(), 2u);
  EXPECT_EQ(m->resources[0].path, "a");
  EXPECT_EQ(m->resources[1].path, "b");
  // Without any metadata the first page's device id stands.
  auto n = zb::merge_capability_pages({b(R"({"device_id":3})"), b(R"({"device_id":4})")});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->device_id, 3);
}

TEST(ZenohCapabilityPages, MergeFailuresCarryTheirTexts) {
  auto none = zb::merge_capability_pages({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Protocol error: Zenoh capability response had no pages");
  const char* bad[] = {
      "not json", R"({"resources":[{"schema_id":1}]})", R"({"device_id":70000})", R"({"device_id":1} x)",
      R"({"device_id":1,"device_id":2})", R"({"resources":[{"path":"a","serde_format":"json","encoding":"json"}]})",
      R"({"resources":[7]})", R"({"flag":-1})",
  };
  for (const char* page : bad) {
    auto r = zb::merge_capability_pages({b(R"({"serial_number":"ok"})"), b(page)});
    ASSERT_FALSE(r) << page;
    EXPECT_EQ(r.error().text().rfind("Failed to parse capability page: ", 0), 0u) << r.error().text();
  }
  auto missing = zb::read_summary_page(b(R"({"resources":[{"schema_id":1}]})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `path`"), std::string::npos) << missing.error();
  auto wrong = zb::read_summary_page(b(R"({"resources":[7]})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct ZenohCapabilityEntry"), std::string::npos) << wrong.error();
  auto shortarr = zb::read_summary_page(b(R"({"nodes":[[]]})"));
  ASSERT_FALSE(shortarr);
  EXPECT_NE(shortarr.error().find("struct ZenohNodeEntry with 1 element"), std::string::npos) << shortarr.error();
}

TEST(ZenohCapabilityPages, EntriesReadInBothFormsWithAliasAndAnyJsonSchema) {
  auto p = zb::read_summary_page(b(R"({"resources":[["x"],{"path":"y","encoding":"JSON","json_schema":{"type":"object","b":[1,2]}},
      ["z",17,true,false,true,false,false,true,"le_bytes",null]]})"));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->resources.size(), 3u);
  EXPECT_EQ(p->resources[0].path, "x");
  EXPECT_EQ(p->resources[0].serde_format, "");
  EXPECT_FALSE(p->resources[0].json_schema);
  EXPECT_EQ(p->resources[1].serde_format, "JSON");
  EXPECT_EQ(p->resources[1].json_schema, std::optional<std::string>(R"({"b":[1,2],"type":"object"})"));
  EXPECT_EQ(p->resources[2].schema_id, 17);
  EXPECT_TRUE(p->resources[2].can_get && p->resources[2].can_sub && p->resources[2].internal);
  EXPECT_FALSE(p->resources[2].json_schema);
  EXPECT_EQ(zb::capability_data_format(p->resources[1].serde_format), PayloadEncoding::Json);
}

// Each way a page can carry a schema keeps it, also where the rest of the page gives no hint of
// one (the object form only, other members null, spacing, an escaped key).
TEST(ZenohCapabilityPages, JsonSchemaIsKeptInEveryFormOfPage) {
  struct Case {
    const char* page;
    std::vector<std::optional<std::string>> schemas;
  };
  const std::vector<Case> cases = {
      {R"({"resources":[{"path":"a","json_schema":null},{"path":"b","json_schema":{"t":1}}]})", {std::nullopt, R"({"t":1})"}},
      {R"({"resources":[{"path":"a","json_schema" :  [1,2]}]})", {"[1,2]"}},
      {R"({"resources":[{"path":"a","json_schema":true}]})", {"true"}},
      {R"({"resources":[["z",17,true,false,true,false,false,true,"le_bytes",{"t":2}]]})", {R"({"t":2})"}},
      {R"({"resources":[{"path":"json_schema","json_schema":null},{"path":"b"}]})", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto p = zb::read_summary_page(b(c.page));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->resources.size(), c.schemas.size());
    for (std::size_t i = 0; i < c.schemas.size(); ++i) EXPECT_EQ(p->resources[i].json_schema, c.schemas[i]) << i;
  }
}

TEST(ZenohCapabilityPages, FormatsAndTheJointCommandRule) {
  tovi_sim::LogCapture logs;
  EXPECT_EQ(zb::capability_data_format("json"), PayloadEncoding::Json);
  EXPECT_EQ(zb::capability_data_format("LE_BYTES"), PayloadEncoding::LeBytes);
  EXPECT_EQ(zb::capability_data_format(""), PayloadEncoding::Postcard);
  EXPECT_EQ(zb::capability_data_format("Cbor"), PayloadEncoding::Postcard);
  EXPECT_TRUE(logs.contains("Unknown data format 'cbor', defaulting to Postcard"));
  EXPECT_EQ(zb::resource_format_for_path("joint_command", 17, "json"), std::make_pair(std::uint16_t{0x013a}, PayloadEncoding::LeBytes));
  EXPECT_EQ(zb::resource_format_for_path("joint_command", 18, "json"), std::make_pair(std::uint16_t{18}, PayloadEncoding::Json));
  EXPECT_EQ(zb::resource_format_for_path("x/joint_command", 17, ""), std::make_pair(std::uint16_t{17}, PayloadEncoding::Postcard));
}

TEST(ZenohCapabilityPages, SummaryCapabilityNumbersNodesAndResources) {
  auto p = zb::read_summary_page(b(R"({"nodes":[{"path":"/hand"},{"path":"glove"}],
      "resources":[{"path":"hand/joint_state","can_get":true,"can_sub":true},{"path":"x","can_set":true,"can_exec":true},
                   {"path":"/joint_command","schema_id":17,"serde_format":"json"}]})"));
  ASSERT_TRUE(p) << p.error();
  auto cap = zb::capability_from_summary(p->resources, p->nodes);
  ASSERT_EQ(cap.resource_list.size(), 3u);
  EXPECT_EQ(cap.nodes.at(1).path, "hand");
  EXPECT_EQ(cap.nodes.at(2).path, "glove");
  const auto& r0 = cap.resource_list[0];
  EXPECT_EQ(r0.resource_id, 1);
  EXPECT_EQ(r0.node_id, 1);
  EXPECT_EQ(r0.access, 0x05);
  EXPECT_EQ(r0.default_priority, 2);
  EXPECT_EQ(cap.resource_list[1].node_id, 0);
  EXPECT_EQ(cap.resource_list[1].access, 0x12);
  EXPECT_EQ(cap.resource_list[2].path, "joint_command");
  EXPECT_EQ(cap.resource_list[2].schema_id, 0x013a);
  EXPECT_EQ(cap.resource_list[2].format, PayloadEncoding::LeBytes);
  EXPECT_EQ(cap.path_index.at("x"), 2);
}

TEST(ZenohCapabilityPages, JsonNodePagesConvertPriorityAndCounters) {
  auto t = zb::read_node_type_page(
      b(R"({"current_index":1,"total_count":3,"node_types":[{"type_id":4,"resources":[{"resource_id":9,"path":"s"},
         {"resource_id":10,"path":"t","default_priority":9,"access":3}]}]})"),
      1);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->current_index, 1);
  EXPECT_EQ(t->total_count, 3);
  ASSERT_EQ(t->entries.size(), 1u);
  EXPECT_EQ(t->entries[0].resources[0].default_priority, 2);
  EXPECT_EQ(t->entries[0].resources[1].default_priority, 2);
  EXPECT_EQ(t->entries[0].resources[1].access, 3);
  auto n = zb::read_node_list_page(b(R"({"nodes":[[5,4,"left"]]})"), 1);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->entries[0], (tovi_client::capability::NodeEntry{"left", 5, 4}));
  auto missing = zb::read_node_list_page(b(R"({"nodes":[[5,4]]})"), 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("struct ZenohNodeInfo with 3 elements"), std::string::npos) << missing.error();
  EXPECT_FALSE(zb::read_node_type_page(b("{}"), 3));
}

TEST(ZenohCapabilityPages, PostcardNodePagesSwapTheirCountersIntoTheCommonForm) {
  namespace msg = tovi_client::message;
  msg::NodeTypeRespBody body;
  body.request_id = 77;
  body.total_count = 2;
  body.current_index = 1;
  body.node_types.push_back({3, {{11, "state", 5, 0x200, 4, true}}});
  std::vector<std::uint8_t> bytes;
  tovi_core::codec::postcard::encode(msg::tovi_type_desc(&body), &body, bytes);
  auto t = zb::read_node_type_page(bytes, 2);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->current_index, 1);
  EXPECT_EQ(t->total_count, 2);
  EXPECT_EQ(t->entries[0].resources[0], (tovi_client::capability::ResourceEntry{"state", 11, 0x200, true, 4, 5}));
  // Every truncation of the page is refused, never read past its end.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(zb::read_node_type_page(cut, 2)) << n;
  }
  // A hostile element count costs nothing.
  EXPECT_FALSE(zb::read_node_list_page(std::vector<std::uint8_t>{0, 1, 0, 0xff, 0xff, 0xff, 0xff, 0x0f}, 2));
}

TEST(ZenohCapabilityPages, PagingStopsAtTheCountAndAt255) {
  EXPECT_EQ(zb::next_page_index(0, 0), std::nullopt);
  EXPECT_EQ(zb::next_page_index(0, 3), 1);
  EXPECT_EQ(zb::next_page_index(2, 3), std::nullopt);
  EXPECT_EQ(zb::next_page_index(255, 255), std::nullopt);
  EXPECT_EQ(zb::next_page_index(254, 255), std::nullopt);
  EXPECT_EQ(zb::next_page_index(253, 255), 254);
}

// Each record is written with its own data format, and the page reads back to the same capability.
TEST(ZenohCapabilityPages, SummaryJsonWritesEachRecordsOwnFormat) {
  tovi_client::capability::ResourceRecord a, c, d;
  a.path = "imu";
  a.access = 0x1f;
  a.schema_id = 5;
  a.format = PayloadEncoding::Json;
  c.path = "joint_command";
  c.schema_id = 0x013a;
  c.format = PayloadEncoding::LeBytes;
  d.path = "x";
  const auto bytes = zb::capability_summary_json({a, c, d}, {"hand"}, "2.1.0", "A.B", 0x1A2B);
  auto m = zb::merge_capability_pages({bytes});
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->serial_number, "A.B");
  EXPECT_EQ(m->firmware_version, "2.1.0");
  EXPECT_EQ(m->device_id, 0x1A2B);
  EXPECT_FALSE(m->flag);
  EXPECT_FALSE(m->uptime_s);
  ASSERT_EQ(m->resources.size(), 3u);
  EXPECT_EQ(m->resources[0].serde_format, "json");
  EXPECT_EQ(m->resources[1].serde_format, "le_bytes");
  EXPECT_EQ(m->resources[2].serde_format, "postcard");
  EXPECT_TRUE(m->resources[0].can_exec);
  auto cap = zb::capability_from_summary(m->resources, m->nodes);
  EXPECT_EQ(cap.resource_list[0].format, PayloadEncoding::Json);
  EXPECT_EQ(cap.resource_list[2].format, PayloadEncoding::Postcard);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(R"("json_schema":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("encoding"), std::string::npos) << text;
}
