// Hand-written tables through record_table.hpp: the expectation texts come from the field
// count, and the two reading attributes (a skipped value, counted extra elements).

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/record_table.hpp"

namespace {

using namespace tovi_core::codec;

struct One {
  double x = 0;
};
// The fields cover the forms the table can mark: an array with counted extras, the same array as
// an optional, a nested record, a value that is skipped, and an array that may be absent.
struct Probe {
  std::array<double, 3> pos{};
  std::optional<std::array<double, 3>> rpy;
  One one;
  bool notes = false;  // any value, skipped
  std::array<double, 3> plain{};
};

constexpr FieldDesc kOneFields[] = {TOVI_FIELD(One, x, kF64Desc)};
// Defines `t_One` and `r_One`, so it must stand before the `Probe` table, which takes the address
// of `t_One`. It sets the path and codecs itself; `Probe` passes neither, which lets the first
// test check the defaults.
TOVI_RECORD(One, kOneFields, {.type_path = "tests::One", .codecs = kJsonDecode})

constexpr TypeDesc kTriple = array_of<double, 3>(kF64Desc);
constexpr TypeDesc kOptTriple = optional_of<std::array<double, 3>>(kTriple);
// Order matters here: JSON given as an array fills the fields by position in this table, so moving
// an entry changes which element each field gets.
constexpr FieldDesc kProbeFields[] = {
    {.name = "pos", .type = &kTriple, .offset = offsetof(Probe, pos), .flags = kCountExtraElements},
    {.name = "rpy", .type = &kOptTriple, .offset = offsetof(Probe, rpy), .flags = kCountExtraElements},
    {.name = "one", .type = &t_One, .offset = offsetof(Probe, one), .flags = kCountExtraElements},
    {.name = "notes", .type = &kBoolDesc, .offset = offsetof(Probe, notes), .flags = kSkipValue},
    {.name = "plain", .type = &kTriple, .offset = offsetof(Probe, plain), .flags = kDefaultWhenMissing},
};
TOVI_RECORD(Probe, kProbeFields)

std::string read_error(std::string_view in) {
  auto r = from_json<Probe>(in);
  return r ? "<ok>" : r.error().message;
}

TEST(RecordTable, ExpectationTextsFromTheFieldCount) {
  EXPECT_EQ(r_One.expecting, "struct One");
  EXPECT_EQ(r_One.expecting_len, "struct One with 1 element");
  EXPECT_EQ(r_One.type_path, "tests::One");
  EXPECT_EQ(r_One.codecs, kJsonDecode);
  // `One` has a single field and so checks the singular "1 element"; five fields give the plural.
  EXPECT_EQ(r_Probe.expecting_len, "struct Probe with 5 elements");
  EXPECT_EQ(r_Probe.type_path, "Probe");
  EXPECT_EQ(r_Probe.codecs, kAllRecordCodecs);
  EXPECT_EQ(&type_desc<Probe>(), &t_Probe);
  EXPECT_EQ(read_error("[]"), "invalid length 0, expected struct Probe with 5 elements");
}

TEST(RecordTable, SkippedValueAndCountedExtraElements) {
  // `plain` is left out and the read still succeeds because of kDefaultWhenMissing. `notes` is
  // declared bool, yet an object passes, since its value is skipped.
  auto ok = from_json<Probe>(R"({"notes": {"a": [1, null]}, "pos": [1, 2, 3], "one": [4], "rpy": null})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->pos, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(ok->one.x, 4);
  EXPECT_FALSE(ok->rpy);
  EXPECT_FALSE(ok->notes);
  // The fourth element belongs to `notes`: it is consumed without being stored, so the fifth still
  // lands in `plain`.
  auto arr = from_json<Probe>(R"([[1, 2, 3], [0, 0, 1], {"x": 2}, "anything", [7, 8, 9]])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->rpy, (std::array<double, 3>{0, 0, 1}));
  EXPECT_EQ(arr->plain[2], 9);
  EXPECT_FALSE(arr->notes);

  // With counting, the error gives the full length found: five elements for a triple report 5, not
  // 4, where the excess starts. Too few elements give the ordinary length error. A skipped value
  // must still be valid JSON, and its key still counts as a duplicate.
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {R"({"pos": [1, 2, 3, 4, 5], "one": [1]})", "invalid length 5, expected fewer elements in array"},
      {R"({"pos": [1, 2, 3], "rpy": [1, 2, 3, 4], "one": [1]})", "invalid length 4, expected fewer elements in array"},
      {R"({"pos": [1, 2, 3], "one": [1, 2]})", "invalid length 2, expected fewer elements in array"},
      {R"({"pos": [1, 2], "one": [1]})", "invalid length 2, expected an array of length 3"},
      // Not counted: the plain field, and the arrays inside a counted record.
      {R"({"pos": [1, 2, 3], "one": [1], "plain": [1, 2, 3, 4]})", "trailing characters"},
      {R"({"pos": [1, 2, 3], "one": [1], "notes": 1, "notes": 2})", "duplicate field `notes`"},
      {R"({"pos": [1, 2, 3], "one": [1], "notes": [1, })", "expected value"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.in), c.message) << c.in;
}

}  // namespace
