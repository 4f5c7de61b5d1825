/*
 * Checks that tovi_describe_error turns a written error code into one fixed-size record, and that
 * a failed call answers with a status, a last-error text and a zeroed record. Records are filled
 * with junk before the calls whose bytes are examined, so a byte left unwritten shows. The last
 * test pins how long the text lasts: a later success keeps it, and another thread does not see it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "tovi/tovi.h"

namespace {

std::string last_error() {
  const char* e = tovi_last_error();
  return e ? e : "";
}

// Goes byte by byte, so padding and the bytes behind the end of each text count too, which a
// field-by-field check would miss.
bool all_zero(const ToviErrorDescription& d) {
  const auto* p = reinterpret_cast<const unsigned char*>(&d);
  for (std::size_t i = 0; i < sizeof d; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(DescribeError, EveryWrittenFormOfACodeGivesOneRecord) {
  // The middle part does not change the result: 00, 07 and 255 all give code 3, as do the E-
  // prefix in either case and the form that joins the first two parts.
  for (const char* code : {"11-00-0003", "E-11-00-0003", "e-11-00-0003", "1100-0003", "11-255-0003", "11-07-0003"}) {
    ToviErrorDescription d;
    std::memset(&d, 0xAB, sizeof d);
    ASSERT_EQ(tovi_describe_error(code, &d), TOVI_OK) << code;
    EXPECT_EQ(d.code, 3) << code;
    EXPECT_EQ(d.is_test, 0);
    EXPECT_STREQ(d.name, "EmfConfidenceLow");
    EXPECT_STREQ(d.level, "Warning");
    EXPECT_STREQ(d.clear_policy, "AutoClear");
    EXPECT_GT(std::strlen(d.title), 0u);
    EXPECT_GT(std::strlen(d.description), 0u);
    EXPECT_GT(std::strlen(d.action), 0u);
    // zero after each text, and the last byte
    EXPECT_EQ(d.name[sizeof d.name - 1], '\0');
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&d)[851], 0);
  }
  ToviErrorDescription hand;
  ASSERT_EQ(tovi_describe_error("01-00-0001", &hand), TOVI_OK);
  EXPECT_STREQ(hand.name, "TestWarning");
  EXPECT_EQ(hand.is_test, 1);
}

TEST(DescribeError, FailuresLeaveTheRecordZeroWithTheirTexts) {
  struct Case {
    const char* code;
    ToviStatus want;
    const char* text;
  };
  const Case cases[] = {
      {"00-00-0000", TOVI_ERR_NOT_FOUND, "tovi_describe_error: no active error (code 0)"},
      {"11-00-0000", TOVI_ERR_NOT_FOUND, "tovi_describe_error: no active error (code 0)"},
      {"11-05-abcd", TOVI_ERR_NOT_FOUND, "tovi_describe_error: unknown code 11-05-ABCD"},
      {"7F-05-0003", TOVI_ERR_NOT_FOUND, "tovi_describe_error: unknown code 7F-05-0003"},
      {"7-1-2", TOVI_ERR_INVALID_ARG, "tovi_describe_error: not a full code (expected AA-BB-CCCC): 7-1-2"},
      {"", TOVI_ERR_INVALID_ARG, "tovi_describe_error: not a full code (expected AA-BB-CCCC): "},
      {nullptr, TOVI_ERR_INVALID_ARG, "null string pointer"},
      {"\xFF", TOVI_ERR_INVALID_ARG, "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    ToviErrorDescription d;
    std::memset(&d, 0xAB, sizeof d);
    EXPECT_EQ(tovi_describe_error(c.code, &d), c.want) << c.text;
    EXPECT_EQ(last_error(), c.text);
    EXPECT_TRUE(all_zero(d)) << c.text;
  }
  // The code is a good one here, so the refusal can only come from the NULL record.
  EXPECT_EQ(tovi_describe_error("11-00-0003", nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_describe_error: NULL out");
}

TEST(LastError, PerThreadAndKeptAcrossSuccess) {
  ToviErrorDescription d;
  ASSERT_EQ(tovi_describe_error("7-1-2", &d), TOVI_ERR_INVALID_ARG);
  ASSERT_EQ(tovi_describe_error("11-00-0003", &d), TOVI_OK);
  EXPECT_EQ(last_error(), "tovi_describe_error: not a full code (expected AA-BB-CCCC): 7-1-2");
  std::string other = "unset";
  // The join makes it valid to read other afterwards; "unset" would remain if the thread's body
  // had not run.
  std::thread([&] { other = tovi_last_error() == nullptr ? "null" : tovi_last_error(); }).join();
  EXPECT_EQ(other, "null");
}

}  // namespace
