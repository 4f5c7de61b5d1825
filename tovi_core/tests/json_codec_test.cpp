// The JSON walker: exact output texts, the accepted input shapes and the error texts.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"
#include "tovi_core/schemas/generated/device_log.hpp"
#include "tovi_core/schemas/generated/hw_version.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/generated/joint_command_frame.hpp"
#include "tovi_core/schemas/generated/mit_param.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/temp_home.hpp"

// Field tables take member offsets of records holding std::map, which GCC supports.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

using namespace tovi_core::codec;
using tovi_core::schemas::generated::device_log::DeviceLog;
using tovi_core::schemas::generated::hw_version::HwVersion;
using tovi_core::schemas::generated::imu_data::ImuData;
using tovi_core::schemas::generated::joint_command_frame::JointCommandFrame;
using tovi_core::schemas::generated::mit_param::MitParam;
using tovi_core::schemas::generated::tactile_frame::TactileFrame;

// A record with every attribute, described by hand the way the SDK's own records are.
enum class Colour : std::uint8_t { Red, DarkBlue, Green };
// The declaration order matters: it matches the field table, which sets the order of keys in
// written text and the position of values in the array form.
struct Sample {
  std::uint32_t code{};
  std::optional<std::string> note;     // omitted when absent
  std::optional<double> value;         // written as null when absent
  Colour colour{};                     // as text
  std::map<std::string, std::uint16_t> counts;  // sorted
  std::uint32_t version{};             // default 7 when missing
  bool operator==(const Sample&) const = default;
};

// Indexed by the enumerator's value, so the order must follow `Colour`: DarkBlue is 1 and picks
// "dark_blue".
constexpr std::string_view kColourTexts[] = {"red", "dark_blue", "green"};
const EnumDesc kColourEnum{"Colour", kColourTexts};
const TypeDesc kColourDesc{.kind = Kind::Enum, .size = 1, .name = "Colour", .enumeration = &kColourEnum,
                           .value = &value_ops_for<Colour>};
// `elem` describes the contained value while the ops tables are made for a C++ type; both must
// name the same type, as nothing in this table ties them together.
const TypeDesc kOptStr{.kind = Kind::Optional, .size = sizeof(std::optional<std::string>), .name = "Option<String>",
                       .elem = &kStringDesc, .value = &value_ops_for<std::optional<std::string>>,
                       .optional = &optional_ops_for<std::string>};
const TypeDesc kOptF64{.kind = Kind::Optional, .size = sizeof(std::optional<double>), .name = "Option<f64>",
                       .elem = &kF64Desc, .value = &value_ops_for<std::optional<double>>,
                       .optional = &optional_ops_for<double>};
// `elem` describes the map's values only, here u16. The keys are strings.
const TypeDesc kCounts{.kind = Kind::Map, .size = sizeof(std::map<std::string, std::uint16_t>), .name = "Map",
                       .elem = &kU16Desc, .value = &value_ops_for<std::map<std::string, std::uint16_t>>,
                       .map = &map_ops_for<std::uint16_t>};
// The field table keeps the address of this default, so it needs static storage and the same type
// as `version`.
const std::uint32_t kSeven = 7;
// Accepted on reading as another name for `code`; writing still uses "code".
constexpr std::string_view kCodeAliases[] = {"errorCode"};
// `key` replaces `name` in the JSON text in both directions, so "Colour" is written and a "colour"
// key is not taken for this field. The flags act on different sides: omission, text enums and
// sorting shape the output, while the default for `version` applies to input that lacks it.
const FieldDesc kSampleFields[] = {
    {.name = "code", .type = &kU32Desc, .offset = offsetof(Sample, code), .aliases = kCodeAliases},
    {.name = "note", .type = &kOptStr, .offset = offsetof(Sample, note), .flags = kOmitWhenAbsent},
    {.name = "value", .type = &kOptF64, .offset = offsetof(Sample, value)},
    {.name = "colour", .type = &kColourDesc, .offset = offsetof(Sample, colour), .key = "Colour", .flags = kEnumAsText},
    {.name = "counts", .type = &kCounts, .offset = offsetof(Sample, counts), .flags = kSortedMap},
    {.name = "version", .type = &kU32Desc, .offset = offsetof(Sample, version), .flags = kDefaultWhenMissing,
     .default_value = &kSeven},
};
// The `expecting` texts go into error messages word for word, so the count in "with 6 elements"
// has to follow the number of fields.
const RecordDesc kSampleRecord{.name = "Sample", .expecting = "struct Sample",
                               .expecting_len = "struct Sample with 6 elements", .fields = kSampleFields,
                               .size = sizeof(Sample)};
const TypeDesc kSampleDesc{.kind = Kind::Record, .size = sizeof(Sample), .name = "Sample", .record = &kSampleRecord,
                           .value = &value_ops_for<Sample>};

// An overload chosen by the pointer's type lets the generic `to_json` and `from_json` find the
// descriptor of a record defined here. The pointer's value is not used.
const TypeDesc& tovi_type_desc(const Sample*) noexcept { return kSampleDesc; }

DeviceLog example_log() {
  DeviceLog d;
  d.timestamp_ms = 300;
  d.data = {1, 2};
  return d;
}

// Returns the error text, or "<ok>" when the input is accepted, so tables of cases can compare one
// string for both outcomes.
template <class T>
std::string read_error(std::string_view in) {
  auto r = from_json<T>(in);
  if (r) return "<ok>";
  return r.error().to_string();
}

TEST(JsonWrite, DeviceLogIsItsThirtyThreeCharacters) {
  const std::string s = to_json(example_log());
  EXPECT_EQ(s, R"({"timestamp_ms":300,"data":[1,2]})");
  EXPECT_EQ(s.size(), 33u);
}

// The two widths leave plain notation at different points. An f64 is plain at 1e15 and 0.00001 but
// not at 1e16 or 1e-6, while an f32 is plain at 1e12 and 0.000001 but not at 1e13 or 1.5e-7.
// Values that are not finite become null, and negative zero keeps its sign.
TEST(JsonWrite, FloatLayouts) {
  struct Case {
    double v;
    bool f32;
    const char* text;
  };
  const Case cases[] = {
      {0.1, true, "0.1"},           {0.1, false, "0.1"},         {1.0, false, "1.0"},
      {-2.0, false, "-2.0"},        {100.0, false, "100.0"},     {0.001, false, "0.001"},
      {0.0, false, "0.0"},          {-0.0, false, "-0.0"},       {-0.0, true, "-0.0"},
      {1e16, false, "1e+16"},       {1e15, false, "1000000000000000.0"},
      {0.000001, false, "1e-6"},    {0.00001, false, "0.00001"}, {1.5e-7, true, "1.5e-7"},
      {0.000001, true, "0.000001"}, {1e13, true, "1e+13"},       {1e12, true, "1000000000000.0"},
      {123.4, false, "123.4"},      {1.25e-300, false, "1.25e-300"}, {3.4028234663852886e38, true, "3.4028235e+38"},
      {std::nan(""), false, "null"}, {std::nan(""), true, "null"}, {INFINITY, false, "null"}, {-INFINITY, true, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The cast comes first so that the shortest digits are found for the float. Written as a
    // double, the float nearest 0.1 would need many more digits than "0.1".
    if (c.f32) json::write_f32(static_cast<float>(c.v), out);
    else json::write_f64(c.v, out);
    EXPECT_EQ(out, c.text) << c.v << (c.f32 ? " f32" : " f64");
  }
}

// The compact writer's own paths for keys and lists of f64 and f32 against the indented writer's
// general ones: the same text but for the layout, with values that are not finite, signed zeros and
// extremes first, inside and last in a list, and keys that need escapes nowhere (a frame id that
// does).
std::string without_layout(std::string_view pretty) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string. Without this, spaces later in the same string would be dropped as layout.
      if (c == '\\') out += pretty[++i];
      else if (c == '"') in_string = false;
    } else if (c != ' ' && c != '\n') {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

TEST(JsonWrite, CompactEqualsIndentedWithoutLayout) {
  ImuData imu;
  imu.header.seq = 7;
  imu.header.frame_id = "a \"b\" \\ c\n";
  imu.orientation = {std::nan(""), -0.0, 1e300, 5e-324};
  imu.orientation_covariance = {std::nan(""), -0.0, 0.0, INFINITY, -INFINITY, 1e300, 5e-324, 0.25, -1.5};
  imu.angular_velocity_covariance = {0.0012, 0, 0, 0, 0.0004, 0, 0, 0, -INFINITY};
  imu.linear_acceleration = {9.80665, -0.04, 0.7071067811865476};
  const std::string compact = to_json(imu);
  // Agreement alone would miss a mistake shared by both writers, so the searches below also pin
  // the literal text of the special values.
  EXPECT_EQ(compact, without_layout(to_json_pretty(imu)));
  EXPECT_NE(compact.find(R"("orientation":{"x":null,"y":-0.0,"z":1e+300,"w":5e-324})"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("orientation_covariance":[null,-0.0,0.0,null,null,1e+300,5e-324,0.25,-1.5],)"),
            std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"("angular_velocity_covariance":[0.0012,0.0,0.0,0.0,0.0004,0.0,0.0,0.0,null],)"),
            std::string::npos)
      << compact;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(compact.rfind(R"({"header":{"seq":7,"timestamp_us":0,"frame_id":"a \"b\" \\ c\n"},)", 0), 0u) << compact;

  TactileFrame t;
  t.data = {std::nanf(""), -0.0f, 0.0f, INFINITY, 1e-7f, 3.4028235e38f, 0.1f, -2.5f, 16777216.0f, 1e-45f};
  const std::string tactile = to_json(t);
  EXPECT_EQ(tactile, without_layout(to_json_pretty(t)));
  EXPECT_NE(tactile.find(R"("data":[null,-0.0,0.0,null,1e-7,3.4028235e+38,0.1,-2.5,16777216.0,1e-45])"),
            std::string::npos)
      << tactile;
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  json::write_string("a\"b\\c/\b\t\n\f\r\x01\x1f\x7f é", out);
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\"");
}

// One byte that needs (or just misses needing) an escape, or a byte past ASCII, at every place of
// plain strings of every length up to three words, as a value and as a key, against an escaper
// written out byte by byte; text with a byte sequence that is not UTF-8 is reported as not well
// formed, wherever it lies.
std::string escaped_byte_by_byte(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // As a plain signed char, a byte such as 0xC3 would be negative and pass the test for values
    // below 0x20, so the comparison needs the unsigned value.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(JsonWrite, StringEscapesAtEveryPlace) {
  // The zero byte needs the counted constructor, because the literal "\0" would convert to an
  // empty string. The last two entries are not valid UTF-8, and the two before them are complete
  // characters of two and three bytes.
  const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\n", std::string(1, '\0'), " ", "!", "#", "[", "]", "\x7f",
                                  "\xc3\xa9", "\xe2\x9c\x93", "\xff", "\xc3"};
  for (std::size_t len = 0; len <= 24; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const std::string& special : specials) {
        std::string s(len, 'k');
        for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
        s.insert(at, special);
        // The opening bracket shows that the writer appends and leaves earlier text alone.
        std::string out = "[";
        json::write_string(s, out);
        ASSERT_EQ(out, "[" + escaped_byte_by_byte(s)) << len << " " << at << " " << tovi_core::text::debug_str(s);

        ImuData imu;
        imu.header.frame_id = s;
        std::string text;
        // The result only reports whether the strings are UTF-8. The text is written in either
        // case, bad bytes included, which the search below confirms.
        const bool well_formed = json::write_compact_checked(type_desc<ImuData>(), &imu, text);
        EXPECT_EQ(well_formed, tovi_core::text::is_utf8(s)) << tovi_core::text::debug_str(s);
        EXPECT_NE(text.find(escaped_byte_by_byte(s)), std::string::npos) << text;

        // The same string as a map's key, written as a key is.
        Sample sample;
        // The value 2 marks the key under test, since sorting may put it on either side of
        // "first".
        sample.counts = {{"first", 1}, {s, 2}};
        text.clear();
        EXPECT_EQ(json::write_compact_checked(kSampleDesc, &sample, text), tovi_core::text::is_utf8(s))
            << tovi_core::text::debug_str(s);
        EXPECT_NE(text.find(escaped_byte_by_byte(s) + ":2"), std::string::npos) << text;
      }
    }
  }
}

// Values appended one by one to text that is already there, with room to spare or none, and
// one long value: each lands after the text, nothing more.
TEST(JsonWrite, AppendsToExistingText) {
  // With no spare room the string has to grow while values are being added; with 65536 bytes
  // reserved, the short values all fit. The 100000-character string at the end exceeds that
  // reserve, so growth is covered in both runs.
  for (std::size_t spare : {std::size_t{0}, std::size_t{1} << 16}) {
    std::string out = "[";
    out.reserve(out.size() + spare);
    std::string want = "[";
    for (int i = 0; i < 2000; ++i) {
      if (i) out += ',';
      json::write_string("v" + std::to_string(i), out);
      json::write_f64(i + 0.5, out);
      // `i + 0.5` is exact, so its text is the whole number followed by ".5", which can be built
      // without the writer under test.
      want += (i ? "," : "") + std::string("\"v") + std::to_string(i) + "\"" + std::to_string(i) + ".5";
    }
    const std::string long_text(100000, 'x');
    json::write_string(long_text, out);
    want += "\"" + long_text + "\"";
    EXPECT_EQ(out, want) << spare;
  }
}

TEST(JsonWrite, IndentedLayout) {
  Sample s;
  s.code = 1;
  s.counts = {{"b", 2}, {"a", 1}};
  const std::string pretty = to_json_pretty(s);
  // The absent `note` leaves no line, the absent `value` is written as null, and the map comes out
  // by key. `version` is 0 and not 7, because its default plays no part in writing.
  EXPECT_EQ(pretty,
            "{\n  \"code\": 1,\n  \"value\": null,\n  \"Colour\": \"red\",\n  \"counts\": {\n    \"a\": 1,\n"
            "    \"b\": 2\n  },\n  \"version\": 0\n}");
  DeviceLog empty;
  // An empty list stays on one line as [].
  EXPECT_EQ(to_json_pretty(empty), "{\n  \"timestamp_ms\": 0,\n  \"data\": []\n}");
}

TEST(JsonWrite, AttributesCompact) {
  Sample s;
  s.code = 5;
  s.note = "hi";
  s.value = 0.5;
  s.colour = Colour::DarkBlue;
  s.counts = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(to_json(s), R"({"code":5,"note":"hi","value":0.5,"Colour":"dark_blue","counts":{"a":2,"z":1},"version":0})");
  auto back = from_json<Sample>(to_json(s));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

TEST(JsonValue, SortedKeysAndExactNumbers) {
  Sample s;
  s.code = 3;
  s.value = std::nan("");
  const json::Value v = to_json_value(s);
  // A `Value` object sorts its keys, so "Colour" comes first in byte order where the direct writer
  // would start with "code". NaN has already become null.
  EXPECT_EQ(json::to_string(v), R"({"Colour":"red","code":3,"counts":{},"value":null,"version":0})");
  json::Value o = json::Value::object();
  o.set("u", json::Value::from_u64(std::numeric_limits<std::uint64_t>::max()));
  o.set("f", json::Value::from_f32(0.1f));
  o.set("k", json::Value::object());
  EXPECT_EQ(json::to_string(o), R"({"f":0.1,"k":{},"u":18446744073709551615})");
  EXPECT_EQ(json::to_string_pretty(o), "{\n  \"f\": 0.1,\n  \"k\": {},\n  \"u\": 18446744073709551615\n}");
  auto parsed = json::parse(" {\"u\":18446744073709551615,\"f\":1.50,\"s\":\"a\\u00e9\",\"n\":null,\"a\":[true]} ");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(json::to_string(*parsed), R"({"a":[true],"f":1.50,"n":null,"s":"aé","u":18446744073709551615})");
}

TEST(JsonRead, AcceptedShapesOfDeviceLog) {
  // Key order does not matter, unknown keys are skipped with everything nested in them, and a
  // record may also be an array of its values in field order.
  const char* inputs[] = {
      R"({"timestamp_ms":300,"data":[1,2]})",
      R"({"data":[1,2],"timestamp_ms":300})",
      R"({"timestamp_ms":300,"x":{"y":[1,{"z":null}],"w":"s"},"data":[1,2]})",
      R"([300,[1,2]])",
      " {\"timestamp_ms\":300,\"data\":[1,2]}  \n",
      R"({"timestamp_ms" : 300 , "data" : [ 1 , 2 ] })",
  };
  for (const char* in : inputs) {
    auto r = from_json<DeviceLog>(in);
    ASSERT_TRUE(r) << in << ": " << r.error().to_string();
    EXPECT_EQ(*r, example_log()) << in;
  }
}

// Columns count from 1 and point at the last character taken in when the error was found. The
// missing `data` is noticed at the closing brace, the 20th character, and a repeated key at its
// closing quote, the 34th. A newline starts the count again. An integer past the u64 range is read
// as floating point, so 2^64 gives a type error and not a value error.
TEST(JsonRead, ErrorTexts) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {R"({"timestamp_ms":300})", "missing field `data` at line 1 column 20"},
      {R"({"timestamp_ms":300,"timestamp_ms":300,"data":[]})", "duplicate field `timestamp_ms` at line 1 column 34"},
      {"[300]", "invalid length 1, expected struct DeviceLog with 2 elements at line 1 column 5"},
      {"[300,[1,2],0]", "trailing characters at line 1 column 12"},
      {"[300,[1,2],]", "trailing comma at line 1 column 12"},
      {R"({"timestamp_ms":300,"data":[1,2]}x)", "trailing characters at line 1 column 34"},
      {"5", "invalid type: integer `5`, expected struct DeviceLog at line 1 column 1"},
      {"null", "invalid type: null, expected struct DeviceLog at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct DeviceLog at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"timestamp_ms\":300,\n\"data\":[1,256]}", "invalid value: integer `256`, expected u8 at line 2 column 13"},
      {R"({"timestamp_ms":-1,"data":[]})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"timestamp_ms":1.0,"data":[]})", "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
      {R"({"timestamp_ms":18446744073709551616,"data":[]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36"},
      {R"({"timestamp_ms":true,"data":[]})", "invalid type: boolean `true`, expected u64 at line 1 column 20"},
      {R"({"timestamp_ms":1,"data":"ab"})", "invalid type: string \"ab\", expected a sequence at line 1 column 29"},
      {R"({"timestamp_ms":1,"data":[1,]})", "trailing comma at line 1 column 29"},
      {R"({"timestamp_ms":1,"data":[1],})", "trailing comma at line 1 column 30"},
      {R"({"timestamp_ms":1 "data":[1]})", "expected `,` or `}` at line 1 column 19"},
      {R"({"timestamp_ms" 1})", "expected `:` at line 1 column 17"},
      {R"({timestamp_ms:1})", "key must be a string at line 1 column 2"},
      {R"({"timestamp_ms":01,"data":[]})", "invalid number at line 1 column 18"},
      {R"({"timestamp_ms":1,"data":[1)", "EOF while parsing a list at line 1 column 27"},
      {R"({"timestamp_ms":1,"data":[1],"x":"ab)", "EOF while parsing a string at line 1 column 36"},
      {R"({"timestamp_ms":1,"data":[1],"x":tru})", "expected ident at line 1 column 37"},
      {"{\"timestamp_ms\":1,\"data\":[1],\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 36"},
      {"{\"timestamp_ms\":1,\"data\":[1],\"x\":\"\\q\"}", "invalid escape at line 1 column 36"},
      {"{\"timestamp_ms\":1,\"data\":[1],\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 35"},
      {R"({"timestamp_ms":1,"data":[1],"x":1e999})", "number out of range at line 1 column 38"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<DeviceLog>(c.in), c.err) << c.in;
}

TEST(JsonRead, HwVersionArrayAndStringCases) {
  // Too few elements give a length error, but a fourth one is reported as trailing characters,
  // because reading stops once the three fields are filled.
  EXPECT_EQ(read_error<HwVersion>("[1,2]"), "invalid length 2, expected struct HwVersion with 3 elements at line 1 column 5");
  EXPECT_EQ(read_error<HwVersion>("[1,2,3,4]"), "trailing characters at line 1 column 8");
  EXPECT_EQ(read_error<HwVersion>("[1,2,3,]"), "trailing comma at line 1 column 8");
  EXPECT_EQ(read_error<HwVersion>("\"1.2.3\""), "invalid type: string \"1.2.3\", expected struct HwVersion at line 1 column 7");
  const std::string good = to_json(HwVersion{});
  EXPECT_EQ(read_error<HwVersion>(good + "x"), "trailing characters at line 1 column " + std::to_string(good.size() + 1));
  EXPECT_EQ(read_error<HwVersion>(good), "<ok>");
  EXPECT_EQ(read_error<HwVersion>("[1,2,3]"), "<ok>");
}

TEST(JsonRead, FixedArraysAndNestedRecords) {
  ImuData imu;
  // One value that is not the default makes the comparison meaningful; an all-zero record would
  // match a reader that skipped the array.
  imu.orientation_covariance[4] = 0.25;
  std::string text = to_json(imu);
  auto back = from_json<ImuData>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, imu);
  // angular_velocity_covariance with 8 and 10 numbers
  std::string eight = text, ten = text;
  const std::string nine = "\"angular_velocity_covariance\":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]";
  // The replacements below rely on this exact text being present, since replacing at npos throws.
  ASSERT_NE(text.find(nine), std::string::npos);
  eight.replace(eight.find(nine), nine.size(), "\"angular_velocity_covariance\":[0,0,0,0,0,0,0,0]");
  ten.replace(ten.find(nine), nine.size(), "\"angular_velocity_covariance\":[0,0,0,0,0,0,0,0,0,0]");
  EXPECT_NE(read_error<ImuData>(eight).find("invalid length 8, expected an array of length 9 at line 1"), std::string::npos)
      << read_error<ImuData>(eight);
  EXPECT_NE(read_error<ImuData>(ten).find("trailing characters at line 1"), std::string::npos);
  // A JointCommandFrame needs exactly 20 joints.
  JointCommandFrame frame;
  std::string ftext = to_json(frame);
  auto fb = from_json<JointCommandFrame>(ftext);
  ASSERT_TRUE(fb) << fb.error().to_string();
  const std::string joint = R"({"position":0.0,"velocity":0.0,"effort":0.0})";
  std::string nineteen = R"({"seq":1,"joints":[)";
  // Joins 19 joints and leaves the list open, so the same text can be closed as it is or given two
  // more for 21.
  for (int i = 0; i < 19; ++i) nineteen += (i ? "," : "") + joint;
  EXPECT_NE(read_error<JointCommandFrame>(nineteen + "]}").find("invalid length 19, expected an array of length 20"),
            std::string::npos);
  EXPECT_NE(read_error<JointCommandFrame>(nineteen + "," + joint + "," + joint + "]}").find("trailing characters"),
            std::string::npos);
}

// NaN is written as null, and a plain f32 does not accept null, so such a record cannot be read
// back. This differs from `Sample::value`, whose optional takes null as absent.
TEST(JsonRead, NullFloatsDoNotReadBack) {
  MitParam m;
  m.kp = std::nanf("");
  m.kd = 0.1f;
  const std::string text = to_json(m);
  EXPECT_EQ(text, R"({"kp":null,"kd":0.1})");
  EXPECT_EQ(read_error<MitParam>(text), "invalid type: null, expected f32 at line 1 column 10");
  EXPECT_EQ(read_error<MitParam>(R"({"kp":1,"kp":2,"kd":0})"), "duplicate field `kp` at line 1 column 12");
  // An integer is accepted for a float field, as is a number with an exponent.
  auto r = from_json<MitParam>(R"({"kp":1,"kd":2.5e0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kp, 1.0f);
  EXPECT_EQ(r->kd, 2.5f);
}

TEST(JsonRead, U64MaxRoundTripsInEveryForm) {
  DeviceLog d;
  d.timestamp_ms = std::numeric_limits<std::uint64_t>::max();
  for (const std::string& text : {to_json(d), to_json_pretty(d), json::to_string(to_json_value(d)),
                                  json::to_string_pretty(to_json_value(d))}) {
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos) << text;
    auto r = from_json<DeviceLog>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->timestamp_ms, d.timestamp_ms);
  }
}

TEST(JsonRead, RecursionLimit) {
  // `depth` includes the outer object, so `nested(127)` holds 126 lists. That is the deepest
  // accepted; one more fails. The lists sit under an unknown key, which shows that skipped values
  // count towards the limit too.
  auto nested = [](int depth) {
    std::string s = R"({"timestamp_ms":1,"data":[],"x":)";
    for (int i = 0; i < depth - 1; ++i) s += '[';
    for (int i = 0; i < depth - 1; ++i) s += ']';
    return s + "}";
  };
  EXPECT_EQ(read_error<DeviceLog>(nested(127)), "<ok>");
  EXPECT_NE(read_error<DeviceLog>(nested(128)).find("recursion limit exceeded"), std::string::npos);
  EXPECT_NE(read_error<DeviceLog>(nested(129)).find("recursion limit exceeded"), std::string::npos);
  // The input is never closed, so the expected error shows that the limit is met long before the
  // end of the text. It is tried both when building a `Value` and when skipping an unknown field.
  std::string deep(100000, '[');
  EXPECT_NE(json::parse(deep).error().to_string().find("recursion limit exceeded"), std::string::npos);
  EXPECT_NE(read_error<DeviceLog>(R"({"x":)" + deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonRead, AttributesOnReading) {
  // Covers the looser forms: the alias for `code`, a variant as an object with a null value, and a
  // repeated map key where the last value wins, although a repeated record field is an error.
  // `version` is missing and takes its default of 7, while `note` and `value` end up absent.
  auto r = from_json<Sample>(R"({"errorCode":4,"Colour":{"green":null},"counts":{"a":1,"a":2},"value":null})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->code, 4u);
  EXPECT_EQ(r->colour, Colour::Green);
  EXPECT_EQ(r->counts.at("a"), 2);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->value);
  EXPECT_EQ(r->version, 7u);
  struct Case {
    const char* in;
    const char* err;
  };
  // Variants are matched by their text and not by the enumerator's name, so "Red" fails. With four
  // elements the array lacks `counts`, which has no default.
  const Case cases[] = {
      {R"({"code":1,"Colour":"Red","counts":{}})",
       "unknown variant `Red`, expected one of `red`, `dark_blue`, `green` at line 1 column 24"},
      {R"({"code":1,"counts":{}})", "missing field `Colour` at line 1 column 22"},
      {R"({"code":1,"colour":"red","counts":{}})", "missing field `Colour` at line 1 column 37"},
      {R"({"code":1,"Colour":"red","counts":[]})", "invalid type: sequence, expected a map at line 1 column 35"},
      {R"([1,null,null,"red"])", "invalid length 4, expected struct Sample with 6 elements at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Sample>(c.in), c.err) << c.in;
  // Five elements are enough, since the missing sixth is `version` and has a default.
  auto arr = from_json<Sample>(R"([1,"n",2.0,"green",{}])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->version, 7u);
  EXPECT_EQ(*arr->note, "n");
}

TEST(JsonRead, StringsAndEscapes) {
  // The last string holds the first half of a surrogate pair and then ends, so the parser finds a
  // quote where the second escape should be.
  auto v = json::parse(R"(["\ud83d\ude00","\u00e9\/","\ud83d"])");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "unexpected end of hex escape");
  auto ok = json::parse(R"(["\ud83d\ude00","\u00e9\/"])");
  ASSERT_TRUE(ok);
  // The two escapes combine into one code point, which takes four bytes in UTF-8.
  EXPECT_EQ(ok->items[0].text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(ok->items[1].text, "\xC3\xA9/");
  EXPECT_EQ(json::parse(R"("\udc00")").error().message, "lone leading surrogate in hex escape");
}

TEST(JsonRead, TactileFrameRoundTrip) {
  TactileFrame f;
  f.header.seq = 9;
  f.header.frame_id = "palm \"left\"";
  for (int i = 0; i < 744; ++i) f.data.push_back(static_cast<float>(i) * 0.37f);
  auto r = from_json<TactileFrame>(to_json(f));
  ASSERT_TRUE(r) << r.error().to_string();
  // The floats must be equal bit for bit in value, not merely close, which holds because the
  // shortest digits identify a float uniquely.
  EXPECT_EQ(*r, f);
}

}  // namespace

namespace {

// Python's json module as an independent check of the indented layout.
std::string python_reindent(const std::string& text, bool& ran) {
  // Set first so that each early return reports that Python did not run; the caller then skips
  // instead of comparing with an empty text.
  ran = false;
#ifdef _WIN32
  (void)text;
  return {};  // the build machine's Python is no Windows program
#else
  if (!std::filesystem::exists("/usr/bin/python3")) return {};
  tovi_testing::TempDir dir;
  const auto path = dir.path() / "in.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child process opens it.
  std::ofstream(path, std::ios::binary) << text;
  tovi_testing::ChildProcess p({"/usr/bin/python3", "-c",
                                "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                                "encoding=\"utf-8\")), indent=2, ensure_ascii=False))",
                                path.string()});
  // The output is read to its end before waiting, because a child blocked on a full pipe would
  // never exit.
  std::string out = p.read_all();
  ran = p.wait() == 0;
  return out;
#endif
}

TEST(JsonWrite, IndentedEqualsPythonJsonDumps) {
  ImuData imu;
  imu.header.seq = 4000000000u;
  imu.header.timestamp_us = std::numeric_limits<std::uint64_t>::max();
  // Mixes characters that need escapes with some that do not. Python is told not to escape
  // non-ASCII text, so both sides keep those letters as they are.
  imu.header.frame_id = "palm \"l\"\t\x01 é ✓ /\\";
  imu.orientation = {0.5, -0.25, 123.0, 1.0};
  // The numbers are ones that both writers spell alike. Python writes 0.00001 as 1e-05, so a value
  // of that size would differ without being wrong.
  imu.orientation_covariance = {0.001, 1e16, 1e300, -0.0, 2.5e-300, 3, 4, 5, 6};
  Sample s;
  s.note = "";
  // Sorting is by bytes, giving "B", "a", "é". Python keeps the order it reads, so it confirms the
  // layout but not the sorting.
  s.counts = {{"é", 1}, {"a", 2}, {"B", 3}};
  TactileFrame t;
  t.data = {0.1f, 1.5f, 100.0f, -3.25f};
  DeviceLog empty;
  for (const std::string& text : {to_json_pretty(imu), to_json_pretty(s), to_json_pretty(t), to_json_pretty(empty),
                                  json::to_string_pretty(to_json_value(imu))}) {
    bool ran = false;
    const std::string py = python_reindent(text, ran);
    // The skip returns from the test at once, so the remaining texts are not tried.
    if (!ran) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(text, py);
  }
}

}  // namespace

namespace {

// The float writer against std::to_chars's shortest digits: same digits, same value.
std::string sig_digits(std::string_view s) {
  // Reduces a number's text to its significant digits, dropping sign, point, exponent and the
  // zeros at both ends: "0.00120" and "1.2e-3" both give "12". Magnitude is lost, so callers check
  // the value separately. A zero in any form gives "0".
  std::string d;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] >= '0' && s[i] <= '9') d += s[i];
  }
  const auto nz = d.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  d.erase(0, nz);
  while (d.size() > 1 && d.back() == '0') d.pop_back();
  return d;
}

TEST(JsonWrite, FloatDigitsMatchShortestRoundTrip) {
  // The fixed nonzero start makes the sequence the same in every run, so a failure can be
  // repeated. A state of zero would stay zero under these shifts.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 300000; ++i) {
    double v;
    const std::uint64_t r = next();
    // Three sources in turn: arbitrary bit patterns, whole numbers below 10^11 divided by a power
    // of ten up to 10^17, and 53-bit integers scaled by a power of two with either sign. The
    // `continue` for patterns that are not finite moves on to the next round of the loop.
    switch (i % 3) {
      case 0: {
        std::uint64_t bits = r;
        std::memcpy(&v, &bits, 8);
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1: v = static_cast<double>(r % 100000000000ull) / std::pow(10.0, static_cast<double>(next() % 18)); break;
      default: v = std::ldexp(static_cast<double>(r >> 11), -static_cast<int>(next() % 80)) * ((r & 1) ? -1 : 1); break;
    }
    std::string out;
    json::write_f64(v, out);
    char ref[40];
    auto rr = std::to_chars(ref, ref + 40, v, std::chars_format::scientific);
    ASSERT_EQ(sig_digits(out), sig_digits(std::string_view(ref, static_cast<std::size_t>(rr.ptr - ref))))
        << out << " vs " << std::string_view(ref, static_cast<std::size_t>(rr.ptr - ref));
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    // Exact equality proves that no precision is lost, and catches a wrong exponent or sign, which
    // the digit comparison ignores.
    ASSERT_EQ(back, v) << out;
    // A point or an exponent must be present, so a whole number is still seen as floating point by
    // a reader.
    ASSERT_TRUE(out.find('.') != std::string::npos || out.find('e') != std::string::npos) << out;
    // The same value held in an f32.
    const float f = tovi_core::num::f64_to_f32(v);
    // A finite double beyond the f32 range has no finite float, and its text would be null.
    if (!std::isfinite(f)) continue;
    std::string fo;
    json::write_f32(f, fo);
    auto fr = std::to_chars(ref, ref + 40, f, std::chars_format::scientific);
    ASSERT_EQ(sig_digits(fo), sig_digits(std::string_view(ref, static_cast<std::size_t>(fr.ptr - ref))))
        << fo << " vs " << std::string_view(ref, static_cast<std::size_t>(fr.ptr - ref));
    float fback = 0;
    std::from_chars(fo.data(), fo.data() + fo.size(), fback);
    ASSERT_EQ(fback, f) << fo;
  }
}

// The whole text of an f64 as the writer lays it out, built from std::to_chars's shortest
// scientific form: plain digits while the first digit's exponent is within -5..15 ("0.0" for a
// whole number), "d.ddde+X" / "de-X" outside.
std::string expected_f64_text(double v) {
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view t(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t epos = t.find('e');
  const bool neg = t[0] == '-';
  std::string digits;
  for (char c : t.substr(0, epos)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // `to_chars` always gives the exponent a sign and at least two digits, such as e-03, which
  // `stoi` reads as -3.
  const int e = std::stoi(std::string(t.substr(epos + 1)));
  std::string out = neg ? "-" : "";
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      // For digits "12" and exponent -3, two zeros go after the point, giving 0.0012.
      out += "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    } else if (digits.size() <= static_cast<std::size_t>(e) + 1) {
      // For digits "1" and exponent 2, two zeros fill the places up to the point and ".0" follows,
      // giving 100.0.
      out += digits + std::string(static_cast<std::size_t>(e) + 1 - digits.size(), '0') + ".0";
    } else {
      // For digits "1234" and exponent 2, the point goes after the third digit, giving 123.4.
      out += digits.substr(0, static_cast<std::size_t>(e) + 1) + "." + digits.substr(static_cast<std::size_t>(e) + 1);
    }
  } else {
    out += digits.substr(0, 1);
    // A single digit gets no point, so the result is 1e+16 and not 1.0e+16.
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += e < 0 ? "e-" : "e+";
    // Converting the number again drops the padding zero of `to_chars`, turning e-06 into e-6.
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

// Gives the double nearest to the text, whatever the locale. A failed parse would quietly return
// 0, so the callers pass only well-formed numbers within range.
double parse_f64(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Doubles of every form the writer treats apart, each with its neighbours one step either side
// and its negation, against std::to_chars's shortest text: short decimals, 15 to 17 digits,
// values next to powers of ten and at the plain range's ends, whole numbers past 2^53,
// subnormals and the extremes.
TEST(JsonWrite, F64TextMatchesShortestToChars) {
  std::vector<double> seeds = {
      0.25, 0.0012, 9.80665, 0.0123456789, 0.7071067811865476, 0.1 + 0.2, 1.0 / 3, 2.0 / 3,
      123456789012345.0, 12345678901234.5, 1234567890123.45, 0.000123456789012345, 1.23456789012345e-8,
      999999999999999.0, 99999999999999.9, 0.999999999999999, 0.00001, 0.0000099999, 1e15, 1e16,
      9007199254740992.0, 9007199254740994.0, 18446744073709551616.0, 123456789012345678.0, 1e22, 1e23,
      std::numeric_limits<double>::denorm_min(), 4.9406564584124654e-320, 2.2250738585072009e-308,
      std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), 5e-9, 7.450580596923828e-9,
      562949953421311.9, 562949953421312.0, 1125899906842623.9, 1125899906842624.0,
  };
  // Parsing the text gives the correctly rounded double for each power of ten, which repeated
  // multiplication would not promise.
  for (int j = -10; j <= 24; ++j) seeds.push_back(parse_f64("1e" + std::to_string(j)));
  // Decimals of 1 to 17 random digits at every decimal place in and around the plain range.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int digits = 1; digits <= 17; ++digits) {
    for (int e = -12; e <= 20; ++e) {
      for (int i = 0; i < 40; ++i) {
        std::string m = std::to_string(1 + next() % 9);
        for (int d = 1; d < digits; ++d) m += static_cast<char>('0' + next() % 10);
        // The exponent is lowered by the number of later digits so that the first digit stands at
        // 10^e: "123" with e = 5 becomes 123e3, or 1.23e5. The first digit is drawn from 1 to 9 so
        // that it cannot be a zero that shortens the number.
        seeds.push_back(parse_f64(m + "e" + std::to_string(e - digits + 1)));
      }
    }
  }
  for (const double seed : seeds) {
    // A neighbour one step away usually needs 16 or 17 digits where the seed needs few, which
    // tests that the writer does not round to the shorter text.
    for (const double v : {seed, std::nextafter(seed, 0.0), std::nextafter(seed, INFINITY)}) {
      for (const double s : {v, -v}) {
        // Stepping down from the smallest subnormal gives zero and stepping up from the largest
        // double gives infinity. Infinity has no exponent for `expected_f64_text` to split at.
        if (s == 0 || !std::isfinite(s)) continue;
        std::string out;
        json::write_f64(s, out);
        ASSERT_EQ(out, expected_f64_text(s)) << std::hexfloat << s;
      }
    }
  }
}

}  // namespace
