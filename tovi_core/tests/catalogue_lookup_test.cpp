// Lookups of the error catalogues and component tables, and the decimal parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovi_core/catalogue/catalogue.hpp"

namespace tovi_core::catalogue {
namespace {

std::string name_or_none(const ErrorCatalogueEntry* e) { return e ? std::string(e->name) : "<none>"; }

TEST(ErrorLookup, FindsCodesInTheRightCatalogue) {
  struct Case {
    const char* catalogue;
    std::uint16_t code;
    const char* name;
  };
  const Case cases[] = {
      {"hand", 0x1002, "CommTimeout"},
      {"hand", 0x1004, "<none>"},
      {"hand", 0x0000, "<none>"},
      {"hand", 0x0003, "Enc1BitRate"},
      {"glove", 0x0003, "EmfConfidenceLow"},
      {"glove", 0x2206, "<none>"},  // the glove catalogue skips this code
      {"glove", 0x2210, "HardwareFault"},
      {"hand", 0x1091, "HostLinkDown"},  // last stored hand entry
      {"hand", 0xFFFF, "<none>"},
      {"glove", 0x1002, "<none>"},
  };
  for (const auto& c : cases) {
    const auto* e = std::string_view(c.catalogue) == "hand" ? lookup_hand_error_code(c.code)
                                                             : lookup_glove_error_code(c.code);
    EXPECT_EQ(name_or_none(e), c.name) << c.catalogue << " " << c.code;
    if (e) {
      EXPECT_EQ(e->code, c.code);
    }
  }
}

TEST(ErrorLookup, HandCodeName) {
  EXPECT_EQ(hand_error_code_name(0x3211), "TransmissionSlip");
  EXPECT_EQ(hand_error_code_name(0x0001), "TestWarning");
  EXPECT_EQ(hand_error_code_name(0xFFFF), "Unknown");
  EXPECT_EQ(hand_error_code_name(0x2206), "Unknown");
}

// Entries whose every column is fixed: a guard against transcription faults.
TEST(ErrorLookup, FullyGivenHandEntries) {
  struct Row {
    std::uint16_t code;
    const char *name, *level, *policy, *component, *color, *audience;
    int grade, test, escalate;
    const char *title, *description, *action;
  };
  const Row rows[] = {
      {0x1002, "CommTimeout", "DeferredStop", "AutoClear", "joint", "red", "user", 1, 0, 1,
       "Host communication timed out",
       "No heartbeat was received from the main controller for one second while the hand was enabled.",
       "Inspect the bus connection. The fault clears automatically after communication remains stable for one "
       "second; the hand must then be re-enabled."},
      {0x0003, "Enc1BitRate", "Warning", "AutoClear", "joint", "green", "user", 2, 0, 0,
       "Encoder 1 data-quality flag rate is high",
       "A high proportion of frames from Encoder 1 have the chip's data-quality warning flag set.",
       "Inspect Encoder 1 and verify that its magnet is correctly positioned, seated, and aligned. The warning "
       "clears automatically when signal quality recovers."},
      {0x0017, "SoftLimitHit", "Warning", "AutoClear", "joint", "yellow", "user", 1, 0, 0,
       "Joint moved past the soft limit",
       "With the soft limit and the joint enabled, the joint's actual position went more than 0.01 rad beyond the "
       "user-set soft-limit range for at least 100 ms, typically from feedforward torque, an external force or "
       "overshoot.",
       "The warning clears automatically once the joint is back inside the range. Check feedforward torque and "
       "external load, and widen the soft limit if the range is too narrow."},
      {0x2105, "EnableRejectedNoCalib", "ImmediateStop", "ManualClear", "joint", "red", "user", 3, 0, 0,
       "Enable request rejected: calibration is incomplete",
       "Encoder calibration had not passed when the enable request was received.",
       "Complete the encoder calibration, clear the fault, and retry the enable request. Contact technical "
       "support if calibration cannot be completed."},
      {0x1081, "JointOffline", "DeferredStop", "AutoClear", "main_board", "red", "user", 1, 0, 0,
       "Joint is offline",
       "The joint did not respond by the end of the power-on confirmation window, or it dropped off the bus "
       "while running",
       "Check the power supply, then export the logs and contact after-sales support"},
      {0x0094, "DiagnosticsUnsupported", "Warning", "AutoClear", "sdk", "yellow", "user", 1, 0, 0,
       "The firmware does not support diagnostics",
       "The device firmware does not provide the diagnostics frame, so component states and values are "
       "unavailable",
       "Run tovi upgrade to upgrade the firmware"},
      {0x3201, "TestFatal", "Fatal", "NonClearable", "joint", "red", "test", 0, 1, 0, "Test-injected fatal fault",
       "SDK test injection", "Reset the hardware."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto* e = lookup_hand_error_code(r.code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, r.name);
    EXPECT_EQ(e->level, r.level);
    EXPECT_EQ(e->clear_policy, r.policy);
    EXPECT_EQ(e->component, r.component);
    EXPECT_EQ(e->color, r.color);
    EXPECT_EQ(e->audience, r.audience);
    EXPECT_EQ(e->grade, r.grade);
    EXPECT_EQ(e->test, r.test);
    EXPECT_EQ(e->escalate, r.escalate);
    EXPECT_EQ(e->title, r.title);
    EXPECT_EQ(e->description, r.description);
    EXPECT_EQ(e->action, r.action);
  }
  const auto* comm = lookup_hand_error_code(0x1002);
  EXPECT_EQ(comm->title_zh, "通信超时");
  EXPECT_EQ(comm->description_zh, "使能状态下持续 1 秒未收到主控心跳");
  EXPECT_EQ(comm->action_zh, "检查总线连接；通信恢复稳定 1 秒后自动清除，需重新使能");
}

TEST(ComponentLookup, HandComponents) {
  for (int id = 0; id <= 255; ++id) {
    const bool listed = id <= 25 || (id >= 31 && id <= 35) || id == 41 || id == 99;
    const auto* e = lookup_hand_component(static_cast<std::uint8_t>(id));
    EXPECT_EQ(e != nullptr, listed) << id;
    if (e) {
      EXPECT_EQ(e->id, id);
    }
  }
  const auto* host = lookup_hand_component(99);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->label, "HOST");
  EXPECT_EQ(host->kind, "host_link");
  const auto* f1s3 = lookup_hand_component(8);
  ASSERT_NE(f1s3, nullptr);
  EXPECT_EQ(f1s3->label, "F1S3");
  EXPECT_EQ(f1s3->name, "index_pip");
  EXPECT_EQ(lookup_hand_component(5)->audience, "internal");
}

TEST(ComponentLookup, GloveComponents) {
  EXPECT_EQ(lookup_glove_component(3), nullptr);
  EXPECT_EQ(lookup_glove_component(255), nullptr);
  const auto* pinky = lookup_glove_component(35);
  ASSERT_NE(pinky, nullptr);
  EXPECT_EQ(pinky->label, "IMU_PINKY");
  EXPECT_EQ(pinky->display_name, "Pinky IMU");
  const auto* tx = lookup_glove_component(11);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->label, "EMF_TX_X");
  EXPECT_EQ(tx->display_name, "EMF TX coil X");
}

TEST(ComponentLookup, GloveCodeComponents) {
  const std::vector<std::uint8_t> receivers = {20, 21, 22, 23, 24};
  for (std::uint16_t code : {std::uint16_t{0x0003}, std::uint16_t{0x2001}}) {
    auto ids = glove_error_code_components(code);
    ASSERT_TRUE(ids.has_value()) << code;
    EXPECT_EQ(std::vector<std::uint8_t>(ids->begin(), ids->end()), receivers);
    for (std::uint8_t id : *ids) EXPECT_EQ(lookup_glove_component(id)->label.substr(0, 7), "EMF_RX_");
  }
  EXPECT_FALSE(glove_error_code_components(0x2201).has_value());
  EXPECT_FALSE(glove_error_code_components(0).has_value());
}

TEST(ParseDecimalU8, AcceptsAndRejects) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> want;
  };
  const Case cases[] = {
      {"0", 0},        {"41", 41},      {"255", 255},          {"007", 7},          {"00", 0},
      {"", {}},        {"256", {}},     {"1234", {}},          {"-1", {}},          {"+1", {}},
      {" 1", {}},      {"1 ", {}},      {"1a", {}},            {"999", {}},         {"0x1", {}},
      {"\xd9\xa1", {}} /* Arabic-Indic one */,                 {std::string_view("1\0", 2), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal_u8(c.text), c.want) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace tovi_core::catalogue
