// The SDK's own glove codes, the tracker of active codes with its possibly-hidden rules, and the
// component and time texts of the error-code lines.
#include <gtest/gtest.h>

#include <vector>

#include "tovi_sdk/error_codes/code_log.hpp"

namespace {

using namespace tovi_sdk::error_codes;
using Kind = CodeEvent::Kind;
using Reason = RaiseRefused::Reason;

TEST(SdkCodeRegistry, RaisesOnlyFannedOutCodesOnTheirComponents) {
  auto reg = SdkCodeRegistry::for_glove();
  EXPECT_TRUE(reg->raise(21, 0x0003));
  EXPECT_TRUE(reg->raise(20, 0x2001));
  auto unknown = reg->raise(20, 0x0005);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (RaiseRefused{Reason::UnknownCode, 20, 0x0005}));
  EXPECT_EQ(unknown.error().message(), "0x0005 is not an SDK-raised code");
  auto wrong = reg->raise(19, 0x0003);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (RaiseRefused{Reason::ComponentNotAllowed, 19, 0x0003}));
  EXPECT_EQ(wrong.error().message(), "0x0003 may not be raised on part 19");
  EXPECT_EQ(reg->snapshot(), (std::vector<ComponentCode>{{20, 0x2001}, {21, 0x0003}}));
  reg->clear(21, 0x0003);
  reg->clear(22, 0x0003);  // never raised: nothing to clear
  EXPECT_EQ(reg->snapshot(), (std::vector<ComponentCode>{{20, 0x2001}}));
  EXPECT_TRUE(reg->raise(21, 0x0003));
  EXPECT_EQ(reg->snapshot().size(), 2u);
}

// 64 listed codes: 63 filler codes then (3, 0x0210) last.
std::vector<ComponentCode> long_frame() {
  std::vector<ComponentCode> v;
  for (std::uint16_t i = 0; i < 63; ++i) v.push_back({10, static_cast<std::uint16_t>(0x3000 + i)});
  v.push_back({3, 0x0210});
  return v;
}

struct TrackerCase {
  const char* name;
  std::vector<ComponentCode> before;
  std::vector<ComponentCode> listed;
  std::vector<std::uint8_t> truncated;
  bool keep_truncated;
  std::vector<ComponentCode> kept;     // of `before`, still active and without an event
  std::vector<ComponentCode> cleared;  // Cleared events, in order
};

TEST(CodeTracker, KeepsPossiblyHiddenCodesAndClearsTheRest) {
  const std::vector<TrackerCase> cases = {
      // After the last entry (3, 0x0210): a smaller code, or the same code on a larger component.
      {"past the end of a cut list", {{9, 0x0104}, {5, 0x1002}, {4, 0x0210}}, long_frame(), {}, true,
       {{9, 0x0104}, {4, 0x0210}}, {{5, 0x1002}}},
      {"a short list hides nothing", {{9, 0x0104}}, {{3, 0x0210}}, {}, true, {}, {{9, 0x0104}}},
      {"truncated component, smaller code", {{4, 0x0300}, {6, 0x0300}}, {{4, 0x0310}}, {4}, true, {{4, 0x0300}},
       {{6, 0x0300}}},
      {"truncated component without listed codes", {{4, 0x0300}}, {{5, 0x0310}}, {4}, true, {}, {{4, 0x0300}}},
      {"truncated component, larger code", {{4, 0x0320}}, {{4, 0x0310}}, {4}, true, {}, {{4, 0x0320}}},
      {"glove: no truncation rules", {{4, 0x0300}}, {{4, 0x0310}}, {4}, false, {}, {{4, 0x0300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeTracker t;
    (void)t.apply(ListedCodes{c.before, {}}, false, false);
    const bool truncation = c.keep_truncated;  // the hand passes both
    const auto events = t.apply(ListedCodes{c.listed, c.truncated}, truncation, c.keep_truncated);
    std::vector<ComponentCode> cleared;
    for (const auto& e : events) {
      if (e.kind == Kind::Cleared) cleared.push_back({e.component, e.code});
    }
    EXPECT_EQ(cleared, c.cleared);
    for (const auto& k : c.kept) {
      EXPECT_TRUE(t.active().count(k)) << int(k.first) << "/" << k.second;
      for (const auto& e : events) EXPECT_FALSE(e.component == k.first && e.code == k.second);
    }
  }
}

TEST(CodeTracker, ClearedBeforeActiveRepeatsNothingAndSummariesEveryTenth) {
  CodeTracker t;
  const std::vector<ComponentCode> a{{1, 0x2001}, {2, 0x0000}};
  auto first = t.apply(ListedCodes{a, {}}, false, false);
  ASSERT_EQ(first.size(), 1u);  // code 0 is no code
  EXPECT_EQ(first[0], (CodeEvent{Kind::Active, 1, 0x2001}));
  EXPECT_TRUE(t.apply(ListedCodes{a, {}}, false, false).empty());
  const std::vector<ComponentCode> b{{0, 0x1005}};
  auto swap = t.apply(ListedCodes{b, {}}, false, false);
  ASSERT_EQ(swap.size(), 2u);
  EXPECT_EQ(swap[0], (CodeEvent{Kind::Cleared, 1, 0x2001}));
  EXPECT_EQ(swap[1], (CodeEvent{Kind::Active, 0, 0x1005}));
  std::vector<std::uint32_t> due;
  EXPECT_FALSE(t.summary_due());
  for (int i = 0; i < 30; ++i) {
    if (t.summary_due()) due.push_back(t.updates());
    (void)t.apply(ListedCodes{b, {}}, false, false);
  }
  if (t.summary_due()) due.push_back(t.updates());
  EXPECT_EQ(due, (std::vector<std::uint32_t>{10, 20, 30}));
}

TEST(CodeLogTexts, ComponentsAndTimes) {
  EXPECT_EQ(hand_component_text(0), "SBOARD");
  EXPECT_EQ(hand_component_text(1), "F0S1");
  EXPECT_EQ(hand_component_text(7), "F1S2");
  EXPECT_EQ(hand_component_text(25), "F4S5");
  EXPECT_EQ(hand_component_text(250), "NODE_250");
  EXPECT_EQ(glove_component_text(250), "MODULE_250");
  EXPECT_EQ(history_time_text(5'000'000), "uptime+5.000s");
  EXPECT_EQ(history_time_text(999'999'999'999'999ULL), "uptime+999999999.999s");
  EXPECT_EQ(history_time_text(1'740'816'930'250'000ULL), "2025-03-01T08:15:30.250Z");
  EXPECT_EQ(history_time_text(1'709'164'800'000'000ULL), "2024-02-29T00:00:00.000Z");
  EXPECT_EQ(history_time_text(UINT64_MAX), "18446744073709551615us");
}

}  // namespace
