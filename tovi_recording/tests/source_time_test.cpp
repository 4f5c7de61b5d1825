// Source times read from the JSON form of recorded messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>

#include "recording_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/subscribable.hpp"
#include "tovi_recording/schema_dispatch.hpp"

namespace tlog = tovi_core::log;
using tovi_recording::schema_dispatch::source_timestamp_ns;

namespace {

using tovi_recording::test_support::CaptureSink;

// The text is viewed in place as bytes, not copied, so embedded zero bytes and invalid UTF-8 reach
// the reader unchanged and an empty string becomes an empty span.
std::optional<std::uint64_t> at(std::uint16_t id, std::string_view s) {
  return source_timestamp_ns(id, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The argument is spliced in raw: "2500" gives a JSON number, "\"2500\"" a string, "{}" an object.
// More members follow the time, so a reader that stopped at the time would miss damage behind it.
std::string with_ts(std::string_view ts) {
  return R"({"header":{"seq":3,"timestamp_us":)" + std::string(ts) + R"(,"frame_id":"imu"},"x":1})";
}

}  // namespace

TEST(SourceTimestamp, EdgeTable) {
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Trace);
  // Schema 0x0105 appears in decimal, 261. The constant ends at "error=" because the reader's own
  // text comes after it, so the cases match it as a prefix.
  const std::string err = "ERROR tovi_recording::schema_dispatch Serialized topic payload could not be inspected "
                          "for source timestamp schema_id=261 error=";
  struct Case {
    std::string payload;
    // The upper bound comes from the factor 1000: 18446744073709551 us gives 18446744073709551000
    // ns, which still fits under 2^64 - 1 = 18446744073709551615, while one microsecond more does
    // not. 18446744073709551616 is already 2^64, so it is no 64-bit number of microseconds at all
    // and gets no overflow record.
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
    // Taking empties the sink, so each case is judged only by the records of its own call.
    auto lines = sink->take();
    if (c.log_prefix.empty()) {
      // Well-formed JSON without a usable time is refused silently; only an overflow or a text
      // that fails to parse leaves a record.
      EXPECT_TRUE(lines.empty()) << c.payload;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.payload;
      // rfind with start position 0 can match only at the beginning, which makes this a
      // starts-with test.
      EXPECT_EQ(lines[0].rfind(c.log_prefix, 0), 0u) << lines[0];
      if (c.log_prefix == err) {
        EXPECT_GT(lines[0].size(), err.size()) << "the reader error follows";
      }
    }
  }
  // The same failure of another type names that type.
  EXPECT_FALSE(at(0x014A, ""));
  // 0x014A is 330 in decimal. The loop's last take left the sink empty, so the single line here
  // belongs to this call.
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
    // The two objects plus 126 arrays nest 128 deep. The second input wraps the same arrays in one
    // more, for 129. The test fixes no depth limit of its own, it only wants both readers to agree
    // on each side.
    std::string deep = R"({"header":{"timestamp_us":)";
    for (int i = 0; i < 126; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 126; ++i) deep += "]";
    inputs.push_back(deep + "}}");
    // The opening text up to and including the colon after "timestamp_us" is 26 characters long,
    // so substr(26) keeps just the arrays and their 1. A change to that opening text must change
    // this number too.
    inputs.push_back(R"({"header":{"timestamp_us":[)" + deep.substr(26) + "]}}");
  }
  // Every cut of a valid payload, and byte changes at every position.
  const std::string base = with_ts("18446744073709551");
  // The bound is inclusive: i = 0 adds the empty text and i = base.size() the whole, valid one.
  for (std::size_t i = 0; i <= base.size(); ++i) inputs.push_back(base.substr(0, i));
  // A fixed seed gives the same inserted bytes on each run, so a failing input can be reproduced.
  std::uint32_t rng = 12345;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // These are JSON's structural characters, pieces of numbers and escapes, a space, and 0x80, a
    // UTF-8 continuation byte that is invalid on its own.
    for (char c : {'{', '}', '[', ']', ',', ':', '"', '\\', '0', '-', 'e', ' ', '\x80'}) {
      std::string m = base;
      m[i] = c;
      inputs.push_back(m);
    }
    // Unsigned arithmetic wraps modulo 2^32 by definition. The inserted byte is the top one, as
    // the low bits of such a generator repeat after short periods.
    rng = rng * 1103515245u + 12345u;
    std::string m = base;
    m.insert(i, 1, static_cast<char>(rng >> 24));
    inputs.push_back(m);
  }
  for (const auto& in : inputs) {
    auto strict = json::parse(in);
    auto fast = json::parse_member_path(in, "header", "timestamp_us");
    // This must stop the test on a mismatch, because the code below dereferences both results once
    // strict has parsed.
    ASSERT_EQ(strict.ok(), fast.ok()) << in;
    if (!strict.ok()) {
      EXPECT_EQ(fast.error(), strict.error()) << in;
      continue;
    }
    // Lookups go only into objects, so a top-level array or a "header" that is a string or array
    // counts as having no time, and the fast path must then return an empty optional.
    const json::Value* h = strict->type == json::Value::Type::Object ? strict->find("header") : nullptr;
    const json::Value* ts = h && h->type == json::Value::Type::Object ? h->find("timestamp_us") : nullptr;
    ASSERT_EQ(ts != nullptr, fast->has_value()) << in;
    if (ts) {
      // The first star unwraps the parse result, the second the optional member. Comparing the
      // written text covers nested values as well as numbers.
      EXPECT_EQ(json::to_string(*ts), json::to_string(**fast)) << in;
    }
  }
}

namespace {

namespace codec = tovi_core::codec;
using tovi_recording::schema_dispatch::message_source_time_ns;
using tovi_recording::schema_dispatch::SourceType;
using tovi_recording::schema_dispatch::TimeField;

struct Reading {
  std::optional<std::uint64_t> ns;
  std::vector<std::string> lines;
  // Equality covers the log lines too, so two readings with the same time but different records
  // count as a mismatch.
  bool operator==(const Reading&) const = default;
};

// Both readings of one value's text, each with the records it logged, and whether the writer
// called the text well formed.
struct Both {
  Reading from_value, from_text;
  bool well_formed = false;
  std::string text;
};

// The value is written to text first, as both readings need it; the bytes view b.text, which must
// stay unchanged until the second reading is done. The sink is emptied beforehand and after each
// reading, so records land with the reading that caused them.
Both read_both(const SourceType& t, const void* value, CaptureSink& sink) {
  Both b;
  b.well_formed = codec::json::write_compact_checked(*t.desc, value, b.text);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(b.text.data()), b.text.size());
  (void)sink.take();
  b.from_value.ns = message_source_time_ns(t, value, bytes, b.well_formed);
  b.from_value.lines = sink.take();
  b.from_text.ns = source_timestamp_ns(t.schema_id, bytes);
  b.from_text.lines = sink.take();
  return b;
}

// Stores the time through the field's offset and width, without knowing the C++ type. Kinds not
// listed are written as 8 bytes, so a narrower time field would need a case of its own or its
// neighbours would be overwritten.
void set_time(const SourceType& t, void* value, std::uint64_t us) {
  auto* at = static_cast<std::uint8_t*>(value) + t.time.offset;
  switch (t.time.kind) {
    case codec::Kind::U8: *at = static_cast<std::uint8_t>(us); break;
    case codec::Kind::U16: { auto v = static_cast<std::uint16_t>(us); std::memcpy(at, &v, 2); break; }
    case codec::Kind::U32: { auto v = static_cast<std::uint32_t>(us); std::memcpy(at, &v, 4); break; }
    default: std::memcpy(at, &us, 8); break;
  }
}

}  // namespace

// For every recordable type, the time read from a value is the strict parse's of its text.
TEST(SourceTimestamp, ReadFromTheValueMatchesTheStrictParseForEveryType) {
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Trace);
  // Counts the types seen per shape, so that the checks at the end can tell if a shape's branch
  // never ran.
  std::map<TimeField::Shape, int> shapes;
  auto check = [&](const SourceType& t, std::string_view name) {
    ++shapes[t.time.shape];
    // The type is known only through its descriptor, so storage and lifetime are handled by hand:
    // allocate with its size and alignment, construct, destroy, then free with the same alignment.
    void* value = ::operator new(t.size, std::align_val_t{t.align});
    t.ops->construct(value);
    // 0 stands for no time and must read as nullopt; 200 fits even a U8 field and must read as
    // 200000 ns.
    for (std::uint64_t us : {std::uint64_t{0}, std::uint64_t{200}}) {
      if (t.time.shape == TimeField::Shape::At) set_time(t, value, us);
      const Both b = read_both(t, value, *sink);
      EXPECT_TRUE(b.well_formed) << name;  // default values: plain text
      EXPECT_EQ(b.from_value, b.from_text) << name << " " << b.text;
      if (t.time.shape == TimeField::Shape::At) {
        EXPECT_EQ(b.from_text.ns, us ? std::optional<std::uint64_t>(us * 1000) : std::nullopt) << name << " " << b.text;
      } else if (t.time.shape == TimeField::Shape::Absent) {
        EXPECT_FALSE(b.from_text.ns) << name << " " << b.text;
      }
    }
    t.ops->destroy(value);
    ::operator delete(value, std::align_val_t{t.align});
  };
// Expands to one check call per subscribable type; the name serves only to label failures.
#define TOVI_CHECK_TIME(id, Name, Type) check(tovi_recording::schema_dispatch::source_type_of<Type>(), #Name);
  TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_CHECK_TIME)
#undef TOVI_CHECK_TIME
  EXPECT_GT(shapes[TimeField::Shape::At], 0);
  EXPECT_GT(shapes[TimeField::Shape::Absent], 0);
}

// Values whose text the strict parse refuses, or whose time it refuses, read the same from the
// value: the writer tells them apart, and the records are the same.
TEST(SourceTimestamp, ReadFromTheValueMatchesTheStrictParseOnItsEdges) {
  using ImuData = tovi_core::schemas::generated::imu_data::ImuData;
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Trace);
  const auto& t = tovi_recording::schema_dispatch::source_type_of<ImuData>();
  ASSERT_EQ(t.time.shape, TimeField::Shape::At);
  // Each case gives the fields to set, then the expected time, the writer's verdict and the number
  // of log records. A NaN or infinity elsewhere in the value must not cost it its time, whereas a
  // bad frame_id does, though the time itself is fine.
  struct Case {
    std::uint64_t us;
    std::string frame_id;
    double x;
    std::optional<std::uint64_t> ns;
    bool well_formed;
    std::size_t records;
  } cases[] = {
      {2500, "imu", 0.5, 2500000, true, 0},
      {0, "imu", 0.5, std::nullopt, true, 0},
      {18446744073709551ULL, "", 0.5, 18446744073709551000ULL, true, 0},
      {18446744073709552ULL, "", 0.5, std::nullopt, true, 1},  // WARN: past 64 bits in ns
      {~0ULL, "", 0.5, std::nullopt, true, 1},
      {2500, "caf\xc3\xa9", 0.5, 2500000, true, 0},
      {2500, "\x01\"\\\n", 0.5, 2500000, true, 0},             // escaped
      {2500, "imu", std::nan(""), 2500000, true, 0},           // null
      {2500, "imu", -std::numeric_limits<double>::infinity(), 2500000, true, 0},
      {2500, "\xff", 0.5, std::nullopt, false, 1},              // ERROR: not UTF-8
      {2500, "ab\xc3", 0.5, std::nullopt, false, 1},
      {2500, "\xed\xa0\x80", 0.5, std::nullopt, false, 1},      // a surrogate
  };
  for (const auto& c : cases) {
    ImuData v{};
    v.header.timestamp_us = c.us;
    v.header.frame_id = c.frame_id;
    v.orientation.x = c.x;
    const Both b = read_both(t, &v, *sink);
    EXPECT_EQ(b.well_formed, c.well_formed) << b.text;
    // Ties the writer's verdict to the strict parser: a text it calls well formed must parse, and
    // one it rejects must not.
    EXPECT_EQ(b.well_formed, codec::json::parse(b.text).ok()) << b.text;
    EXPECT_EQ(b.from_value, b.from_text) << b.text;
    EXPECT_EQ(b.from_value.ns, c.ns) << b.text;
    EXPECT_EQ(b.from_value.lines.size(), c.records) << b.text;
  }
}
