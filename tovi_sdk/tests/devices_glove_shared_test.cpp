// What every glove task shares: the hand side rule and the tactile length gate.
#include <gtest/gtest.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

namespace gh = tovi_sdk::devices::tovi_glove::handlers;
using tovi_sdk::devices::tovi_glove::HandSide;

// Encodes the string as its length followed by its bytes, the form that the hand-written broken
// inputs below imitate.
std::vector<std::uint8_t> text(const std::string& s) { return tovi_core::codec::to_postcard(s); }

TEST(GloveHandSide, DecodedTextPicksFrameAndSideElseLeftWithWarn) {
  struct Case {
    // Empty means that the dependency is absent. Of the raw inputs, {0x05, 'r'} announces five
    // bytes but holds one, and {0x02, 0xC3, 0x28} has the right length but is not valid UTF-8.
    std::optional<std::vector<std::uint8_t>> bytes;
    // The fallback frame has no side prefix although the side is Left, so a defaulted side can be
    // told from a decoded "left". Matching is case-sensitive: "Right" falls back too.
    const char* frame;
    HandSide side;
    const char* warn;  // nullptr: no WARN
  } cases[] = {
      {text("left"), "l_hand_emf_tx", HandSide::Left, nullptr},
      {text("right"), "r_hand_emf_tx", HandSide::Right, nullptr},
      {text("Right"), "hand_emf_tx", HandSide::Left, "Unknown hand_side value \"Right\", defaulting to Left / \"hand_emf_tx\""},
      {text(""), "hand_emf_tx", HandSide::Left, "Unknown hand_side value \"\", defaulting to Left / \"hand_emf_tx\""},
      {std::nullopt, "hand_emf_tx", HandSide::Left, "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\""},
      {std::vector<std::uint8_t>{0x05, 'r'}, "hand_emf_tx", HandSide::Left,
       "Failed to deserialize hand_side: Hit the end of buffer, expected more data, defaulting to Left / \"hand_emf_tx\""},
      {std::vector<std::uint8_t>{0x02, 0xC3, 0x28}, "hand_emf_tx", HandSide::Left, "Failed to deserialize hand_side: "},
  };
  for (const auto& c : cases) {
    tovi_sim::LogCapture logs;
    // The span only borrows the bytes of the table entry, which outlives the call.
    std::optional<std::span<const std::uint8_t>> v;
    if (c.bytes) v = std::span<const std::uint8_t>(*c.bytes);
    const auto got = gh::hand_side_from_dep_params(v);
    EXPECT_EQ(got.frame, c.frame);
    EXPECT_EQ(got.side, c.side);
    if (c.warn) {
      EXPECT_TRUE(logs.contains(std::string("WARN ") + std::string(gh::kSharedTarget) + ": " + c.warn)) << c.frame;
    } else {
      // A recognised side must log nothing at all, not merely no warning.
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(GloveTactileLengthGate, AcceptsOnlyTheExpectedLengthAndLogsOnlyWhenTheVerdictChanges) {
  struct Case {
    // Verdict 0 accepts and any other rejects. {1, 1, 2} logs for the first 1 and for the 2, so
    // two errors. In {1, 0, 1} the accepted length in between makes the second 1 a change again,
    // so also two.
    std::vector<std::uint8_t> verdicts;
    std::size_t errors;
  } cases[] = {{{1, 1, 2}, 2}, {{1, 0, 1}, 2}, {{0, 0}, 0}, {{2, 2, 2}, 1}, {{7, 1, 7}, 3}};
  int n = 0;
  for (const auto& c : cases) {
    // The gate remembers the last verdict between calls, so each case needs its own serial. With a
    // shared one, a case could start on the verdict that the previous case ended with and lose its
    // first error.
    const std::string serial = "GATE" + std::to_string(n++);
    tovi_sim::LogCapture logs;
    for (auto v : c.verdicts) EXPECT_EQ(gh::tactile_length_gate("tactile_residual", 0x0100, v, 768, serial), v == 0);
    EXPECT_EQ(logs.count_containing("ERROR " + std::string(gh::kSharedTarget) + ": tactile_len_mismatch"), c.errors)
        << serial;
  }
  tovi_sim::LogCapture logs;
  (void)gh::tactile_length_gate("tactile_binary", 0x0101, 1, 768, "GATE-TEXT");
  (void)gh::tactile_length_gate("tactile_binary", 0x0101, 3, 5, "GATE-TEXT");
  // Verdict 1 selects the legacy wording and verdict 3 the general one. Both lines appear for the
  // same serial because the second call changes the verdict.
  EXPECT_TRUE(logs.contains(
      "tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). sn=GATE-TEXT "
      "topic=tactile_binary schema_id=0x0101 actual=768 \u2014 rejecting (not derived/rendered/recorded as new contract)"));
  EXPECT_TRUE(logs.contains(
      "tactile_len_mismatch: corrupt/unsupported tactile length. sn=GATE-TEXT topic=tactile_binary schema_id=0x0101 "
      "actual=5 expected=744 \u2014 rejecting"));
}

}  // namespace
