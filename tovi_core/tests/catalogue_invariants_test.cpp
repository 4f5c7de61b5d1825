// Structural invariants of the error catalogues and component tables.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tovi_core/catalogue/catalogue.hpp"

namespace tovi_core::catalogue {
namespace {

// Well-formed UTF-8: the texts reach host programs as C strings.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return s.find('\0') == std::string_view::npos;
}

struct CatalogueUnderTest {
  std::string label;
  std::span<const ErrorCatalogueEntry> entries;
  std::size_t expected_size;
  std::map<unsigned, std::string_view> level_by_digit;
  std::set<std::string_view> components;
  bool hand;
};

TEST(ErrorCatalogues, InvariantsHoldForEveryEntry) {
  const std::map<unsigned, std::string_view> policy_by_digit = {
      {0, "AutoClear"}, {1, "ManualClear"}, {2, "NonClearable"}};
  const std::set<std::string_view> colors = {"red", "yellow", "green"};
  const CatalogueUnderTest catalogues[] = {
      {"glove", glove_error_catalogue(), 16, {{0, "Warning"}, {2, "Error"}}, {"firmware", "sdk"}, false},
      {"hand",
       hand_error_catalogue(),
       71,
       {{0, "Warning"}, {1, "DeferredStop"}, {2, "ImmediateStop"}, {3, "Fatal"}},
       {"joint", "main_board", "sdk"},
       true},
  };

  for (const auto& cat : catalogues) {
    EXPECT_EQ(cat.entries.size(), cat.expected_size) << cat.label;
    std::set<std::uint16_t> seen;
    std::size_t tests = 0;
    for (const auto& e : cat.entries) {
      SCOPED_TRACE(cat.label + " " + std::string(e.name));
      const unsigned high = e.code >> 12;
      const unsigned next = (e.code >> 8) & 0xF;

      // The code's digits carry the level and the clear policy.
      ASSERT_TRUE(cat.level_by_digit.count(high)) << "level digit " << high;
      EXPECT_EQ(e.level, cat.level_by_digit.at(high));
      ASSERT_TRUE(policy_by_digit.count(next)) << "policy digit " << next;
      EXPECT_EQ(e.clear_policy, policy_by_digit.at(next));

      EXPECT_TRUE(seen.insert(e.code).second) << "duplicate code " << e.code;

      for (std::string_view text : {e.name, e.level, e.clear_policy, e.title, e.description, e.action, e.title_zh,
                                    e.description_zh, e.action_zh, e.component, e.color, e.audience}) {
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(is_utf8(text)) << text;
        if (!text.empty()) {
          EXPECT_NE(text.front(), ' ');
          EXPECT_NE(text.back(), ' ');
        }
      }

      // Test codes are marked the same way in all three places, and only they are.
      const bool named_test = e.name.substr(0, 4) == "Test";
      EXPECT_EQ(e.audience == "test", named_test);
      EXPECT_EQ(e.test == 1, named_test);
      EXPECT_LE(e.test, 1);
      EXPECT_LE(e.escalate, 1);
      if (named_test) ++tests;

      EXPECT_TRUE(cat.components.count(e.component)) << e.component;
      EXPECT_TRUE(colors.count(e.color)) << e.color;
      if (cat.hand) {
        EXPECT_EQ(e.grade == 0, named_test);
        EXPECT_LE(e.grade, 3);
      } else {
        EXPECT_EQ(e.grade, 0);
        EXPECT_EQ(e.escalate, 0);
      }
    }
    EXPECT_EQ(tests, cat.hand ? 7u : 5u) << cat.label;
  }
}

TEST(ComponentTables, IdsUniqueAndTextsPresent) {
  std::set<std::uint8_t> hand_ids;
  for (const auto& c : hand_component_table()) {
    EXPECT_TRUE(hand_ids.insert(c.id).second) << "duplicate hand component " << int(c.id);
    EXPECT_FALSE(c.label.empty());
    EXPECT_FALSE(c.kind.empty());
    EXPECT_FALSE(c.name.empty());
    EXPECT_TRUE(c.audience == "user" || c.audience == "internal") << c.label;
  }
  EXPECT_EQ(hand_ids.size(), 33u);

  std::set<std::uint8_t> glove_ids;
  for (const auto& c : glove_component_table()) {
    EXPECT_TRUE(glove_ids.insert(c.id).second) << "duplicate glove component " << int(c.id);
    EXPECT_FALSE(c.label.empty());
    EXPECT_FALSE(c.display_name.empty());
  }
  EXPECT_EQ(glove_ids.size(), 18u);

  // Every code of the code-to-components table is a glove code, and every id
  // it names is a glove component.
  ASSERT_EQ(glove_code_components_table().size(), 2u);
  for (const auto& row : glove_code_components_table()) {
    EXPECT_NE(lookup_glove_error_code(row.code), nullptr) << row.code;
    for (std::uint8_t id : row.component_ids) EXPECT_TRUE(glove_ids.count(id)) << int(id);
  }
}

}  // namespace
}  // namespace tovi_core::catalogue
