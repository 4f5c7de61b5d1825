// The schema-id dispatch and the recording sources: every recordable id opens its own type on a
// simulated glove connected through the SDK manager, the other ids open nothing, and the
// sources' receive and drain over channels the test feeds (lags, undecodable payloads, closed
// flags, the drain's bound).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "glove_session.hpp"
#include "mcap_parse.hpp"
#include "recording_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/rt/watch.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/handle.hpp"
#include "tovi_recording/recorder.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_recording/schema_dispatch.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace tovi_recording;
using namespace tovi_recording::schema_dispatch;
namespace rt = tovi_core::rt;
namespace tlog = tovi_core::log;
namespace sh = tovi_sdk::subscription_hub;
using ImuData = tovi_core::schemas::generated::imu_data::ImuData;
using Bytes = std::vector<std::uint8_t>;
using tovi_recording::test_support::CaptureSink;
using tovi_recording::test_support::GloveSession;

namespace {

std::vector<std::uint16_t> recordable_ids() {
  std::vector<std::uint16_t> ids;
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id)
    if (recorder::is_recordable_schema_id(static_cast<std::uint16_t>(id))) ids.push_back(static_cast<std::uint16_t>(id));
  return ids;
}

ImuData imu(std::uint64_t stamp_us) {
  ImuData v{};
  v.header.seq = static_cast<std::uint32_t>(stamp_us);
  v.header.timestamp_us = stamp_us;
  return v;
}

Bytes postcard(const ImuData& v) { return tovi_core::codec::to_postcard(v); }
sh::RawSample sample(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// A subscription source over a channel the test feeds, under a device name of its own.
struct FedSubscription {
  explicit FedSubscription(std::size_t capacity = 64) : device(test_support::unique_name("fed")) {
    auto [t, r] = rt::broadcast::channel<sh::RawSample>(capacity);
    tx.emplace(std::move(t));
    flag = sh::new_closed_flag();
    source = std::make_unique<TypedSubscriptionSource<ImuData>>(tovi_sdk::subscription::Subscription<ImuData>(
        std::move(r), 0, "fed/imu", device, sh::SubscriptionHub::create(), 0, flag));
  }
  void send(Bytes b) { ASSERT_TRUE(tx->send(sample(std::move(b))).ok()); }
  std::string device;
  std::optional<rt::broadcast::Sender<sh::RawSample>> tx;
  sh::ClosedFlag flag;
  std::unique_ptr<RecordingSource> source;
};

// A published-observation source over a channel the test feeds.
struct FedObservation {
  explicit FedObservation(std::size_t capacity = 64) {
    auto [t, r] = rt::broadcast::channel<sh::RawSample>(capacity);
    tx.emplace(std::move(t));
    auto [ct, cr] = rt::mpsc::channel<std::uint16_t>(8);
    cancel_rx.emplace(std::move(cr));
    source = std::make_unique<TypedPublishedObservationSource<ImuData>>(tovi_client::stream::TypedStream<ImuData>(
        tovi_client::stream::StreamHandle(7, std::move(r), std::move(ct)), 0));
  }
  void send(Bytes b) { ASSERT_TRUE(tx->send(sample(std::move(b))).ok()); }
  std::optional<rt::broadcast::Sender<sh::RawSample>> tx;
  std::optional<rt::mpsc::Receiver<std::uint16_t>> cancel_rx;
  std::unique_ptr<RecordingSource> source;
};

struct Runner {
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-dispatch", 1);
  RecvOutcome recv(RecordingSource& s) { return runtime.block_on(s.recv()); }
  // The receive, or nothing when it is still waiting after `wait` (the wait is then dropped).
  std::optional<RecvOutcome> recv_within(RecordingSource& s, std::chrono::milliseconds wait) {
    return runtime.block_on([](RecordingSource& src, std::chrono::milliseconds w) -> rt::Task<std::optional<RecvOutcome>> {
      auto v = co_await rt::select(src.recv(), rt::sleep(w));
      if (v.index() == 1) co_return std::nullopt;
      co_return std::get<0>(std::move(v));
    }(s, wait));
  }
};

std::string text_of(const RecordedMessage& m) { return std::string(m.json_bytes.begin(), m.json_bytes.end()); }

// The header sequence number of a delivered ImuData message.
std::uint32_t seq_of(const RecvOutcome& o) {
  EXPECT_EQ(o.kind, RecvOutcome::Kind::Message);
  auto v = tovi_core::codec::from_json<ImuData>(text_of(o.message));
  EXPECT_TRUE(v.ok()) << text_of(o.message);
  return v ? v->header.seq : 0xFFFFFFFFu;
}

}  // namespace

TEST(Dispatch, EveryRecordableIdOpensItsOwnTypeAndNoOtherIdOpensAnything) {
  GloveSession g({{.path = "any", .access = 0x04 | 0x08, .schema_id = 0}});
  const auto& dev = *g.device;
  const auto ids = recordable_ids();
  ASSERT_EQ(ids.size(), 138u);
  for (std::uint16_t id : ids) {
    SCOPED_TRACE(::testing::Message() << "schema id 0x" << std::hex << id);
    // A resource that advertises no schema takes every type.
    EXPECT_TRUE(dispatch_recording_subscription(dev, id, "any").ok());
    // The ImuData stream takes exactly its own type: the mismatch names the type's own id.
    auto on_imu = dispatch_recording_subscription(dev, id, "imu");
    if (id == 0x0105) {
      EXPECT_TRUE(on_imu.ok());
    } else {
      ASSERT_FALSE(on_imu.ok());
      ASSERT_EQ(on_imu.error().kind, RecordingErrorKind::Sdk);
      EXPECT_EQ(on_imu.error().sdk->kind, tovi_sdk::SdkErrorKind::SchemaMismatch);
      EXPECT_EQ(on_imu.error().sdk->expected_schema(), id);
    }
    // The typed opens are reached: a global topic nobody offers, a link device that cannot
    // observe the host's publications.
    auto global = dispatch_global_recording_subscription(id, "rec/nobody/offers");
    ASSERT_FALSE(global.ok());
    ASSERT_EQ(global.error().kind, RecordingErrorKind::Sdk);
    EXPECT_EQ(global.error().sdk->kind, tovi_sdk::SdkErrorKind::PathNotFound);
    auto published = dispatch_published_observation(dev, id, "any");
    ASSERT_FALSE(published.ok());
    ASSERT_EQ(published.error().kind, RecordingErrorKind::Sdk);
    EXPECT_EQ(published.error().sdk->kind, tovi_sdk::SdkErrorKind::UnsupportedOperation);
  }

  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
  for (std::uint16_t id : {0x0000, 0x0107, 0x0158, 0x0159, 0x0168, 0x9001, 0xFFFF}) {
    SCOPED_TRACE(::testing::Message() << "schema id 0x" << std::hex << id);
    const auto sid = static_cast<std::uint16_t>(id);
    EXPECT_FALSE(recorder::is_recordable_schema_id(sid));
    sink->take();
    std::vector<SourceResult> got;
    got.push_back(dispatch_recording_subscription(dev, sid, "any"));
    got.push_back(dispatch_global_recording_subscription(sid, "any"));
    got.push_back(dispatch_published_observation(dev, sid, "any"));
    for (const auto& r : got) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, RecordingErrorKind::UnsupportedSchema);
      EXPECT_EQ(r.error().to_string(), RecordingError::unsupported_schema(sid).to_string());
    }
    const std::string field = " schema_id=" + std::to_string(sid);
    std::vector<std::string> dispatch_lines;  // the device's own threads log beside the dispatch
    for (auto& l : sink->take())
      if (l.find(" tovi_recording::") != std::string::npos) dispatch_lines.push_back(l);
    EXPECT_EQ(dispatch_lines,
              (std::vector<std::string>{
                  "ERROR tovi_recording::schema_dispatch Unsupported schema ID for recording subscription" + field,
                  "ERROR tovi_recording::schema_dispatch Unsupported schema ID for global recording subscription" +
                      field}));
  }
}

TEST(Dispatch, ADeviceSubscriptionDeliversTheStreamAsJsonWithItsSourceTime) {
  GloveSession g;
  auto s = dispatch_recording_subscription(*g.device, 0x0105, "imu");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  Runner run;
  auto out = run.recv_within(**s, std::chrono::milliseconds(3000));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->kind, RecvOutcome::Kind::Message);
  auto v = tovi_core::codec::from_json<ImuData>(text_of(out->message));
  ASSERT_TRUE(v.ok()) << text_of(out->message);
  EXPECT_EQ(text_of(out->message), tovi_core::codec::to_json(*v));
  EXPECT_EQ(v->orientation.w, 1.0);
  ASSERT_NE(v->header.timestamp_us, 0u);
  EXPECT_EQ(out->message.source_time_ns, v->header.timestamp_us * 1000);
}

TEST(SubscriptionSourceTest, LagIsCountedInTheStreamStatisticsUndecodableIsAnErrorClosedEnds) {
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Warn);
  Runner run;
  FedSubscription f(16);
  for (std::uint64_t i = 1; i <= 21; ++i) f.send(postcard(imu(i)));  // 5 more than it holds
  auto first = run.recv(*f.source);
  EXPECT_EQ(seq_of(first), 6u);
  EXPECT_EQ(first.message.source_time_ns, 6000u);
  EXPECT_EQ(sh::sum_device_stream_stats(f.device).lagged, 5u);
  EXPECT_EQ(sink->count("WARN tovi_sdk::subscription Subscription for 'fed/imu' lagged 5 messages"), 1u);
  auto second = run.recv(*f.source);
  EXPECT_EQ(seq_of(second), 7u);
  f.source->drain();

  // An undecodable payload: a warning and an error item; the next message comes through.
  f.send(Bytes{0xFF});
  f.send(postcard(imu(40)));
  auto bad = run.recv(*f.source);
  ASSERT_EQ(bad.kind, RecvOutcome::Kind::Failed);
  const std::string prefix =
      "encode error: Deserialization error: Failed to deserialize tovi_core::schemas::generated::imu_data::ImuData: ";
  EXPECT_EQ(bad.error->to_string().rfind(prefix, 0), 0u) << bad.error->to_string();
  EXPECT_EQ(sink->count("WARN tovi_recording::schema_dispatch Subscription recv error schema_id=261 error=" +
                        bad.error->to_string().substr(std::string("encode error: ").size())),
            1u);
  EXPECT_EQ(seq_of(run.recv(*f.source)), 40u);

  // A wait that is dropped takes nothing.
  EXPECT_FALSE(run.recv_within(*f.source, std::chrono::milliseconds(30)).has_value());
  f.send(postcard(imu(41)));
  EXPECT_EQ(seq_of(run.recv(*f.source)), 41u);

  // The hub ending the entry ends the next receive, also with messages waiting.
  f.send(postcard(imu(42)));
  f.flag->store(true);
  EXPECT_EQ(run.recv(*f.source).kind, RecvOutcome::Kind::End);
  // A wait that has begun is not ended by the flag: the next message completes it, and the
  // receive after it ends.
  FedSubscription waiting;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiting.flag->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    waiting.send(postcard(imu(43)));
  });
  auto after_flag = run.recv_within(*waiting.source, std::chrono::milliseconds(3000));
  closer.join();
  ASSERT_TRUE(after_flag.has_value());
  EXPECT_EQ(seq_of(*after_flag), 43u);
  EXPECT_EQ(run.recv(*waiting.source).kind, RecvOutcome::Kind::End);
  // The channel closing ends it, before a wait and during one.
  FedSubscription closing;
  closing.tx.reset();
  EXPECT_EQ(run.recv(*closing.source).kind, RecvOutcome::Kind::End);
  FedSubscription closing_later;
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closing_later.tx.reset();
  });
  auto closed = run.recv_within(*closing_later.source, std::chrono::milliseconds(3000));
  dropper.join();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, RecvOutcome::Kind::End);
}

namespace {

// The times the threads whose name starts with `prefix` went to sleep of their own accord
// (each is one wake-up later): Linux counts them per thread; Windows keeps no such count
// (tovi_testing::thread_stats_available()).
long voluntary_switches(const std::string& prefix) { return tovi_testing::named_thread_totals(prefix).sleeps; }

}  // namespace

// Receives that wait on idle sources cost nothing until something happens: no timer wakes the
// runtime while they wait, and each still ends at once when its channel closes.
TEST(SubscriptionSourceTest, WaitingReceivesWakeNothingUntilTheirChannelMoves) {
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-idle-wait", 1);
  constexpr int kSources = 50;
  std::vector<std::unique_ptr<FedSubscription>> fed;
  std::vector<rt::JoinHandle<RecvOutcome::Kind>> waits;
  for (int i = 0; i < kSources; ++i) {
    fed.push_back(std::make_unique<FedSubscription>());
    waits.push_back(runtime.spawn([](RecordingSource& s) -> rt::Task<RecvOutcome::Kind> {
      auto out = co_await s.recv();
      co_return out.kind;
    }(*fed.back()->source)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every wait has begun
  const long before = voluntary_switches("rec-idle-wait");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long woken = voluntary_switches("rec-idle-wait") - before;
  // A 20 ms poll per wait would wake the worker at least 50 times in this second.
  if (tovi_testing::thread_stats_available()) {
    EXPECT_LT(woken, 10) << "wake-ups of the runtime while every receive waited";
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& f : fed) f->tx.reset();
  for (auto& w : waits) EXPECT_EQ(w.join_blocking().value(), RecvOutcome::Kind::End);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(PublishedObservationSourceTest, LagIsAnErrorWithItsTextThenTheOldestHeldFollows) {
  Runner run;
  FedObservation f(16);
  for (std::uint64_t i = 1; i <= 28; ++i) f.send(postcard(imu(i)));  // 12 more than it holds
  auto lag = run.recv(*f.source);
  ASSERT_EQ(lag.kind, RecvOutcome::Kind::Failed);
  EXPECT_EQ(lag.error->to_string(), "encode error: Internal error: Subscription lagged by 12 messages");
  auto next = run.recv(*f.source);
  EXPECT_EQ(seq_of(next), 13u);
  f.source->drain();
  f.send(Bytes{0xFF});
  f.send(postcard(imu(50)));
  auto bad = run.recv(*f.source);
  ASSERT_EQ(bad.kind, RecvOutcome::Kind::Failed);
  EXPECT_EQ(bad.error->to_string(), "encode error: Deserialization error: from client");
  EXPECT_EQ(seq_of(run.recv(*f.source)), 50u);
  f.tx.reset();
  EXPECT_EQ(run.recv(*f.source).kind, RecvOutcome::Kind::End);
}

TEST(SourceDrain, BoundedUndecodableCountsAndLagsAsEachKindSays) {
  Runner run;
  {
    // 5000 queued, some undecodable: the drain stops after 4096 attempts; the rest follows.
    FedSubscription f(8192);
    for (std::uint64_t i = 0; i < 5000; ++i) f.send(i % 10 == 3 ? Bytes{0xFF} : postcard(imu(i)));
    f.source->drain();
    EXPECT_EQ(seq_of(run.recv(*f.source)), 4096u);
  }
  {
    // A subscription's lag neither ends the drain nor takes an attempt: everything goes.
    FedSubscription f(16);
    for (std::uint64_t i = 0; i < 30; ++i) f.send(postcard(imu(i)));
    f.source->drain();
    EXPECT_EQ(sh::sum_device_stream_stats(f.device).lagged, 14u);
    EXPECT_FALSE(run.recv_within(*f.source, std::chrono::milliseconds(20)).has_value());
  }
  {
    // A published lag ends the drain; the next receive gives the oldest message still held.
    FedObservation f(16);
    for (std::uint64_t i = 0; i < 30; ++i) f.send(postcard(imu(i)));
    f.source->drain();
    EXPECT_EQ(seq_of(run.recv(*f.source)), 14u);
  }
  {
    // Closed: the first attempt ends it; an empty source: one attempt.
    FedSubscription f;
    f.send(postcard(imu(1)));
    f.flag->store(true);
    f.source->drain();
    f.flag->store(false);
    EXPECT_EQ(seq_of(run.recv(*f.source)), 1u);
    FedObservation e;
    e.source->drain();
  }
}

// A recording whose topic stays silent: its channel recorder waits in a receive of a
// subscription source, and the recording's stop still ends it at once (the stop cancels the
// recorders; no flag is polled).
TEST(SubscriptionSourceTest, AStopEndsAChannelThatWaitsOnASilentTopic) {
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-rec-quiet-");
  ASSERT_TRUE(dir.ok());
  const auto path = dir->path() / "quiet.mcap";
  auto cfg = recorder::RecordingConfig::make(0, recorder::RecordingCompression::None);
  ASSERT_TRUE(cfg.add_channel({.topic = "S1/quiet", .resource = "quiet", .device_sn = "S1", .schema_id = 0x0105}).ok());
  FedSubscription quiet;  // its sender stays: the channel neither moves nor closes
  int opened = 0;
  recorder::SourceOpener open = [&](const recorder::ChannelConfig&, const std::string&) -> SourceResult {
    ++opened;
    return std::move(quiet.source);
  };
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-quiet", 2);
  auto h = runtime.handle().block_on([&]() -> rt::Task<tovi_core::Result<handle::RecordingHandle, RecordingError>> {
    co_return recorder::start_recording_with(path, cfg, {"S1"}, open);
  }());
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(opened, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the channel waits in its receive
  const auto t0 = std::chrono::steady_clock::now();
  auto sum = runtime.handle().block_on(handle::stop_recording(std::move(*h)));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_EQ(sum->frames_written, 0u);
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_TRUE(test_support::parse_mcap(path).complete);
}

namespace {

namespace enc = tovi_recording::encoder;

// A channel recorder over a real subscription source that falls behind: the messages of its topic
// come faster than it takes them (the test puts them all in before the recorder runs, more than
// the subscription's channel holds, and ends the topic), and the encoder writes what it gets. What the recording
// counts, and what its file holds.
struct LaggedRun {
  std::uint64_t status_dropped = 0;
  std::uint64_t status_written = 0;
  RecordingSummary summary;
  std::vector<std::uint32_t> seqs;  // of the file's messages
  std::uint64_t stream_stats_lagged = 0;
};

LaggedRun record_behind(std::size_t capacity, std::uint64_t published) {
  LaggedRun out;
  tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-lag-").value());
  const auto path = dir.path() / "lag.mcap";
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-lag", 2);
  FedSubscription f(capacity);
  for (std::uint64_t i = 1; i <= published; ++i) f.send(postcard(imu(i)));
  f.tx.reset();  // the topic ends: the recorder takes what it can and ends by itself
  auto w = enc::create_mcap_writer(path, recorder::RecordingCompression::None, 4194304);
  EXPECT_TRUE(w.ok());
  const std::uint16_t ch = enc::register_channel(*w, "fed/imu", "jsonschema", enc::kFallbackSchema).value();
  auto [ftx, frx] = rt::mpsc::channel<recorder::RecordingFrame>(recorder::kFrameBufferCapacity);
  auto [ctx, crx] = rt::mpsc::channel<enc::RecordingControl>(enc::kControlCapacity);
  auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>(RecordingStatus{});
  auto pause = std::make_shared<recorder::PauseState>();
  auto loss = std::make_shared<recorder::ChannelLoss>();
  enc::EncoderState state{std::move(*w), std::move(frx), std::move(crx), pause, 0,
                          stats::new_statistics(std::move(status_tx), std::nullopt, {}, {{ch, 0}}, {ch}, {{ch, "fed/imu"}}),
                          runtime.handle(), {}};
  state.stats.producer_losses = {{ch, loss}};
  runtime.spawn(enc::run_encoder(std::move(state)));
  rt::CancellationToken cancel;
  auto recorder_task =
      runtime.spawn(recorder::run_channel_recorder(std::move(f.source), ftx, pause, cancel.child_token(), 0, ch, loss));
  ftx = {};
  EXPECT_TRUE(recorder_task.join_blocking().value().ok());
  const std::uint64_t kept = std::min<std::uint64_t>(published, capacity);
  EXPECT_TRUE(tovi_testing::eventually([&, &rx = status_rx] { return rx.borrow().frames_dropped == published - kept; }))
      << status_rx.borrow().frames_dropped;
  out.status_dropped = status_rx.borrow().frames_dropped;
  out.status_written = status_rx.borrow().frames_written;
  auto [tx, rx] = rt::oneshot::channel<tovi_core::Result<RecordingSummary, RecordingError>>();
  EXPECT_TRUE(ctx.blocking_send(enc::RecordingControl{enc::RecordingControl::Kind::Stop, std::nullopt, std::move(tx)}).ok());
  auto r = rx.blocking_recv();
  EXPECT_TRUE(r.ok() && r.value().ok());
  if (r.ok() && r.value().ok()) out.summary = std::move(r).value().value();
  for (const auto& m : test_support::parse_mcap(path).messages) {
    auto v = tovi_core::codec::from_json<ImuData>(m.data);
    out.seqs.push_back(v ? v->header.seq : 0);
  }
  out.stream_stats_lagged = sh::sum_device_stream_stats(f.device).lagged;
  return out;
}

}  // namespace

// A recorder whose subscription falls behind loses the oldest messages: they are the summary's
// lost frames and the status's dropped ones, so that received (in the file + lost) is what was
// published; a recorder that keeps up counts none.
TEST(SubscriptionSourceTest, ARecorderThatFallsBehindCountsWhatItsFileLacks) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::uint64_t published;
  } cases[] = {{"26 more than the subscription holds", 16, 42}, {"keeping up", 64, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = record_behind(c.capacity, c.published);
    const std::uint64_t kept = std::min<std::uint64_t>(c.published, c.capacity);
    const std::uint64_t lost = c.published - kept;
    EXPECT_EQ(run.status_dropped, lost);
    EXPECT_EQ(run.summary.frames_written, kept);
    EXPECT_EQ(run.summary.stats.total_frames, kept);
    EXPECT_EQ(run.summary.stats.total_lost, lost);
    EXPECT_EQ(run.summary.stats.total_frames + run.summary.stats.total_lost, c.published);
    EXPECT_EQ(run.summary.stats.total_gaps, 0u);
    EXPECT_DOUBLE_EQ(run.summary.stats.mean_drop_rate_with_lost, static_cast<double>(lost) / c.published);
    EXPECT_EQ(run.stream_stats_lagged, lost);  // the hub's stream statistics count the same
    // The file holds the newest messages, in order: what it lacks is exactly what was counted.
    ASSERT_EQ(run.seqs.size(), kept);
    for (std::size_t i = 0; i < run.seqs.size(); ++i) EXPECT_EQ(run.seqs[i], lost + 1 + i);
  }
}
