// Line format, routing, level directives, the noise filter, dated names and
// the parameter-key classifiers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tovi_sdk/log/local_time.hpp"
#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_sdk/log/param_log.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_core/platform/system.hpp"

namespace tovi_sdk::log {
namespace {

TEST(LogLine, FormatWithPaddedLevel) {
  EXPECT_EQ(format_log_line("2026-01-05T10:11:12", LogLevel::Warn, "text"), "[2026-01-05T10:11:12 WARN  tovi_sdk] text\n");
  EXPECT_EQ(format_log_line("2026-01-05T10:11:12", LogLevel::Info, "a b"), "[2026-01-05T10:11:12 INFO  tovi_sdk] a b\n");
  EXPECT_EQ(format_log_line("2026-01-05T10:11:12", LogLevel::Error, ""), "[2026-01-05T10:11:12 ERROR tovi_sdk] \n");
  EXPECT_EQ(format_log_line("2026-01-05T10:11:12", LogLevel::Debug, "x"), "[2026-01-05T10:11:12 DEBUG tovi_sdk] x\n");
  EXPECT_EQ(format_log_line("2026-01-05T10:11:12", LogLevel::Trace, "x"), "[2026-01-05T10:11:12 TRACE tovi_sdk] x\n");
  EXPECT_EQ(overload_report_line(952, "2026-01-05T10:11:12"),
            "[2026-01-05T10:11:12 WARN  tovi_sdk] logging sink overloaded: 952 message(s) dropped\n");
}

// The build-information text; the start-up line shows its first 8 digits (log_init_test).
TEST(BuildInfo, KeyThenFortyLowerCaseHexDigits) {
  const std::string_view text = build_info_text();
  ASSERT_EQ(text.size(), 60u) << text;
  EXPECT_EQ(text.substr(0, 20), "TOVI_SDK_GIT_COMMIT=");
  EXPECT_EQ(text.substr(20).find_first_not_of("0123456789abcdef"), std::string_view::npos) << text;
  EXPECT_EQ(build_commit(), text.substr(20, 40));
}

TEST(LogLine, LocalStampOfAKnownInstant) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  tovi_core::platform::set_env_var("TZ", "UTC");
  ::tzset();
  // 2026-01-05T10:11:12Z
  const LocalStamp s = local_stamp(static_cast<std::time_t>(1767607872));
  EXPECT_EQ(s.view(), "2026-01-05T10:11:12");
  EXPECT_EQ(s.date, (LocalDate{2026, 1, 5}));
  EXPECT_EQ(format_log_line(s.view(), LogLevel::Warn, "text"), "[2026-01-05T10:11:12 WARN  tovi_sdk] text\n");
  // One second before and at midnight: two dates.
  EXPECT_EQ(local_stamp(1767657599).date, (LocalDate{2026, 1, 5}));
  EXPECT_EQ(local_stamp(1767657600).date, (LocalDate{2026, 1, 6}));
  if (old) tovi_core::platform::set_env_var("TZ", saved); else tovi_core::platform::unset_env_var("TZ");
  ::tzset();
}

TEST(LogRouteOfTarget, BySuffix) {
  EXPECT_EQ(route_of_target("tovi_sdk::error_codes"), LogRoute::Both);
  EXPECT_EQ(route_of_target("tovi_sdk::error_codes::file_only"), LogRoute::FileOnly);
  EXPECT_EQ(route_of_target("tovi_sdk::error_codes::terminal_only"), LogRoute::TerminalOnly);
  EXPECT_EQ(route_of_target("file_only"), LogRoute::Both);
  EXPECT_EQ(route_of_target("x::file_only::y"), LogRoute::Both);
  EXPECT_EQ(route_of_target(""), LogRoute::Both);
}

TEST(DefaultLogFilter, PerLevel) {
  EXPECT_EQ(default_log_filter(LogLevel::Info),
            "info,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,uhlc=off,"
            "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error");
  EXPECT_EQ(default_log_filter(LogLevel::Off).rfind("off,zenoh=off,zenoh_transport=off,zenoh_link=off,", 0), 0u);
  EXPECT_EQ(default_log_filter(LogLevel::Error).rfind("error,zenoh=error,zenoh_transport=error,zenoh_link=error,", 0), 0u);
  EXPECT_EQ(default_log_filter(LogLevel::Debug).rfind("debug,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,", 0), 0u);
}

TEST(LogFilter, DefaultStringOfInfo) {
  const LogFilter f = LogFilter::parse(default_log_filter(LogLevel::Info));
  struct Case {
    LogLevel level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {LogLevel::Info, "tovi_sdk::manager", true},
      {LogLevel::Debug, "tovi_sdk::manager", false},
      {LogLevel::Info, "zenoh::session", false},
      {LogLevel::Warn, "zenoh::session", true},
      {LogLevel::Warn, "zenoh_transport::unicast", true},
      {LogLevel::Info, "zenoh_link::tcp", false},
      {LogLevel::Error, "uhlc", false},
      {LogLevel::Error, "zenoh::net::routing::dispatcher::pubsub", false},
      {LogLevel::Error, "zenoh::net::runtime::orchestrator", true},
      {LogLevel::Warn, "zenoh::net::runtime::orchestrator", false},
      {LogLevel::Off, "tovi_sdk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target << int(c.level);
  EXPECT_EQ(f.max_level(), LogLevel::Info);
}

TEST(LogFilter, DirectiveSyntax) {
  struct Case {
    const char* directives;
    const char* target;
    LogLevel expect;
    LogLevel max;
  };
  const Case cases[] = {
      {"", "a", LogLevel::Error, LogLevel::Error},
      {"debug", "a", LogLevel::Debug, LogLevel::Debug},
      {"WARN", "a", LogLevel::Warn, LogLevel::Warn},
      {"tovi_sdk=trace", "tovi_sdk::hub", LogLevel::Trace, LogLevel::Trace},
      {"tovi_sdk=trace", "tovi_client", LogLevel::Off, LogLevel::Trace},
      {"info, tovi_sdk::hub = debug ", "tovi_sdk::hub::x", LogLevel::Debug, LogLevel::Debug},
      {"info,tovi_sdk::hub=debug", "tovi_sdk::manager", LogLevel::Info, LogLevel::Debug},
      {"tovi_sdk", "tovi_sdk::x", LogLevel::Trace, LogLevel::Trace},          // bare target: everything
      {"info,a=bogus", "a", LogLevel::Info, LogLevel::Info},                   // unknown level ignored
      {"a=debug,a=error", "a", LogLevel::Error, LogLevel::Error},              // later replaces earlier
      {"warn,,info", "x", LogLevel::Info, LogLevel::Info},                     // last bare level wins
      {"a=warn,ab=trace", "abc", LogLevel::Trace, LogLevel::Trace},            // longest prefix decides
      {"a=warn,ab=trace", "ax", LogLevel::Warn, LogLevel::Trace},
  };
  for (const auto& c : cases) {
    const LogFilter f = LogFilter::parse(c.directives);
    EXPECT_EQ(f.level_for(c.target), c.expect) << c.directives << " / " << c.target;
    EXPECT_EQ(f.max_level(), c.max) << c.directives;
  }
}

TEST(NoiseFilter, CloseNoticesByPort) {
  const std::string_view t = "zenoh_transport::unicast::establishment::open";
  const auto msg = [](std::string_view dst) {
    return "Received a close message (reason GENERIC) in response to an OpenSyn on: TransportLinkUnicast { src: "
           "tcp/127.0.0.1:5000, dst: " +
           std::string(dst);
  };
  struct Case {
    std::string target;
    std::string message;
    bool dropped;
  };
  const Case cases[] = {
      {std::string(t), msg("tcp/10.0.0.5:7448, mtu: 1000 }"), true},
      {std::string(t), msg("tcp/10.0.0.5:7447, mtu: 1000 }"), false},
      {std::string(t), msg("tcp/10.0.0.5:7448}"), true},
      {std::string(t), msg("tcp/10.0.0.5:7448"), true},                 // end of message
      {std::string(t), msg("tcp/10.0.0.5:7448\u00a0rest"), true},      // Unicode blank ends it
      {std::string(t), msg("tcp/10.0.0.5:7448?iface=eth0, x"), true},   // query cut off
      {std::string(t), msg("tcp/[::1]:7447#frag"), false},
      {std::string(t), msg("tcp/10.0.0.5, mtu"), false},               // no port
      {std::string(t), msg("tcp/10.0.0.5:99999,"), false},              // not a u16
      {std::string(t), msg("tcp/10.0.0.5:, x"), false},
      {std::string(t), "Received a close message (reason GENERIC) dst: tcp/1.2.3.4:1", false},  // no OpenSyn
      {"zenoh_transport::unicast", msg("tcp/10.0.0.5:7448,"), false},  // other target
  };
  for (const auto& c : cases) EXPECT_EQ(filter_log_noise(c.target, c.message), c.dropped) << c.message;
}

TEST(DatedNames, LogFileDate) {
  struct Case {
    const char* name;
    const char* prefix;
    std::optional<LocalDate> date;
  };
  const Case cases[] = {
      {"sdk_2026-01-05.log", "sdk_", LocalDate{2026, 1, 5}},
      {"studio_2026-12-31.log", "studio_", LocalDate{2026, 12, 31}},
      {"cli_2024-02-29.jsonl", "cli_", LocalDate{2024, 2, 29}},
      {"device_2026-01-05.bin", "device_", LocalDate{2026, 1, 5}},
      {"device_text_2026-01-05.bin", "device_text_", LocalDate{2026, 1, 5}},
      {"device_text_2026-01-05.bin", "device_", std::nullopt},
      {"sdk_2026-1-05.log", "sdk_", std::nullopt},
      {"sdk_latest.log", "sdk_", std::nullopt},
      {"sdk_2026-01-05.txt", "sdk_", std::nullopt},
      {"sdk_2025-02-29.log", "sdk_", std::nullopt},
      {"sdk_2026-13-01.log", "sdk_", std::nullopt},
      {"sdk_2026+01-05.log", "sdk_", std::nullopt},
      {"sdk_2026-01-05.log", "other_", std::nullopt},
      {"cli_2026-01-05.log", "cli_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_date(c.name, c.prefix), c.date) << c.name << " " << c.prefix;
}

TEST(ParamLog, Classify) {
  using param_log::ParamClass;
  using param_log::classify_param_path;
  EXPECT_EQ(classify_param_path("calibration.hand_model_path"), ParamClass::Known);
  EXPECT_EQ(classify_param_path("glove.zone_map"), ParamClass::Bulky);
  EXPECT_EQ(classify_param_path("my_zone_map"), ParamClass::Other);
  EXPECT_EQ(classify_param_path("foo/serial_number"), ParamClass::Known);
  EXPECT_EQ(classify_param_path("imu_mount.palm.b_palm_emf"), ParamClass::Known);
  EXPECT_EQ(classify_param_path("x/hand_model_content"), ParamClass::Bulky);
  EXPECT_EQ(classify_param_path("serial_number_2"), ParamClass::Other);
  EXPECT_EQ(classify_param_path(""), ParamClass::Other);
  EXPECT_TRUE(param_log::is_hand_model_path_param("calibration.hand_model_path"));
  EXPECT_FALSE(param_log::is_hand_model_path_param("calibration/hand_model_path"));
}

}  // namespace
}  // namespace tovi_sdk::log
