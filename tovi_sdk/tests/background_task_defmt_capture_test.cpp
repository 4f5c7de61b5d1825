// Defmt-format device log capture against a simulated device and the simulated firmware service:
// the ELF fetch beside the capture, decoding, the cache, and frames filed while the fetch runs.
#include "background_task_fixture.hpp"
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_sim/firmware_service.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace bt_test;
namespace fw = tovi_sdk::firmware;
namespace df = tovi_sim::defmt;

namespace {

// The firmware service with the fixture as the firmware of `type` 1.2.3, and the process's ELF
// manager settings pointed at it with a private cache.
struct Firmware {
  explicit Firmware(const std::string& type, bool rzcobs = false) {
    svc.add_firmware(type, {"1.2.3", "fw-" + type, true}, read_file(tovi_sim::defmt_fixture_elf(rzcobs)));
    svc.start();
    fw::ElfManagerSettings s;
    s.base_url = svc.base_url();
    s.cache_dir = dir.path() / "elf";
    fw::set_elf_manager_settings(s);
  }
  ~Firmware() { fw::set_elf_manager_settings({}); }
  std::filesystem::path cached(const std::string& type) const {
    return dir.path() / "elf" / type / ("zozuro-" + type + "-v1.2.3.elf");
  }
  tovi_core::platform::PrivateTempDir dir = tovi_core::platform::PrivateTempDir::create("tovi-fwc-").value();
  tovi_sim::FirmwareService svc;
};

std::string type_of(const LogDevice& d) { return d.serial.substr(0, 4); }

Bytes battery(std::uint8_t pct) { return df::record(df::kBatteryLow, 0, df::u8(pct)); }

}  // namespace

TEST(DefmtCapture, FirstFrameFetchesTheElfAndEveryFrameDecodes) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  LogDevice d(std::nullopt, "SIMD");
  Firmware f(type_of(d));
  d.start();
  const auto stream = d.log_stream();
  d.emit(stream, tovi_sim::defmt_log_sample(100, battery(17)));
  ASSERT_TRUE(eventually([&] { return logs.contains("[" + d.name + "] ELF loaded, device log decoding enabled"); }));
  d.emit(stream, tovi_sim::defmt_log_sample(101, df::cat({battery(3), df::record(df::kHello, 0)})));
  ASSERT_TRUE(eventually([&] { return logs.contains("INFO device_log: [" + d.name + "] [] hello"); }));
  EXPECT_EQ(logs.count_containing("INFO device_log: [" + d.name + "] [Warn] battery low: 17%"), 1u);
  EXPECT_EQ(logs.count_containing("INFO device_log: [" + d.name + "] [Warn] battery low: 3%"), 1u);
  EXPECT_EQ(f.svc.requests(), (std::vector<std::string>{"GET /v1/firmwares?sn=" + type_of(d),
                                                        "GET /v1/firmwares/fw-" + type_of(d) + "/elf"}));
  EXPECT_TRUE(std::filesystem::exists(f.cached(type_of(d))));
  ASSERT_TRUE(tovi_sdk::log::file_writer::flush_device_log_writer(2s));
  Bytes want = filed(100, battery(17));
  const Bytes second = filed(101, df::cat({battery(3), df::record(df::kHello, 0)}));
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(read_file(d.file(false)), want);

  // A second stream of the same firmware is served from the cache: no request.
  LogDevice d2(std::nullopt, type_of(d));
  d2.start();
  d2.emit(d2.log_stream(), tovi_sim::defmt_log_sample(5, battery(88)));
  ASSERT_TRUE(eventually([&] { return logs.contains("[" + d2.name + "] [Warn] battery low: 88%"); }));
  EXPECT_EQ(f.svc.request_count(), 2u);
}

TEST(DefmtCapture, AStalledFetchHoldsNoFrameBackFromTheFile) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  LogDevice d(std::nullopt, "SIMS");
  Firmware f(type_of(d), true);
  f.svc.knobs([](auto& k) { k.stall = 1500ms; });
  d.start();
  const auto stream = d.log_stream();
  Bytes want;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint8_t i = 0; i < 20; ++i) {
    const Bytes payload = df::rzcobs_frame(battery(i));
    d.emit(stream, tovi_sim::defmt_log_sample(i, payload));
    const Bytes rec = filed(i, payload);
    want.insert(want.end(), rec.begin(), rec.end());
  }
  // Every frame is in the file while the service still stalls.
  ASSERT_TRUE(eventually([&] {
    (void)tovi_sdk::log::file_writer::flush_device_log_writer(1s);
    return read_file(d.file(false)) == want;
  }, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_FALSE(logs.contains("ELF loaded"));
  // Once the fetch completes, the frames that came meanwhile are decoded too.
  ASSERT_TRUE(eventually([&] { return logs.count_containing("[" + d.name + "] [Warn] battery low: ") == 20; }));
  EXPECT_TRUE(logs.contains("[" + d.name + "] [Warn] battery low: 19%"));
}

TEST(DefmtCapture, AFailedFetchKeepsFilingUndecoded) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  LogDevice d(std::nullopt, "SIMF");
  Firmware f(type_of(d));
  f.svc.knobs([](auto& k) { k.list_status = 404; });
  d.start();
  const auto stream = d.log_stream();
  d.emit(stream, tovi_sim::defmt_log_sample(1, battery(1)));
  const auto t = type_of(d);
  ASSERT_TRUE(eventually([&] {
    return logs.contains("WARN tovi_sdk::background_task: [" + d.name + "] Failed to download ELF for " + t +
                         " v1.2.3: ELF not available for " + t + " v1.2.3 (HTTP 404). Logs saved but not decoded.");
  }));
  d.emit(stream, tovi_sim::defmt_log_sample(2, battery(2)));
  ASSERT_TRUE(eventually([&] {
    (void)tovi_sdk::log::file_writer::flush_device_log_writer(1s);
    return read_file(d.file(false)).size() == 2 * (10 + battery(1).size());
  }));
  EXPECT_EQ(logs.count_containing("device_log:"), 0u);
  EXPECT_EQ(f.svc.request_count(), 1u);  // the first frame only
}

// A downloaded file that is no ELF file is told as the decoder's parse failure, not as a failed
// download, and is not kept.
TEST(DefmtCapture, ADownloadThatIsNoElfIsToldAsAParseFailure) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  LogDevice d(std::nullopt, "SIMP");
  Firmware f(type_of(d));
  f.svc.knobs([](auto& k) { k.elf_body = "this is no ELF file"; });
  d.start();
  d.emit(d.log_stream(), tovi_sim::defmt_log_sample(1, battery(1)));
  ASSERT_TRUE(eventually([&] {
    return logs.contains("WARN tovi_sdk::background_task: [" + d.name + "] Failed to parse ELF: failed to parse ELF: ");
  }));
  EXPECT_EQ(logs.count_containing("Failed to download ELF"), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.cached(type_of(d))));
}

TEST(DefmtCapture, ACachedFileThatDoesNotLoadIsDroppedAndFetchedAgain) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  LogDevice d(std::nullopt, "SIMC");
  Firmware f(type_of(d));
  const auto cached = f.cached(type_of(d));
  std::filesystem::create_directories(cached.parent_path());
  { std::ofstream(cached) << "not an ELF"; }
  d.start();
  const auto stream = d.log_stream();
  d.emit(stream, tovi_sim::defmt_log_sample(1, battery(1)));
  ASSERT_TRUE(eventually([&] { return logs.contains("[" + d.name + "] Failed to parse ELF: failed to parse ELF: "); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(cached); }));
  EXPECT_EQ(f.svc.request_count(), 0u);
  // The next stream downloads it and decodes.
  bt::stop_device_log(d.serial);
  // The old stream's cancel goes out asynchronously: wait for it, so that the frame below goes
  // to the new capture's stream.
  ASSERT_TRUE(eventually([&] { return d.sim->active_streams().empty(); }));
  d.start();
  d.emit(d.log_stream(), tovi_sim::defmt_log_sample(2, battery(42)));
  ASSERT_TRUE(eventually([&] { return logs.contains("[" + d.name + "] [Warn] battery low: 42%"); }));
  EXPECT_EQ(f.svc.request_count(), 2u);
}

TEST(DefmtCapture, SamplesShorterThanTheirHeaderAreRefusedWithTheirBytes) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  LogDevice d(std::nullopt, "SIMR");
  Firmware f(type_of(d));
  d.start();
  const auto stream = d.log_stream();
  d.emit(stream, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes announces_more = tovi_sim::defmt_log_sample(3, Bytes{1, 2});
  announces_more[8] = 3;
  d.emit(stream, announces_more);
  d.emit(stream, tovi_sim::defmt_log_sample(77, {}));
  ASSERT_TRUE(eventually([&] {
    return logs.contains("[" + d.name + "] Failed to parse log frame (9 bytes): [1, 2, 3, 4, 5, 6, 7, 8, 9]") &&
           logs.contains("[" + d.name + "] Failed to parse log frame (12 bytes): [3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 2]") &&
           logs.contains("[" + d.name + "] Parsed log frame: timestamp=77, data_len=0");
  }));
  // The frame is filed right after its "Parsed" line: flushed until it is there.
  EXPECT_TRUE(eventually([&] {
    return tovi_sdk::log::file_writer::flush_device_log_writer(2s) && read_file(d.file(false)) == filed(77, {});
  })) << testing::PrintToString(read_file(d.file(false)));
}
