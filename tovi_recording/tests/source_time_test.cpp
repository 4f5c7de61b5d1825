// Source times read from the JSON form of recorded messages.
#include <gtest/gtest.h>


#include "recording_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_recording/schema_dispatch.hpp"

namespace tlog = tovi_core::log;
using tovi_recording::schema_dispatch::source_timestamp_ns;

namespace {

using tovi_recording::test_support::CaptureSink;

std::optional<std::uint64_t> at(std::uint16_t id, std::string_view s) {
  return source_timestamp_ns(id, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string with_ts(std::string_view ts) {
  return R"({"header":{"seq":3,"timestamp_us":)" + std::string(ts) + R"(,"frame_id":"imu"},"x":1})";
}

}  // namespace

TEST(SourceTimestamp, EdgeTable) {
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Trace);
  const std::string err = "ERROR tovi_recording::schema_dispatch Serialized topic payload could not be inspected "
                          "for source timestamp schema_id=261 error=";
  struct Case {
    std::string payload;
    std::optional<std::uint64_t> ns;
    std::string log_prefix;  // empty: no record
  } cases[] = {
      {with_ts("2500"), 2500000, ""},
      {with_ts("18446744073709551"), 18446744073709551000ULL, ""},
      {with_ts("18446744073709552"), std::nullopt,
       "WARN tovi_recording::schema_dispatch Source timestamp overflows MCAP nanoseconds; using receive time "
       "schema_id=261 timestamp_us=18446744073709552"},
      {with_ts("18446744073709551615"), std::nullopt,
       "WARN tovi_recording::schema_dispatch Source timestamp overflows MCAP nanoseconds; using receive time "
       "schema_id=261 timestamp_us=18446744073709551615"},
      {with_ts("18446744073709551616"), std::nullopt, ""},
      {with_ts("0"), std::nullopt, ""},
      {with_ts("-5"), std::nullopt, ""},
      {with_ts("1.5"), std::nullopt, ""},
      {with_ts("1e3"), std::nullopt, ""},
      {with_ts("null"), std::nullopt, ""},
      {with_ts("\"2500\""), std::nullopt, ""},
      {with_ts("true"), std::nullopt, ""},
      {with_ts("{}"), std::nullopt, ""},
      {"[1,2,3]", std::nullopt, ""},
      {"42", std::nullopt, ""},
      {R"({"timestamp_us":2500,"level":1})", std::nullopt, ""},
      {R"({"header":[1]})", std::nullopt, ""},
      {R"({"header":{"seq":1}})", std::nullopt, ""},
      {with_ts("2500") + " \n\t", 2500000, ""},
      {with_ts("2500") + "x", std::nullopt, err},
      {with_ts("2500") + "{}", std::nullopt, err},
      {R"({"header":{"seq":3,"timestamp_us":2500,"frame_id":"imu"},"x":)", std::nullopt, err},
      {"", std::nullopt, err},
      {"{\"header\":{\"timestamp_us\":2500,\"frame_id\":\"\xff\"}}", std::nullopt, err},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(0x0105, c.payload), c.ns) << c.payload;
    auto lines = sink->take();
    if (c.log_prefix.empty()) {
      EXPECT_TRUE(lines.empty()) << c.payload;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.payload;
      EXPECT_EQ(lines[0].rfind(c.log_prefix, 0), 0u) << lines[0];
      if (c.log_prefix == err) {
        EXPECT_GT(lines[0].size(), err.size()) << "the reader error follows";
      }
    }
  }
  // The same failure of another type names that type.
  EXPECT_FALSE(at(0x014A, ""));
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("schema_id=330 error="), std::string::npos);
}

// The header's time is read without building the rest of the tree; the outcome is the strict
// parse's for every input: the same error (text and position), or the same member.
TEST(SourceTimestamp, MemberPathMatchesTheStrictParse) {
  namespace json = tovi_core::codec::json;
  std::vector<std::string> inputs = {
      with_ts("2500"),
      R"({"header":{"timestamp_us":1},"header":{"seq":1}})",          // a later header replaces it
      R"({"header":{"seq":1},"header":{"timestamp_us":7}})",
      R"({"header":{"timestamp_us":1,"timestamp_us":9}})",            // the last member counts
      R"({"header":[{"timestamp_us":1}],"x":{"header":{"timestamp_us":2}}})",
      R"({"header":"{\"timestamp_us\":1}"})",
      R"({"he\u0061der":{"timestamp_us":5}})",                       // escaped key
      R"([{"header":{"timestamp_us":1}}])",
      R"({"header":{"timestamp_us":{"a":[1,2,{"b":null}]}}})",
      "  {\"header\" : { \"timestamp_us\" : 12 } }  \n",
      std::string(200, '[') + std::string(200, ']'),
      "{\"header\":{\"timestamp_us\":1,\"f\":\"\xff\"}}",              // invalid UTF-8 after the time
      "{\"header\":{\"timestamp_us\":1}} x",
      "{\"header\":{\"timestamp_us\":1},}",
      "",
      "7",
  };
  {
    std::string deep = R"({"header":{"timestamp_us":)";
    for (int i = 0; i < 126; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 126; ++i) deep += "]";
    inputs.push_back(deep + "}}");
    inputs.push_back(R"({"header":{"timestamp_us":[)" + deep.substr(26) + "]}}");
  }
  // Every cut of a valid payload, and byte changes at every position.
  const std::string base = with_ts("18446744073709551");
  for (std::size_t i = 0; i <= base.size(); ++i) inputs.push_back(base.substr(0, i));
  std::uint32_t rng = 12345;
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (char c : {'{', '}', '[', ']', ',', ':', '"', '\\', '0', '-', 'e', ' ', '\x80'}) {
      std::string m = base;
      m[i] = c;
      inputs.push_back(m);
    }
    rng = rng * 1103515245u + 12345u;
    std::string m = base;
    m.insert(i, 1, static_cast<char>(rng >> 24));
    inputs.push_back(m);
  }
  for (const auto& in : inputs) {
    auto strict = json::parse(in);
    auto fast = json::parse_member_path(in, "header", "timestamp_us");
    ASSERT_EQ(strict.ok(), fast.ok()) << in;
    if (!strict.ok()) {
      EXPECT_EQ(fast.error(), strict.error()) << in;
      continue;
    }
    const json::Value* h = strict->type == json::Value::Type::Object ? strict->find("header") : nullptr;
    const json::Value* ts = h && h->type == json::Value::Type::Object ? h->find("timestamp_us") : nullptr;
    ASSERT_EQ(ts != nullptr, fast->has_value()) << in;
    if (ts) {
      EXPECT_EQ(json::to_string(*ts), json::to_string(**fast)) << in;
    }
  }
}
