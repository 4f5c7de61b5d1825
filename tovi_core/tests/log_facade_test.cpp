// The log facade: level gate, sink filter before formatting, record contents, sink swaps.
#include "tovi_core/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/platform/thread.hpp"

namespace tlog = tovi_core::log;
using tlog::LogLevel;

namespace {

// Holds owned strings, so a test can read a record after the log() call that delivered it has
// returned.
struct Captured {
  LogLevel level;
  std::string target, message, file, thread;
  std::uint32_t line;
};

class CaptureSink : public tlog::Sink {
 public:
  explicit CaptureSink(std::string prefix = "") : prefix_(std::move(prefix)) {}
  // Counting the calls lets a test tell a message stopped by the level gate from one refused here.
  // An empty prefix accepts every target, and a target shorter than the prefix is refused, because
  // substr() stops at the end of the text.
  bool enabled(const tlog::Metadata& m) const override {
    std::lock_guard l(mu);
    ++enabled_calls;
    return m.target.substr(0, prefix_.size()) == prefix_;
  }
  void log(const tlog::Record& r) override {
    std::lock_guard l(mu);
    // The file pointer may be null, as for records from tlog::log(), and is stored as an empty
    // string.
    records.push_back({r.level, std::string(r.target), std::string(r.message), r.file ? r.file : "",
                       std::string(r.thread_name), r.line});
  }
  // Mutable because enabled() is const but still locks and counts. The lock is needed as several
  // threads may log to one sink.
  mutable std::mutex mu;
  mutable int enabled_calls = 0;
  std::vector<Captured> records;

 private:
  std::string prefix_;
};

// Counts how often it is formatted.
struct Costly {
  // A pointer, so that copies of the object all add to the caller's one counter.
  int* formatted;
};

}  // namespace

// A specialisation of an fmt template cannot be declared inside the unnamed namespace, which is
// why that namespace is closed above and opened again below.
template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Costly& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace {

int evaluated = 0;
// The side effect shows whether a logging macro evaluated its arguments.
int touch() { return ++evaluated; }

TEST(LogLevels, NamesAndParsing) {
  struct Case {
    LogLevel l;
    const char* name;
    const char* label;
  };
  const Case cases[] = {{LogLevel::Off, "off", "OFF"},       {LogLevel::Error, "error", "ERROR"},
                        {LogLevel::Warn, "warn", "WARN"},    {LogLevel::Info, "info", "INFO"},
                        {LogLevel::Debug, "debug", "DEBUG"}, {LogLevel::Trace, "trace", "TRACE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tlog::level_name(c.l), c.name);
    EXPECT_EQ(tlog::level_label(c.l), c.label);
    EXPECT_EQ(tlog::parse_level(c.name), c.l);
    EXPECT_EQ(tlog::parse_level(c.label), c.l);
    // c refers into the array, so the subtraction gives its index. This pins the numeric order
    // from Off = 0 to Trace = 5.
    EXPECT_EQ(static_cast<int>(c.l), static_cast<int>(&c - cases));
  }
  EXPECT_EQ(tlog::parse_level("Warn"), LogLevel::Warn);
  // Letter case does not matter, but the whole name must match; other words, empty text and digits
  // give no level.
  EXPECT_FALSE(tlog::parse_level("warning"));
  EXPECT_FALSE(tlog::parse_level(""));
  EXPECT_FALSE(tlog::parse_level("3"));
}

TEST(LogFacade, SilentByDefault) {
  EXPECT_EQ(tlog::max_level(), LogLevel::Off);
  evaluated = 0;
  TOVI_LOG_ERROR("tovi_sdk::manager", "value {}", touch());
  EXPECT_EQ(evaluated, 0);  // arguments are not evaluated
  EXPECT_FALSE(tlog::enabled(LogLevel::Error, "tovi_sdk::manager"));
  // With the level gate fully open, only the sink is left to answer no.
  tlog::set_max_level(LogLevel::Trace);
  EXPECT_FALSE(tlog::enabled(LogLevel::Error, "tovi_sdk::manager"));  // the silent sink says no
  // The level is shared by the whole process, so it is put back for tests that may run later in
  // it.
  tlog::set_max_level(LogLevel::Off);
}

TEST(LogFacade, RecordCarriesEverything) {
  auto sink = std::make_shared<CaptureSink>();
  {
    // The inner block ends the scope before the checks below it, which need the previous sink and
    // level back in place.
    tlog::ScopedSink scope(sink, LogLevel::Info);
    TOVI_LOG_INFO("tovi_sdk::manager", "connected to {} after {} tries", "HX-01", 3);
    // Must stay directly below the logging call, since it derives that call's line number from its
    // own.
    const int line = __LINE__ - 1;
    TOVI_LOG_WARN("tovi_client::transport", "plain");
    // The function form records no file name, unlike the macros. write() takes finished text, so
    // its braces stay as they are.
    tlog::log(LogLevel::Error, "tovi_core::x", "n={:04X}", 0xAB);
    tlog::write(LogLevel::Info, "tovi_core::y", "ready {} text");

    ASSERT_EQ(sink->records.size(), 4u);
    const auto& r = sink->records[0];
    EXPECT_EQ(r.level, LogLevel::Info);
    EXPECT_EQ(r.target, "tovi_sdk::manager");
    EXPECT_EQ(r.message, "connected to HX-01 after 3 tries");
    EXPECT_NE(r.file.find("log_facade_test.cpp"), std::string::npos);
    EXPECT_EQ(r.line, static_cast<std::uint32_t>(line));
    EXPECT_EQ(sink->records[1].level, LogLevel::Warn);
    EXPECT_EQ(sink->records[2].message, "n=00AB");
    EXPECT_EQ(sink->records[2].file, "");
    EXPECT_EQ(sink->records[3].message, "ready {} text");
  }
  EXPECT_EQ(tlog::max_level(), LogLevel::Off);  // restored
  TOVI_LOG_ERROR("tovi_sdk::manager", "after scope");
  EXPECT_EQ(sink->records.size(), 4u);
}

TEST(LogFacade, MaxLevelGateSkipsSinkAndArguments) {
  auto sink = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope(sink, LogLevel::Warn);
  evaluated = 0;
  TOVI_LOG_INFO("tovi_sdk::a", "{}", touch());
  TOVI_LOG_DEBUG("tovi_sdk::a", "{}", touch());
  TOVI_LOG_TRACE("tovi_sdk::a", "{}", touch());
  tlog::log(LogLevel::Info, "tovi_sdk::a", "x");
  tlog::write(LogLevel::Off, "tovi_sdk::a", "never");
  EXPECT_EQ(evaluated, 0);
  // Zero calls show that the level gate comes before the sink is asked.
  EXPECT_EQ(sink->enabled_calls, 0);
  EXPECT_TRUE(sink->records.empty());
  tlog::set_max_level(LogLevel::Trace);
  // Off is 0, the lowest value, so a plain "not above the maximum" comparison would let it
  // through; it has to be refused as a message level even at Trace.
  EXPECT_FALSE(tlog::level_enabled(LogLevel::Off));
  EXPECT_TRUE(tlog::level_enabled(LogLevel::Trace));
}

TEST(LogFacade, SinkFilterRunsBeforeFormatting) {
  auto sink = std::make_shared<CaptureSink>("tovi_sdk");
  tlog::ScopedSink scope(sink, LogLevel::Trace);
  int formatted = 0;
  // The level passes but the target lacks the prefix, so the sink is asked once and the argument
  // is never formatted.
  TOVI_LOG_DEBUG("zenoh_transport::unicast", "{}", Costly{&formatted});
  EXPECT_EQ(sink->enabled_calls, 1);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink->records.empty());
  TOVI_LOG_DEBUG("tovi_sdk::hub", "{}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].message, "costly");
  EXPECT_TRUE(tlog::enabled(LogLevel::Debug, "tovi_sdk::x"));
  EXPECT_FALSE(tlog::enabled(LogLevel::Debug, "zenoh"));
}

TEST(LogFacade, FullThreadName) {
  auto sink = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope(sink, LogLevel::Info);
  std::thread t([] {
    // The name has 22 characters, while Linux keeps only 15 for a thread, so the record's name
    // cannot come from the kernel's copy.
    tovi_core::platform::set_current_thread_name("tovi-recording-monitor");
    TOVI_LOG_INFO("tovi_recording::watch", "tick");
  });
  t.join();
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].thread, "tovi-recording-monitor");
}

class ThrowingSink : public tlog::Sink {
 public:
  bool enabled(const tlog::Metadata&) const override { return true; }
  void log(const tlog::Record&) override { throw std::runtime_error("disk full"); }
};

TEST(LogFacade, NeverThrows) {
  // The sink accepts every message and then throws from log(), so the exception has to be stopped
  // inside the facade.
  tlog::ScopedSink scope(std::make_shared<ThrowingSink>(), LogLevel::Info);
  EXPECT_NO_THROW(TOVI_LOG_INFO("t", "x {}", 1));
  EXPECT_NO_THROW(tlog::write(LogLevel::Info, "t", "y"));
  auto capture = std::make_shared<CaptureSink>();
  tlog::ScopedSink inner(capture, LogLevel::Info);
  // fmt::runtime() moves the format check from compile time to run time, where two placeholders
  // with one argument fail.
  EXPECT_NO_THROW(TOVI_LOG_INFO("t", fmt::runtime("{} {}"), 1));  // bad runtime format: dropped
  EXPECT_TRUE(capture->records.empty());
}

TEST(LogFacade, ConcurrentLoggingAndSinkSwaps) {
  auto a = std::make_shared<CaptureSink>();
  auto b = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope(a, LogLevel::Info);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int k = 0; k < 500; ++k) TOVI_LOG_INFO("tovi_sdk::t", "{} {}", i, k);
    });
  }
  // Swaps the sink while the four threads are still logging: odd steps install a, even steps b.
  for (int k = 0; k < 50; ++k) tlog::set_sink(k % 2 ? a : b);
  for (auto& t : threads) t.join();
  tlog::set_sink(a);
  // 4 threads x 500 messages make 2000. The sum holds only if each message reaches exactly one of
  // the two sinks, with none lost or doubled during a swap. The threads are joined by now, so the
  // records can be read without the lock.
  EXPECT_EQ(a->records.size() + b->records.size(), 2000u);
}

}  // namespace
