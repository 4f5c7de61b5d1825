#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "callback.hpp"
#include "export.hpp"
#include "handle.hpp"
#include "helpers.hpp"
#include "status.hpp"

namespace {

using tovi_sdk::SdkError;
using K = tovi_sdk::SdkErrorKind;
using namespace tovi_sdk_c;

std::string last() {
  const char* e = last_error();
  return e ? e : "(null)";
}

TEST(SdkErrorStatus, EveryKindHasItsStatus) {
  const std::vector<std::pair<K, ToviStatus>> rows = {
      {K::DeviceNotFound, TOVI_ERR_NOT_FOUND},
      {K::MultipleDevicesFound, TOVI_ERR_AMBIGUOUS_TARGET},
      {K::DeviceMismatch, TOVI_ERR_INTERNAL},
      {K::AmbiguousPath, TOVI_ERR_INTERNAL},
      {K::InvalidPathFormat, TOVI_ERR_INTERNAL},
      {K::PathNotFound, TOVI_ERR_NOT_FOUND},
      {K::ParamNotSet, TOVI_ERR_NOT_FOUND},
      {K::SchemaMismatch, TOVI_ERR_INTERNAL},
      {K::ProfileRequired, TOVI_ERR_INTERNAL},
      {K::DependencyNotMet, TOVI_ERR_INTERNAL},
      {K::AlgorithmError, TOVI_ERR_ALGORITHM},
      {K::Disconnected, TOVI_ERR_DISCONNECTED},
      {K::ConnectionTimeout, TOVI_ERR_TIMEOUT},
      {K::OperationTimeout, TOVI_ERR_TIMEOUT},
      {K::SerializeError, TOVI_ERR_PROTOCOL},
      {K::DeserializeError, TOVI_ERR_PROTOCOL},
      {K::NoData, TOVI_ERR_INTERNAL},
      {K::StreamClosed, TOVI_ERR_DISCONNECTED},
      {K::UnsupportedOperation, TOVI_ERR_UNSUPPORTED},
      {K::InvalidDeviceName, TOVI_ERR_INTERNAL},
      {K::AccessDenied, TOVI_ERR_UNSUPPORTED},
      {K::ClockJump, TOVI_ERR_INTERNAL},
      {K::InvalidConfig, TOVI_ERR_INTERNAL},
      {K::InvalidData, TOVI_ERR_INVALID_DATA},
      {K::Internal, TOVI_ERR_INTERNAL},
      {K::UpgradeAlreadyInProgress, TOVI_ERR_INTERNAL},
      {K::TactileCalibrationAlreadyInProgress, TOVI_ERR_INTERNAL},
      {K::ExecuteError, TOVI_ERR_INTERNAL},
      {K::AmbiguousHandedness, TOVI_ERR_AMBIGUOUS_TARGET},
      {K::SessionAlreadyExists, TOVI_ERR_SESSION_EXISTS},
      {K::NodeOffline, TOVI_ERR_NODE_OFFLINE},
      {K::ResourceBusy, TOVI_ERR_BUSY},
      {K::Storage, TOVI_ERR_STORAGE},
      {K::OperationTimeoutWithContext, TOVI_ERR_TIMEOUT},
  };
  ASSERT_EQ(rows.size(), tovi_sdk::kSdkErrorKindCount);
  for (const auto& [kind, status] : rows) {
    EXPECT_EQ(status_from_sdk_error(SdkError(kind)), status) << tovi_sdk::kind_name(kind);
  }
}

TEST(SdkErrorStatus, OnlyACancelledCalibrationIsCancelled) {
  struct Case {
    const char* operation;
    std::uint32_t code;
    ToviStatus want;
  };
  const Case cases[] = {
      {"calibrate", 0x4103, TOVI_ERR_CANCELLED},
      {"calibrate_tactile", 0x4103, TOVI_ERR_CANCELLED},
      {"calibrate_imu_mount", 0x4103, TOVI_ERR_INTERNAL},
      {"Calibrate", 0x4103, TOVI_ERR_INTERNAL},
      {"calibrate ", 0x4103, TOVI_ERR_INTERNAL},
      {"calibrate", 0x4104, TOVI_ERR_INTERNAL},
      {"calibrate", 0x14103, TOVI_ERR_INTERNAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_from_sdk_error(SdkError::execute_error(c.operation, c.code, "stopped")), c.want)
        << c.operation << " " << c.code;
  }
}

TEST(SdkErrorStatus, ReportStoresTheDisplayText) {
  EXPECT_EQ(report_sdk_error(SdkError::path_not_found("imu")), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last(), "Path not found: imu");
  EXPECT_EQ(report_sdk_error(SdkError::algorithm_error(std::string("a\0b", 3))), TOVI_ERR_ALGORITHM);
  EXPECT_EQ(last(), "<error contained NUL>");
}

TEST(HandErrorStatus, EveryHandKindHasItsStatusAndText) {
  namespace h2 = tovi_sdk::devices::tovi_hand_2;
  using HK = h2::Hand2Error::Kind;
  const ToviStatus want[18] = {
      TOVI_ERR_TIMEOUT,     TOVI_ERR_PROTOCOL,     TOVI_ERR_PROTOCOL,     TOVI_ERR_INVALID_ARG,  TOVI_ERR_PROTOCOL,
      TOVI_ERR_PROTOCOL,    TOVI_ERR_PROTOCOL,     TOVI_ERR_PROTOCOL,     TOVI_ERR_PROTOCOL,     TOVI_ERR_INVALID_ARG,
      TOVI_ERR_INVALID_ARG, TOVI_ERR_INVALID_ARG,  TOVI_ERR_TIMEOUT,      TOVI_ERR_INVALID_DATA, TOVI_ERR_NODE_OFFLINE,
      TOVI_ERR_INVALID_DATA, TOVI_ERR_INVALID_DATA, TOVI_ERR_PROTOCOL};
  for (int k = 0; k < 18; ++k) {
    const auto e = h2::Hand2Error::of(static_cast<HK>(k), "x");
    EXPECT_EQ(report_hand_2_error(e), want[k]) << k;
    EXPECT_EQ(last(), e.to_string()) << k;
  }
  // A wrapped SdkError is reported as itself: its status, its own text without "sdk error: ".
  EXPECT_EQ(report_hand_2_error(h2::Hand2Error::from(SdkError::node_offline("index"))), TOVI_ERR_NODE_OFFLINE);
  EXPECT_EQ(last(), SdkError::node_offline("index").to_string());
  EXPECT_EQ(report_hand_2_error(h2::Hand2Error::from(SdkError::operation_timeout())), TOVI_ERR_TIMEOUT);
  EXPECT_EQ(last(), "Operation timeout - device not responding");
}

TEST(HandErrorStatus, EveryDriverKindHasItsStatusAndText) {
  using DE = tovi_sdk::devices::tovi_hand::HandDriverError;
  const ToviStatus want[16] = {
      TOVI_ERR_NOT_FOUND, TOVI_ERR_PROTOCOL,     TOVI_ERR_DISCONNECTED, TOVI_ERR_INTERNAL,
      TOVI_ERR_PROTOCOL,  TOVI_ERR_TIMEOUT,      TOVI_ERR_PROTOCOL,     TOVI_ERR_PROTOCOL,
      TOVI_ERR_UNSUPPORTED, TOVI_ERR_INVALID_ARG, TOVI_ERR_DISCONNECTED, TOVI_ERR_TIMEOUT,
      TOVI_ERR_PROTOCOL,  TOVI_ERR_PROTOCOL,     TOVI_ERR_PROTOCOL,     TOVI_ERR_INTERNAL};
  for (int k = 0; k < 16; ++k) {
    const DE e(static_cast<DE::Kind>(k));
    EXPECT_EQ(report_hand_driver_error(e), want[k]) << k;
    EXPECT_EQ(last(), e.to_string()) << k;
  }
  EXPECT_EQ(report_hand_driver_error(DE::usb_device_not_found(0x0483, 0x2000, std::nullopt)), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last(), "USB device not found (vid=0483, pid=2000, sn=None)");
  EXPECT_EQ(report_hand_driver_error(DE(DE::Kind::SessionClosed)), TOVI_ERR_DISCONNECTED);
  EXPECT_EQ(last(), "hand session is closed (device was disconnected)");
}

TEST(RecordingErrorStatus, EveryKindHasItsStatusAndText) {
  using RE = tovi_recording::RecordingError;
  struct Row {
    RE error;
    ToviStatus status;
    std::string text;
  };
  // A failed subscription keeps its SdkError's status and shows it after the engine's prefix.
  const Row rows[] = {
      {RE::invalid_config("rate"), TOVI_ERR_INVALID_ARG, "invalid config: rate"},
      {RE::channel_not_found("sn/imu"), TOVI_ERR_NOT_FOUND, "channel not found: sn/imu"},
      {RE::duplicate_channel("sn/imu"), TOVI_ERR_INVALID_ARG, "duplicate channel: sn/imu"},
      {RE::unsupported_schema(0x8a1), TOVI_ERR_UNSUPPORTED, "unsupported schema: 0x08A1"},
      {RE::already_recording(), TOVI_ERR_INVALID_ARG, "already recording"},
      {RE::not_recording(), TOVI_ERR_INVALID_ARG, "not recording"},
      {RE::disk_full("/tmp/a.mcap"), TOVI_ERR_IO, "disk full: /tmp/a.mcap"},
      {RE::io(tovi_core::platform::IoError::from_errno(ENOENT)), TOVI_ERR_IO,
       "IO error: No such file or directory (os error 2)"},
      {RE::mcap_write("short write"), TOVI_ERR_IO, "MCAP write error: short write"},
      {RE::mcap_finish("index"), TOVI_ERR_IO, "MCAP finish error: index"},
      {RE::sdk_error(SdkError::path_not_found("imu")), TOVI_ERR_NOT_FOUND,
       "SDK subscription error: " + SdkError::path_not_found("imu").to_string()},
      {RE::encode("bad frame"), TOVI_ERR_PROTOCOL, "encode error: bad frame"},
      {RE::channel_recorder("gone"), TOVI_ERR_INTERNAL, "channel recorder error: gone"},
      {RE::encoder_task_panicked("boom"), TOVI_ERR_INTERNAL, "encoder task panicked: boom"},
  };
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    EXPECT_EQ(static_cast<std::size_t>(rows[k].error.kind), k);
    EXPECT_EQ(report_recording_error(rows[k].error), rows[k].status) << k;
    EXPECT_EQ(last(), rows[k].text) << k;
  }
  EXPECT_EQ(report_recording_error(RE::sdk_error(SdkError::operation_timeout())), TOVI_ERR_TIMEOUT);
  EXPECT_EQ(last(), "SDK subscription error: Operation timeout - device not responding");
  EXPECT_EQ(report_recording_error(RE::sdk_error(SdkError::node_offline("index"))), TOVI_ERR_NODE_OFFLINE);
}

TEST(ReleaseGlobalOnDrop, AMovedStreamGivesItsEntryBackOnce) {
  std::vector<std::string> released;
  {
    ReleaseGlobalOnDrop first("tf", [&](const std::string& p) { released.push_back(p); });
    ReleaseGlobalOnDrop second(std::move(first));
    {
      ReleaseGlobalOnDrop third(std::move(second));
      EXPECT_TRUE(released.empty());
    }
    EXPECT_EQ(released, std::vector<std::string>{"tf"});
  }
  EXPECT_EQ(released, std::vector<std::string>{"tf"});  // the moved-from ones gave back nothing
}

TEST(ExportFrame, ArgumentTextsNameTheExport) {
  const Export x("tovi_dev_device_type");
  EXPECT_EQ(x.null_arg("out_type"), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last(), "tovi_dev_device_type: NULL out_type");
  EXPECT_EQ(x.invalid_arg("unknown hand model"), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last(), "tovi_dev_device_type: unknown hand model");
  EXPECT_EQ(x.fail(SdkError::resource_busy("joint 3")), TOVI_ERR_BUSY);
  EXPECT_EQ(last(), "Resource busy: joint 3");
}

TEST(ExportFrame, APanicBecomesErrInternalWithTheExportName) {
  set_last_error("before");
  EXPECT_EQ(c_export("tovi_ok", [](const Export&) { return TOVI_OK; }), TOVI_OK);
  EXPECT_EQ(last(), "before");  // success leaves the text alone

  EXPECT_EQ(c_export("tovi_a", [](const Export&) -> ToviStatus { throw std::runtime_error("x"); }),
            TOVI_ERR_INTERNAL);
  EXPECT_EQ(last(), "tovi_a: operation failed due to an internal error");

  bool ran = false;
  c_export("tovi_b_free", [&](const Export&) {
    ran = true;
    throw 7;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(last(), "tovi_b_free: operation failed due to an internal error");

  EXPECT_EQ(c_export("tovi_c", -1, [](const Export&) -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(last(), "tovi_c: operation failed due to an internal error");
  EXPECT_EQ(c_export("tovi_d", -1, [](const Export& x) { return static_cast<int>(x.name().size()); }), 6);
}

struct Counted {
  explicit Counted(int* alive) : alive(alive) { ++*alive; }
  ~Counted() { --*alive; }
  int* alive;
};
struct ToviCounted : Handle<ToviCounted, Counted> {};

TEST(HandleCell, FreeGivesBackOnlyTheCellsReference) {
  int alive = 0;
  ToviCounted* h = ToviCounted::into_raw(std::make_shared<Counted>(&alive));
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(ToviCounted::object(h).alive, &alive);
  std::shared_ptr<Counted> kept = ToviCounted::share(h);
  ToviCounted::free(h);
  EXPECT_EQ(alive, 1);  // a task still holds it
  kept.reset();
  EXPECT_EQ(alive, 0);
  ToviCounted::free(nullptr);
  EXPECT_EQ(sizeof(ToviCounted), sizeof(std::shared_ptr<Counted>));
}

using RawCall = void(std::uint8_t, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t, void*);

struct Seen {
  std::vector<std::uint8_t> events;
  std::uint64_t lagged = 0;
  int drops = 0;
};

void record_event(std::uint8_t event, const std::uint8_t*, std::size_t len, std::uint64_t reserved,
                  std::uint64_t lagged, void* user_data) {
  auto* s = static_cast<Seen*>(user_data);
  s->events.push_back(event);
  s->lagged += lagged + len + reserved;
}

void count_drop(void* user_data) { ++static_cast<Seen*>(user_data)->drops; }

TEST(CallbackRecordTest, CallsWithTheContextLastAndDropsOnce) {
  Seen seen;
  {
    CallbackRecord<RawCall> cb(record_event, &seen, count_drop);
    EXPECT_TRUE(cb);
    cb(0, nullptr, 0, 0, 0);
    cb(1, nullptr, 0, 0, 5);
    CallbackRecord<RawCall> moved(std::move(cb));
    EXPECT_EQ(moved.context(), &seen);
    moved(2, nullptr, 0, 0, 0);
    CallbackRecord<RawCall> other(record_event, &seen);
    other = std::move(moved);
    EXPECT_EQ(seen.drops, 0);
  }
  EXPECT_EQ(seen.events, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(seen.lagged, 5u);
  EXPECT_EQ(seen.drops, 1);

  // Assigning over a record that owns its context releases that context first.
  Seen first, second;
  CallbackRecord<RawCall> a(record_event, &first, count_drop);
  a = CallbackRecord<RawCall>(record_event, &second, count_drop);
  EXPECT_EQ(first.drops, 1);
  EXPECT_EQ(second.drops, 0);
}

}  // namespace
