// Describing error codes from the catalogues, with the fallback texts.
#include <gtest/gtest.h>

#include <string>

#include "tovi_sdk/error_codes/error_codes.hpp"

namespace tovi_sdk::error_codes {
namespace {

TEST(CatalogueEntryFor, ChoosesTheCatalogueByFamily) {
  struct Case {
    std::uint8_t family;
    std::uint16_t code;
    const char* name;  // nullptr: no entry
  };
  const Case cases[] = {
      {kGloveFamily, 0x0003, "EmfConfidenceLow"},
      {kHandFamily, 0x0003, "Enc1BitRate"},
      {kHandFamily, 0x1002, "CommTimeout"},
      {kGloveFamily, 0x1002, nullptr},
      {kGloveFamily, 0x0104, nullptr},
      {0x02, 0x0003, nullptr},
      {0x00, 0x1002, nullptr},
      {0x10, 0x0003, nullptr},
  };
  for (const auto& c : cases) {
    const ErrorCatalogueEntry* e = catalogue_entry_for(c.family, c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(e, nullptr) << int(c.family) << " " << c.code;
    } else {
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->name, c.name);
    }
  }
}

TEST(DisplayLevel, WarningOnlyWhenExactlyWarning) {
  EXPECT_EQ(display_level_of(nullptr), kLevelError);
  EXPECT_EQ(display_level_of(catalogue_entry_for(kHandFamily, 0x0017)), kLevelWarn);   // Warning
  EXPECT_EQ(display_level_of(catalogue_entry_for(kGloveFamily, 0x0003)), kLevelWarn);  // Warning
  EXPECT_EQ(display_level_of(catalogue_entry_for(kHandFamily, 0x1002)), kLevelError);  // DeferredStop
  EXPECT_EQ(display_level_of(catalogue_entry_for(kHandFamily, 0x3211)), kLevelError);  // Fatal
  EXPECT_EQ(display_level_of(catalogue_entry_for(kGloveFamily, 0x2210)), kLevelError);  // Error
  ErrorCatalogueEntry lower = *catalogue_entry_for(kHandFamily, 0x0017);
  lower.level = "warning";
  EXPECT_EQ(display_level_of(&lower), kLevelError);
}

TEST(CodeNamesAndTestFlags, GloveAndHandVariants) {
  EXPECT_EQ(hand::error_code_name(0x3211), "TransmissionSlip");
  EXPECT_EQ(hand::error_code_name(0x0104), "Unknown");
  EXPECT_EQ(glove::error_code_name(0x2210), "HardwareFault");
  EXPECT_EQ(glove::error_code_name(0x0017), "Unknown");
  EXPECT_EQ(error_code_name(0x42, 0x0001), "Unknown");

  EXPECT_EQ(glove::is_test_only_code(0x0001), true);
  EXPECT_EQ(glove::is_test_only_code(0x2201), true);
  EXPECT_EQ(glove::is_test_only_code(0x0003), false);
  EXPECT_EQ(glove::is_test_only_code(0x0104), std::nullopt);
  EXPECT_EQ(hand::is_test_only_code(0x3201), true);
  EXPECT_EQ(hand::is_test_only_code(0x1002), false);
  EXPECT_EQ(hand::is_test_only_code(0x2206), std::nullopt);
}

TEST(TextsOrFallback, UncataloguedCodes) {
  const CodeTexts t = texts_or_fallback(nullptr);
  EXPECT_EQ(t.name, "Unknown");
  EXPECT_EQ(t.title, "Unknown device fault code");
  EXPECT_EQ(t.description, "Cause information is unavailable");
  EXPECT_EQ(t.action, "Update the SDK, or contact technical support with this code");
  EXPECT_EQ(t.clear_policy, "Unknown");
  const CodeTexts comm = texts_or_fallback(catalogue_entry_for(kHandFamily, 0x1002));
  EXPECT_EQ(comm.title, "Host communication timed out");
  EXPECT_EQ(comm.clear_policy, "AutoClear");
}

TEST(StateLine, Texts) {
  struct Case {
    bool glove;
    std::uint8_t component_id;
    std::uint16_t code;
    const char* state;
    std::optional<LevelLine> want;
  };
  const Case cases[] = {
      {true, 3, 0x0104, "active",
       LevelLine{1,
                 "L C state=active error=11-03-0104(Unknown) component_id=3 desc=Unknown device fault code "
                 "cause=Cause information is unavailable resolution=Update the SDK, or contact technical support "
                 "with this code clear_policy=Unknown"}},
      {false, 7, 0x1002, "cleared",
       LevelLine{1,
                 "L C state=cleared error=01-07-1002(CommTimeout) component_id=7 desc=Host communication timed out "
                 "cause=No heartbeat was received from the main controller for one second while the hand was "
                 "enabled. resolution=Inspect the bus connection. The fault clears automatically after "
                 "communication remains stable for one second; the hand must then be re-enabled. "
                 "clear_policy=AutoClear"}},
      {true, 120, 0x0003, "active",
       LevelLine{2,
                 "L C state=active error=11-120-0003(EmfConfidenceLow) component_id=120 desc=EMF signal "
                 "confidence low cause=The EMF signal of this finger does not match the expected field pattern. "
                 "Its fingertip pose may be inaccurate. resolution=Check for nearby metal objects or magnetic "
                 "sources, then retry. Contact support if the problem persists. clear_policy=AutoClear"}},
      // Test-only codes never give a line.
      {true, 3, 0x0001, "active", std::nullopt},
      {false, 3, 0x3201, "active", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto got = c.glove ? glove::error_code_lookup_or_unknown("L", "C", c.component_id, c.code, c.state)
                             : hand::error_code_lookup_or_unknown("L", "C", c.component_id, c.code, c.state);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->level, c.want->level);
      EXPECT_EQ(got->line, c.want->line);
    }
  }
}

}  // namespace
}  // namespace tovi_sdk::error_codes
