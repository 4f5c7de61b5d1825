// Programs that end badly after (or instead of) passing, for the Windows test registration: each
// test's body passes, then the process crashes, aborts or leaves without gtest's result. Every
// test here is registered as one that must fail (testing/CMakeLists.txt), so a run where one of
// them counts as passed (a crash that the runner takes for a pass) fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace {

void write_through_null() {
  static volatile int* volatile target = nullptr;
  *target = 1;
}

void crash_at_exit() { write_through_null(); }
void abort_at_exit() { std::abort(); }

struct BadEnd {
  const char* name;
  void (*at_exit)();  // run once the tests are over and gtest printed their result
  bool leave_in_the_body;  // leave with status 0 before gtest prints anything
};

void PrintTo(const BadEnd& c, std::ostream* os) { *os << c.name; }

class BadEndTest : public ::testing::TestWithParam<BadEnd> {};

TEST_P(BadEndTest, CountsAsFailed) {
  const BadEnd& c = GetParam();
  if (c.at_exit != nullptr) std::atexit(c.at_exit);
  if (c.leave_in_the_body) std::_Exit(0);
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Ends, BadEndTest,
                         ::testing::Values(BadEnd{"CrashAtExitAfterPassing", crash_at_exit, false},
                                           BadEnd{"AbortAtExitAfterPassing", abort_at_exit, false},
                                           BadEnd{"StatusZeroWithoutAResult", nullptr, true}),
                         [](const ::testing::TestParamInfo<BadEnd>& info) { return std::string(info.param.name); });

}  // namespace
