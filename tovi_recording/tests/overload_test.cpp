// A recording pushed past what it can take: a simulated glove streams its IMU topic fast, many
// subscriptions of the same topic share the hub's fan-out with the recording, and a plain
// reference subscription notes every sequence number it gets. Whatever the recording misses of
// what the reference received within the file's first-to-last span is counted as lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "glove_session.hpp"
#include "mcap_parse.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_recording/schema_dispatch.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_testing/eventually.hpp"

using namespace tovi_recording;
namespace rt = tovi_core::rt;
using ImuData = tovi_core::schemas::generated::imu_data::ImuData;
using namespace std::chrono_literals;

namespace sh = tovi_sdk::subscription_hub;

namespace {

sh::RawSample sample(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

}  // namespace

// What a subscription source loses is its lost count, wherever it went: its own receiver fell
// behind (the existing count), the hub lost it before the channel (the device stream's reader or
// the fan-out relay that feeds the channel fell behind: counters the receiver only reads), or the
// message cannot be decoded. Losses before the source joined, or before a drain, are not its own.
TEST(RecordingOverload, ASubscriptionSourceCountsTheHubsLossesAndUndecodableMessages) {
  auto stream = std::make_shared<std::atomic<std::uint64_t>>(4);
  auto relay = std::make_shared<std::atomic<std::uint64_t>>(2);
  auto [tx, rx] = rt::broadcast::channel<sh::RawSample>(64);
  tovi_sdk::subscription::Subscription<ImuData> sub(std::move(rx), 0, "fed/imu", test_support::unique_name("up"),
                                                    sh::SubscriptionHub::create(), 0, sh::new_closed_flag());
  const sh::UpstreamLoss upstream{stream, relay};
  sub.core().set_upstream(upstream, upstream.total());
  schema_dispatch::TypedSubscriptionSource<ImuData> source(std::move(sub));
  rt::Runtime runtime = rt::Runtime::multi_thread("overload-src", 1);
  auto next = [&] { return runtime.handle().block_on(source.recv()); };
  ImuData v{};
  const auto good = tovi_core::codec::to_postcard(v);
  ASSERT_TRUE(tx.send(sample(good)).ok());
  ASSERT_EQ(next().kind, RecvOutcome::Kind::Message);
  EXPECT_EQ(source.take_lost(), 0u);  // the 6 lost before it joined are not its own
  stream->fetch_add(3);
  relay->fetch_add(7);
  ASSERT_TRUE(tx.send(sample(good)).ok());
  ASSERT_EQ(next().kind, RecvOutcome::Kind::Message);
  EXPECT_EQ(source.take_lost(), 10u);
  EXPECT_EQ(source.take_lost(), 0u);
  ASSERT_TRUE(tx.send(sample({0xFF})).ok());  // no ImuData
  ASSERT_EQ(next().kind, RecvOutcome::Kind::Failed);
  EXPECT_EQ(source.take_lost(), 1u);
  relay->fetch_add(5);
  source.drain();
  EXPECT_EQ(source.take_lost(), 0u);
}

namespace {

// Subscriptions of the glove's "imu" read by tasks on a runtime of their own until stopped; the
// first one's sequence numbers are kept.
struct Readers {
  rt::Runtime runtime = rt::Runtime::multi_thread("overload-readers", 2);
  rt::Runtime reference_runtime = rt::Runtime::multi_thread("overload-ref", 1);  // keeps up
  rt::CancellationToken stop;
  std::mutex mu;
  std::vector<std::uint32_t> reference;  // in arrival order
  std::vector<rt::JoinHandle<void>> tasks;

  void add(const test_support::GloveSession& g, bool keep) {
    auto sub = tovi_sdk::subscription::device_subscribe_typed<ImuData>(g.device->name(), g.device->client(), "imu");
    ASSERT_TRUE(sub.ok()) << sub.error().to_string();
    tasks.push_back((keep ? reference_runtime : runtime).spawn(read(std::move(sub).value(), keep)));
  }
  rt::Task<void> read(tovi_sdk::subscription::Subscription<ImuData> sub, bool keep) {
    for (;;) {
      auto ev = co_await rt::select(stop.cancelled(), sub.recv());
      if (ev.index() == 0) co_return;
      auto v = std::get<1>(std::move(ev));
      if (!v) {
        if (v.error().kind == tovi_sdk::SdkErrorKind::DeserializeError) continue;
        co_return;
      }
      if (keep) {
        std::lock_guard lk(mu);
        reference.push_back(v->header.seq);
      }
    }
  }
  ~Readers() {
    stop.cancel();
    for (auto& t : tasks) (void)t.join_blocking();
  }
};

struct Case {
  const char* what;
  std::uint32_t rate_hz;
  int subscriptions;  // besides the reference
};

}  // namespace

TEST(RecordingOverload, EveryMessageTheRecordingMissesWithinItsSpanIsCounted) {
  const Case cases[] = {
      {"5 kHz, 100 subscriptions", 5000, 100},
      {"20 kHz, 100 subscriptions", 20000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::GloveSession g({}, c.rate_hz);
    Readers readers;
    readers.add(g, true);  // the reference reads the entry's own channel
    for (int i = 0; i < c.subscriptions; ++i) readers.add(g, false);
    ASSERT_TRUE(tovi_testing::eventually([&] {
      std::lock_guard lk(readers.mu);
      return readers.reference.size() > 100;
    }));

    auto dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-overload-").value());
    const auto path = dir.path() / "o.mcap";
    auto cfg = recorder::RecordingConfig::make(0, recorder::RecordingCompression::Lz4);
    ASSERT_TRUE(cfg.add_channel({.topic = g.serial + "/imu", .resource = "imu", .device_sn = g.serial, .schema_id = 0x0105}));
    auto h = recorder::start_recording_blocking(path, cfg, {{g.serial, *g.device}});
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    std::this_thread::sleep_for(3s);
    auto sum = tovi_sdk::manager::sdk_runtime_handle().block_on(handle::stop_recording(std::move(*h)));
    ASSERT_TRUE(sum.ok()) << sum.error().to_string();
    std::this_thread::sleep_for(100ms);  // the reference takes what came before the stop
    std::vector<std::uint32_t> reference;
    {
      std::lock_guard lk(readers.mu);
      reference = readers.reference;
    }

    std::vector<std::uint32_t> file;
    for (const auto& m : test_support::parse_mcap(path).messages) {
      auto v = tovi_core::codec::from_json<ImuData>(m.data);
      ASSERT_TRUE(v.ok()) << m.data;
      file.push_back(v->header.seq);
    }
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(std::is_sorted(file.begin(), file.end()) &&
                std::adjacent_find(file.begin(), file.end()) == file.end());
    const std::set<std::uint32_t> in_file(file.begin(), file.end());
    std::uint64_t received_in_span = 0, missing = 0;
    for (const auto seq : reference) {
      if (seq < file.front() || seq > file.back()) continue;
      ++received_in_span;
      if (!in_file.count(seq)) ++missing;
    }
    const std::uint64_t lost = sum->stats.total_lost + sum->stats.total_gaps;
    std::printf("%s: file %zu, reference in span %llu, missing %llu, lost %llu, written %llu\n", c.what, file.size(),
                static_cast<unsigned long long>(received_in_span), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sum->frames_written));
    EXPECT_LE(missing, lost) << "of " << received_in_span << " the reference received in the span";
    EXPECT_EQ(sum->frames_written, file.size());
  }
}
