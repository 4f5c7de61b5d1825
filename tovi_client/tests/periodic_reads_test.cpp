// The device reads of the periodic tasks: results passed on unchanged, the telemetry contract
// decode, the attach reads' order and partial results, and the hand-over to the blocking pool.
#include <gtest/gtest.h>

#include "tovi_client/periodic_reads/periodic_reads.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/rt/runtime.hpp"

using namespace tovi_client;
using namespace tovi_client::backend;
using namespace tovi_client::periodic_reads;

namespace {

// Answers reads from a table and refuses the rest: a path missing from `values` gives
// path_not_found, and a subscription always does. Tests therefore choose which step succeeds by
// filling in `values`.
struct ScriptedDevice : PeriodicDevice {
  std::map<std::string, ClientResult<Bytes>> values;
  // Borrowed from the test, which must keep it alive. The attach functions take ownership of the
  // device, so the log has to live outside it to be readable afterwards.
  std::vector<std::string>* ops;
  explicit ScriptedDevice(std::vector<std::string>* o) : ops(o) {}
  ClientResult<Bytes> get(const std::string& path) override {
    // Logged before the lookup, so a read that fails still shows up in the order of calls.
    ops->push_back("get " + path);
    auto it = values.find(path);
    if (it == values.end()) return tovi_core::make_err(ClientError::path_not_found(path));
    return it->second;
  }
  ClientResult<RawStream> subscribe_raw(const std::string& path) override {
    ops->push_back("sub " + path);
    return tovi_core::make_err(ClientError::path_not_found(path));
  }
  std::string serial_number() const override { return "SN42"; }
};

// A backend that returns `value` for whatever path is asked and counts the reads, so a test can
// tell a request refused by the client from one that reached the device.
struct Driver : DeviceBackend {
  capability::DeviceCapability cap;
  int gets = 0;
  Bytes value;
  ClientResult<Bytes> get(const std::string&) override {
    ++gets;
    return value;
  }
  ClientResult<void> set(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  ClientResult<BackendSubscription> subscribe(const std::string&) override {
    return tovi_core::make_err(ClientError(ClientError::Kind::Disconnected));
  }
  ClientResult<void> publish(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  void disconnect() override {}
  bool is_connected() const override { return true; }
  const capability::DeviceCapability& capability() const override { return cap; }
  std::optional<StreamControl> stream_sender() const override { return std::nullopt; }
  ClientResult<std::shared_ptr<DeviceBackend>> clone_for_publish() override { return std::shared_ptr<DeviceBackend>(); }
  std::shared_ptr<void> arc_self() const override { return nullptr; }
};

// Builds a client whose backend lists exactly one more resource, `path` with `schema`. Callers
// pass a copy of their pointer and keep their own, which is how they can still look at `gets`.
DeviceClient client_with(std::shared_ptr<Driver> d, const std::string& path, std::uint16_t schema) {
  capability::ResourceRecord r;
  r.path = path;
  r.schema_id = schema;
  d->cap.resource_list.push_back(r);
  return DeviceClient::with_backend("a", "SN1", DiscoveredDevice{}, std::move(d));
}

}  // namespace

TEST(PeriodicReads, ContractVersionDecode) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> want;
  };
  // Seven bits per byte, lowest first, with the top bit meaning more follows: 0x80 0x01 is 0 + (1
  // << 7) = 128. Bytes after the last one are ignored. A fifth byte may only supply bits 28 to 31,
  // so 0x0F completes the largest value, while 0x1F would set bit 32 and 0x80 asks for a sixth
  // byte.
  const Case cases[] = {{{0x05}, 5u},
                        {{0x80, 0x01}, 128u},
                        {{0x05, 0xFF}, 5u},
                        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u},
                        {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, std::nullopt},
                        {{0xFF, 0xFF, 0xFF, 0xFF, 0x80}, std::nullopt},
                        {{0x80}, std::nullopt},
                        {{}, std::nullopt},
                        {{0x00}, 0u}};
  for (const auto& c : cases) EXPECT_EQ(decode_postcard_u32(c.bytes), c.want);
}

TEST(PeriodicReads, AttachTelemetryStopsAtFirstFailure) {
  std::vector<std::string> ops;
  EXPECT_FALSE(attach_device_telemetry(std::make_unique<ScriptedDevice>(&ops)));
  EXPECT_EQ(ops, (std::vector<std::string>{"get telemetry/capability"}));  // no subscription

  ops.clear();
  auto bad = std::make_unique<ScriptedDevice>(&ops);
  // The read succeeds but the byte promises another that never comes, so decoding fails and the
  // subscription is not tried.
  bad->values.emplace("telemetry/capability", Bytes{0x80});
  EXPECT_FALSE(attach_device_telemetry(std::move(bad)));
  EXPECT_EQ(ops.size(), 1u);

  ops.clear();
  auto ok = std::make_unique<ScriptedDevice>(&ops);
  ok->values.emplace("telemetry/capability", Bytes{0x05});
  EXPECT_FALSE(attach_device_telemetry(std::move(ok)));  // the events subscription fails
  EXPECT_EQ(ops, (std::vector<std::string>{"get telemetry/capability", "sub telemetry/events"}));
}

TEST(PeriodicReads, AttachHmsAndDiagnosticsKeepEveryResult) {
  std::vector<std::string> ops;
  auto a = attach_hms_codes(std::make_unique<ScriptedDevice>(&ops), false);
  EXPECT_EQ(ops.size(), 1u);
  // An empty optional means the history was not asked for; a failed read would instead be an error
  // held inside it.
  EXPECT_FALSE(a.history);
  EXPECT_FALSE(a.codes.ok());
  EXPECT_EQ(a.serial_number, "SN42");

  ops.clear();
  auto dev = std::make_unique<ScriptedDevice>(&ops);
  dev->values.emplace("hms_history", Bytes{1, 2});
  auto b = attach_hms_codes(std::move(dev), true);
  // The subscription comes first, and its failure does not stop the history read.
  EXPECT_EQ(ops, (std::vector<std::string>{"sub hms_codes", "get hms_history"}));
  ASSERT_TRUE(b.history);
  EXPECT_EQ(b.history->value(), (Bytes{1, 2}));

  ops.clear();
  auto d = attach_diagnostics_stream(std::make_unique<ScriptedDevice>(&ops), "diag_frame");
  EXPECT_EQ(d.stream.error(), ClientError::path_not_found("diag_frame"));
  EXPECT_EQ(d.serial_number, "SN42");
}

TEST(PeriodicReads, CommDiagSchemaCheckAndBlockingPool) {
  auto d = std::make_shared<Driver>();
  // The client lists schema 0x0144 where the read expects 0x011a. The mismatch is found from the
  // resource list alone, hence no read on the driver.
  auto mismatched = client_with(d, "comm_diag/hand", 0x0144);
  EXPECT_EQ(read_comm_diag(mismatched).error(), ClientError::schema_mismatch(0x011a, 0x0144, "comm_diag/hand"));
  EXPECT_EQ(d->gets, 0);

  auto d2 = std::make_shared<Driver>();
  d2->value = tovi_core::codec::to_postcard(HandCommunicationDiagnostics{});
  // Schema id 0 is not treated as a mismatch, so this read goes through to the driver.
  auto any = client_with(d2, "comm_diag/hand", 0);
  auto rt = tovi_core::rt::Runtime::multi_thread("periodic-test", 1);
  // The closure holds its own copy of the client because it runs on another thread.
  auto h = run_blocking_read(rt.handle(), [c = any] { return read_comm_diag(c); });
  // The join handle is passed as a parameter, not captured, so it is moved into the coroutine's
  // frame and lives as long as the await does.
  auto r = rt.block_on([](auto h) -> tovi_core::rt::Task<ClientResult<HandCommunicationDiagnostics>> {
    auto joined = co_await std::move(h);
    co_return std::move(joined).value();
  }(std::move(h)));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(d2->gets, 1);
  // The driver would answer this path too, so the error comes from the client's resource list,
  // which has only comm_diag/hand.
  EXPECT_EQ(read_log_format(any).error(), ClientError::path_not_found("log_format"));
}

TEST(PeriodicReads, ReadU16Le) {
  const std::vector<std::uint8_t> b{0x34, 0x12};
  EXPECT_EQ(read_u16_le(b, 0), 0x1234);
  // Offset 1 would need bytes 1 and 2 of a two-byte buffer; a partial value is an exception, not a
  // short read.
  EXPECT_THROW(read_u16_le(b, 1), std::out_of_range);
}
