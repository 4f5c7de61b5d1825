// Installing the process's logger (each test runs in its own process under
// ctest; run directly, only the first of them installs).
#ifndef _WIN32  // standard error captured through dup2 of POSIX file descriptors
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_sdk/error_codes/history.hpp"
#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/sdk_log_lines.hpp"
#include "tovi_core/platform/system.hpp"

namespace tovi_sdk::log {
namespace {

using tovi_testing::read_all;
using tovi_testing::is_sdk_line;
using tovi_testing::has_sdk_line;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends standard error to a file for the test's duration.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& p) : saved_(::dup(2)) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(SdkLoggerInit, FirstInitWinsAndLogsFileAndVersion) {
  if (sdk_logger_installed()) GTEST_SKIP() << "installed by an earlier test of this process";
  tovi_testing::TempHome home;
  tovi_core::platform::unset_env_var(kLogFilterEnv);
  const fs::path dir = home.path() / ".tovi" / "logs";
  fs::create_directories(dir);
  for (int d = 1; d <= 9; ++d) std::ofstream(dir / fmt::format("sdk_2020-01-0{}.log", d)) << "old\n";
  const fs::path err = home.path() / "stderr.txt";
  {
    StderrToFile redirect(err);
    sdk_logger_init(LogLevel::Info);
    sdk_logger_init(LogLevel::Trace);  // changes nothing
    EXPECT_EQ(tovi_core::log::max_level(), LogLevel::Info);
    TOVI_LOG_DEBUG("tovi_sdk::manager", "not shown");
    TOVI_LOG_INFO("tovi_sdk::manager", "shown {}", 1);
    TOVI_LOG_INFO("zenoh::session", "filtered");
    TOVI_LOG_WARN("zenoh::session", "zenoh warn");
    const auto t0 = std::chrono::steady_clock::now();
    shutdown_logger();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  const fs::path file = sdk_log_file_path(dir, now_local().date);
  const std::string content = read_all(file);
  EXPECT_TRUE(has_sdk_line(content, "INFO ", "SDK log file: " + file.string())) << content;
  const auto version_at = content.find("INFO  tovi_sdk] Tovi SDK 2026.11.23 (");
  ASSERT_NE(version_at, std::string::npos) << content;
  const std::string commit = content.substr(version_at + 37, 10);
  EXPECT_EQ(commit.substr(8), ")\n");
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), 8u) << commit;
  EXPECT_EQ(commit.substr(0, 8), build_commit().substr(0, 8));
  EXPECT_NE(content.find("shown 1\n"), std::string::npos);
  EXPECT_NE(content.find("zenoh warn\n"), std::string::npos);
  EXPECT_EQ(content.find("not shown"), std::string::npos);
  EXPECT_EQ(content.find("filtered"), std::string::npos);
  EXPECT_EQ(read_all(err), content);  // every line also went to the terminal
  // Six old files and today's remain.
  std::size_t sdk_files = 0;
  for (const auto& e : fs::directory_iterator(dir)) sdk_files += log_file_date(e.path().filename().string(), "sdk_") ? 1 : 0;
  EXPECT_EQ(sdk_files, 7u);
  EXPECT_FALSE(fs::exists(dir / "sdk_2020-01-01.log"));
  EXPECT_FALSE(fs::exists(dir / "sdk_2020-01-03.log"));
  EXPECT_TRUE(fs::exists(dir / "sdk_2020-01-04.log"));
}

TEST(SdkLoggerInit, EnvironmentDirectivesReplaceTheDefaultAndTurnOffTheNoiseFilter) {
  if (sdk_logger_installed()) GTEST_SKIP() << "installed by an earlier test of this process";
  tovi_testing::TempHome home;
  tovi_core::platform::set_env_var(kLogFilterEnv, "tovi_sdk::hub=trace,zenoh_transport=debug");
  const fs::path err = home.path() / "stderr.txt";
  {
    StderrToFile redirect(err);
    sdk_logger_init(LogLevel::Error);
    tovi_core::platform::unset_env_var(kLogFilterEnv);
    EXPECT_EQ(tovi_core::log::max_level(), LogLevel::Trace);
    TOVI_LOG_TRACE("tovi_sdk::hub", "hub trace");
    TOVI_LOG_ERROR("tovi_sdk::manager", "no default level");
    TOVI_LOG_DEBUG("zenoh_transport::unicast::establishment::open",
                   "Received a close message (reason GENERIC) in response to an OpenSyn, dst: tcp/10.0.0.5:7448, x");
    shutdown_logger();
  }
  const std::string content = read_all(err);
  EXPECT_NE(content.find("TRACE tovi_sdk] hub trace\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("no default level"), std::string::npos);
  EXPECT_NE(content.find("tcp/10.0.0.5:7448"), std::string::npos);  // kept: the noise filter is off
  EXPECT_EQ(content.find("SDK log file"), std::string::npos);      // info is not admitted for that target
}

TEST(SdkLoggerInit, WithoutInitNothingIsLoggedAndShutdownReturns) {
  if (sdk_logger_installed()) GTEST_SKIP() << "installed by an earlier test of this process";
  tovi_testing::TempHome home;
  EXPECT_FALSE(tovi_core::log::enabled(LogLevel::Error, "tovi_sdk"));
  const auto t0 = std::chrono::steady_clock::now();
  shutdown_logger();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE(fs::exists(home.path() / ".tovi"));
}

}  // namespace
}  // namespace tovi_sdk::log
#endif
