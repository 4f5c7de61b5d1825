// Channel recorders and the encoder running on a real runtime, writing real files. The sources
// are scripted: a queue of outcomes standing where a subscription would be.
#include <gtest/gtest.h>


#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "mcap_parse.hpp"
#include "recording_fixture.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/watch.hpp"
#include "tovi_recording/alert.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/recorder.hpp"
#include "tovi_testing/eventually.hpp"

using namespace tovi_recording;
using namespace tovi_recording::encoder;
using namespace tovi_recording::recorder;
namespace rt = tovi_core::rt;
namespace tlog = tovi_core::log;
namespace fs = std::filesystem;
using tovi_core::Result;

namespace {

using test_support::CaptureSink;
using test_support::message;
using test_support::ScriptedSource;

struct Engine {
  tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-eng-").value());
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-test", 2);
  fs::path path = dir.path() / "rec.mcap";
  std::shared_ptr<PauseState> pause = std::make_shared<PauseState>();
  FrameSender frames;
  rt::mpsc::Sender<RecordingControl> control;
  std::optional<EncoderState> state;
  std::vector<std::uint16_t> channels;

  explicit Engine(int channel_count, std::uint64_t chunk_size = 4194304, fs::path at = {},
                  RecordingCompression compression = RecordingCompression::None) {
    if (!at.empty()) path = at;
    auto w = create_mcap_writer(path, compression, chunk_size);
    EXPECT_TRUE(w.ok());
    for (int i = 0; i < channel_count; ++i)
      channels.push_back(register_channel(*w, "c" + std::to_string(i), "jsonschema", kFallbackSchema).value());
    auto [ftx, frx] = rt::mpsc::channel<RecordingFrame>(kFrameBufferCapacity);
    auto [ctx, crx] = rt::mpsc::channel<RecordingControl>(kControlCapacity);
    frames = ftx;
    control = ctx;
    // The statistics come from new_statistics, built in place: GCC 12 warns falsely (maybe-uninitialized)
    // on a value-initialized one moved out of the aggregate.
    state.emplace(EncoderState{std::move(*w), std::move(frx), std::move(crx), pause, 0,
                               stats::new_statistics(std::nullopt, std::nullopt, {}, {}, {}, {}), runtime.handle(), {}});
  }
  void start_encoder() { runtime.spawn(run_encoder(std::move(*state))); }

  void ack(RecordingControl::Kind k) {
    auto [tx, rx] = rt::oneshot::channel<Result<void, RecordingError>>();
    ASSERT_TRUE(control.blocking_send(RecordingControl{k, std::move(tx), std::nullopt}).ok());
    auto r = rx.blocking_recv();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().ok());
  }
  Result<RecordingSummary, RecordingError> stop() {
    auto [tx, rx] = rt::oneshot::channel<Result<RecordingSummary, RecordingError>>();
    EXPECT_TRUE(control.blocking_send(RecordingControl{RecordingControl::Kind::Stop, std::nullopt, std::move(tx)}).ok());
    auto r = rx.blocking_recv();
    if (!r.ok()) return tovi_core::make_err(RecordingError::not_recording());
    return std::move(r).value();
  }
  void frame(std::uint16_t channel, std::uint64_t receive, std::uint64_t epoch, std::string data = "{}") {
    RecordingFrame f{std::vector<std::uint8_t>(data.begin(), data.end()), epoch, receive, receive, channel};
    ASSERT_TRUE(frames.blocking_send(std::move(f)).ok());
  }
};

}  // namespace

// Log times never go back, frames of an earlier pause period never reach the file, and a pause
// given twice is one pause.
TEST(Encoder, PauseEpochsAndNonDecreasingLogTimes) {
  auto sink = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
  Engine e(2);
  e.start_encoder();
  e.frame(0, 1000, 0, R"({"n":1})");
  e.frame(1, 900, 0, R"({"n":2})");  // earlier receive time: takes the previous log time
  e.frame(0, 1100, 0, R"({"n":3})");
  ASSERT_TRUE(tovi_testing::eventually([&] { return e.frames.len() == 0; }));
  e.ack(RecordingControl::Kind::Pause);
  e.ack(RecordingControl::Kind::Pause);
  EXPECT_EQ(e.pause->epoch.load(), 1u);
  e.frame(0, 1200, 0, R"({"stale":true})");  // stamped before the pause
  e.frame(0, 1300, 1, R"({"paused":true})");
  e.ack(RecordingControl::Kind::Resume);
  EXPECT_EQ(e.pause->epoch.load(), 2u);
  e.frame(1, 1400, 1, R"({"stale":true})");
  e.frame(1, 1500, 2, R"({"n":4})");
  auto sum = e.stop();
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_EQ(sink->count("INFO recording paused"), 1u);
  EXPECT_EQ(sink->count("INFO recording resumed"), 1u);
  EXPECT_EQ(sum->frames_written, 4u);
  EXPECT_EQ(sum->stats.total_frames, 4u);
  std::uint64_t channel_sum = 0;
  for (const auto& c : sum->channels) channel_sum += c.message_count;
  EXPECT_EQ(channel_sum, sum->frames_written);

  auto f = test_support::parse_mcap(e.path);
  ASSERT_TRUE(f.complete);
  ASSERT_EQ(f.messages.size(), 4u);
  std::vector<std::uint64_t> log_times;
  for (const auto& m : f.messages) log_times.push_back(m.log_time);
  EXPECT_EQ(log_times, (std::vector<std::uint64_t>{1000, 1000, 1100, 1500}));
  EXPECT_EQ(f.messages[3].data, R"({"n":4})");
  for (const auto& m : f.messages) EXPECT_EQ(m.data.find("stale"), std::string::npos);
}

// A steady stream is taken in batches; a pause and a resume in its middle still keep every frame
// stamped in an earlier period out of the file, and log times never go back.
TEST(Encoder, AStreamTakenInBatchesKeepsPausePeriodsApart) {
  Engine e(1);
  e.start_encoder();
  std::atomic<bool> run{true};
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (std::uint64_t i = 0; run.load(); ++i) {
      // As a channel recorder stamps: the epoch read, then nothing while paused.
      const std::uint64_t epoch = e.pause->epoch.load();
      if (e.pause->paused.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      const std::string data = "{\"e\":" + std::to_string(epoch) + "}";
      RecordingFrame f{std::vector<std::uint8_t>(data.begin(), data.end()), epoch, 1000 + i, 1000 + i, 0};
      if (e.frames.try_send(std::move(f)).ok()) ++sent;
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  auto after_more = [&](int n) {
    const int from = sent.load();
    ASSERT_TRUE(tovi_testing::eventually([&] { return sent.load() >= from + n; }));
  };
  after_more(3000);
  e.ack(RecordingControl::Kind::Pause);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  e.ack(RecordingControl::Kind::Resume);
  after_more(3000);
  run = false;
  producer.join();
  auto sum = e.stop();
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  auto f = test_support::parse_mcap(e.path);
  ASSERT_TRUE(f.complete);
  EXPECT_EQ(f.messages.size(), sum->frames_written);
  std::map<std::string, int> by_period;
  std::string last_period;
  std::uint64_t last_log = 0;
  for (const auto& m : f.messages) {
    ++by_period[m.data];
    EXPECT_GE(m.data, last_period) << "a frame of an earlier period after a later one";
    EXPECT_GE(m.log_time, last_log);
    last_period = m.data;
    last_log = m.log_time;
  }
  EXPECT_GT(by_period[R"({"e":0})"], 0);
  EXPECT_GT(by_period[R"({"e":2})"], 0);
  EXPECT_EQ(by_period.size(), 2u) << "only the periods before the pause and after the resume";
}

// Chunks go out on the blocking pool while frames go on; the summary counts what the file holds.
TEST(Encoder, ManyChunksAllReachTheFile) {
  Engine e(3, 8192);
  e.start_encoder();
  std::string pad(150, 'p');
  for (int i = 0; i < 3000; ++i) e.frame(static_cast<std::uint16_t>(i % 3), 1000 + i, 0, "{\"p\":\"" + pad + "\"}");
  auto sum = e.stop();
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  auto f = test_support::parse_mcap(e.path);
  ASSERT_TRUE(f.complete);
  EXPECT_EQ(f.messages.size(), 3000u);
  EXPECT_EQ(sum->frames_written, 3000u);
  EXPECT_GE(std::count(f.opcodes.begin(), f.opcodes.end(), 0x06), 50);
  for (std::size_t i = 0; i < f.messages.size(); ++i) EXPECT_EQ(f.messages[i].sequence, i);
}

// One channel's recorder on a scripted source that `stx` feeds, its WARN records captured.
struct ScriptedRecorder {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope{sink, tlog::LogLevel::Warn};
  Engine e{1};
  rt::mpsc::UnboundedSender<RecvOutcome> stx;
  std::shared_ptr<std::atomic<int>> taken = std::make_shared<std::atomic<int>>(0);
  rt::CancellationToken cancel;
  std::optional<rt::JoinHandle<Result<void, RecordingError>>> recorder;
  std::shared_ptr<ChannelLoss> loss = std::make_shared<ChannelLoss>();

  explicit ScriptedRecorder(bool at_hand) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<RecvOutcome>();
    stx = std::move(tx);
    recorder = e.runtime.spawn(run_channel_recorder(std::make_unique<ScriptedSource>(std::move(rx), taken, at_hand),
                                                    e.frames, e.pause, cancel.child_token(), 0, e.channels[0], loss));
  }
  // The statistics the encoder starts with, holding the recorder's losses.
  void set_stats(stats::Statistics st) {
    e.state->stats = std::move(st);
    e.state->stats.producer_losses = {{e.channels[0], loss}};
  }
  // Ends the recorder, then stops the encoder.
  Result<RecordingSummary, RecordingError> stop() {
    cancel.cancel();
    EXPECT_TRUE(recorder->join_blocking().value().ok());
    return e.stop();
  }
};

// Messages at hand are offered to the queue in groups: when it fills in the middle of one, the
// frames that fit go in, in order, and every other one is dropped with a record of its own. The
// losses are the channel's lost frames, not late ones.
TEST(Encoder, MessagesAtHandFillingTheQueueAreDroppedWithARecordEach) {
  ScriptedRecorder r(true);
  auto& sink = r.sink;
  auto& e = r.e;
  auto& stx = r.stx;
  auto& taken = r.taken;
  const int burst = static_cast<int>(kFrameBufferCapacity) + 45;  // the last group is a partial one
  for (int i = 0; i < burst; ++i) ASSERT_TRUE(stx.send(message("{\"i\":" + std::to_string(i) + "}")).ok());
  ASSERT_TRUE(tovi_testing::eventually([&] { return taken->load() == burst; }));
  ASSERT_TRUE(tovi_testing::eventually(
      [&] { return sink->count("WARN FrameBuffer full, frame dropped channel_id=0") == 45u; }));
  r.set_stats(stats::new_statistics(std::nullopt, std::nullopt, {}, {{e.channels[0], 0}}, {e.channels[0]},
                                    {{e.channels[0], "c0"}}));
  e.start_encoder();
  ASSERT_TRUE(tovi_testing::eventually([&] { return e.frames.len() == 0; }));
  ASSERT_TRUE(stx.send(message(R"({"i":"last"})")).ok());
  ASSERT_TRUE(tovi_testing::eventually([&] { return taken->load() == burst + 1; }));
  ASSERT_TRUE(tovi_testing::eventually([&] { return e.frames.len() == 0; }));
  auto sum = r.stop();
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_EQ(sum->frames_written, kFrameBufferCapacity + 1);
  EXPECT_EQ(sum->stats.total_frames, kFrameBufferCapacity + 1);
  EXPECT_EQ(sum->stats.total_gaps, 0u);
  EXPECT_EQ(sum->stats.total_lost, 45u);
  EXPECT_EQ(sink->count("WARN FrameBuffer full, frame dropped channel_id=0"), 45u);
  auto f = test_support::parse_mcap(e.path);
  ASSERT_TRUE(f.complete);
  ASSERT_EQ(f.messages.size(), kFrameBufferCapacity + 1);
  for (std::size_t i = 0; i < kFrameBufferCapacity; ++i)
    ASSERT_EQ(f.messages[i].data, "{\"i\":" + std::to_string(i) + "}");
  EXPECT_EQ(f.messages.back().data, R"({"i":"last"})");
}

// With the encoder stalled the queue fills and the recorder drops, one WARN record each. The
// losses are lost frames: in the status and the summary, received = written + lost; the channel
// (without an expected rate) shows no late-frame rate and no drop-rate alert is raised.
TEST(Encoder, StalledEncoderLossesAreLostFramesNotLateOnes) {
  ScriptedRecorder r(false);
  auto& sink = r.sink;
  auto& e = r.e;
  auto& stx = r.stx;
  auto& taken = r.taken;
  const int burst = static_cast<int>(kFrameBufferCapacity) + 904;
  for (int i = 0; i < burst; ++i) ASSERT_TRUE(stx.send(message(R"({"i":1})", 5 + i)).ok());
  ASSERT_TRUE(tovi_testing::eventually([&] { return taken->load() == burst; }));
  // A message is taken before its frame is offered: the last one is dropped a moment later, and
  // the encoder may start only then (else that frame finds room).
  ASSERT_TRUE(tovi_testing::eventually(
      [&] { return sink->count("WARN FrameBuffer full, frame dropped channel_id=0") == 904u; }));
  auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>(RecordingStatus{});
  auto [metrics_tx, metrics_rx] = rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
  auto [alerts, alert_rx] = alert::default_alert_rules();
  r.set_stats(stats::new_statistics(status_tx, metrics_tx, std::move(alerts), {{e.channels[0], 0}}, {e.channels[0]},
                                    {{e.channels[0], "c0"}}));
  const auto initial_size = fs::file_size(e.path);
  e.start_encoder();
  ASSERT_TRUE(tovi_testing::eventually([&] { return e.frames.len() == 0; }));
  ASSERT_TRUE(stx.send(message(R"({"i":2})")).ok());
  ASSERT_TRUE(tovi_testing::eventually([&] { return taken->load() == burst + 1; }));
  ASSERT_TRUE(tovi_testing::eventually([&] { return e.frames.len() == 0; }));
  // The live figures show no drop.
  ASSERT_TRUE(tovi_testing::eventually([&m_rx = metrics_rx] { return m_rx.borrow().channels.size() == 1; }));
  auto m = metrics_rx.borrow();
  ASSERT_EQ(m.channels.size(), 1u);
  EXPECT_EQ(m.channels[0].topic, "c0");
  EXPECT_DOUBLE_EQ(m.frame_drop_rate, 0.0);
  EXPECT_FALSE(alert_rx.try_recv().ok());
  // Every frame written so far counts, though all of them still wait in the open chunk.
  ASSERT_TRUE(tovi_testing::eventually([&s_rx = status_rx] {
    const auto st = s_rx.borrow();
    return st.frames_dropped == 904u && st.frames_written == kFrameBufferCapacity + 1;
  })) << status_rx.borrow().frames_dropped << " dropped, " << status_rx.borrow().frames_written << " written";
  EXPECT_EQ(fs::file_size(e.path), initial_size);
  auto sum = r.stop();
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_EQ(sum->frames_written, kFrameBufferCapacity + 1);
  EXPECT_EQ(sum->stats.total_frames, kFrameBufferCapacity + 1);
  EXPECT_EQ(sum->stats.total_gaps, 0u);
  EXPECT_DOUBLE_EQ(sum->stats.mean_drop_rate, 0.0);
  EXPECT_EQ(sum->stats.total_lost, 904u);
  EXPECT_EQ(sum->stats.total_frames + sum->stats.total_lost, static_cast<std::uint64_t>(burst + 1));
  EXPECT_DOUBLE_EQ(sum->stats.mean_drop_rate_with_lost, 904.0 / (burst + 1));
  EXPECT_EQ(sum->stats.alert_count, 0u);
  // The source time is the publish time; without one the receive time is.
  auto f = test_support::parse_mcap(e.path);
  ASSERT_EQ(f.messages.size(), kFrameBufferCapacity + 1);
  EXPECT_EQ(f.messages[0].publish_time, 5u);
  EXPECT_EQ(f.messages.back().publish_time, f.messages.back().log_time);
}

TEST(ChannelRecorder, TenErrorsInARowEndIt) {
  auto sink = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-test", 1);
  struct Case {
    std::vector<int> script;  // 0 = error, 1 = message; then the source ends
    bool fails;
  } cases[] = {
      {std::vector<int>(10, 0), true},
      {[] {
         std::vector<int> v(9, 0);
         v.push_back(1);
         v.insert(v.end(), 9, 0);
         return v;
       }(),
       false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto [ftx, frx] = rt::mpsc::channel<RecordingFrame>(16);
    auto [stx, srx] = rt::mpsc::unbounded_channel<RecvOutcome>();
    for (int s : c.script)
      ASSERT_TRUE(stx.send(s ? message("{}") : RecvOutcome::failed(RecordingError::encode("bad payload"))).ok());
    stx = {};
    auto taken = std::make_shared<std::atomic<int>>(0);
    auto r = runtime
                 .spawn(run_channel_recorder(std::make_unique<ScriptedSource>(std::move(srx), taken), ftx,
                                             std::make_shared<PauseState>(), rt::CancellationToken(), 0, 3))
                 .join_blocking()
                 .value();
    ASSERT_EQ(!r.ok(), c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error().to_string(),
                "channel recorder error: channel 3 exceeded recv error threshold after 10 consecutive failures: "
                "encode error: bad payload");
    }
  }
  // Only the runs that ended by themselves say so.
  EXPECT_EQ(sink->count("DEBUG Channel subscription ended channel_id=3"), 2u);
}

// An output that stops taking data while frames come (a full file system, a file-size limit):
// the first failed write is told at once (a status holding what the file holds, then the fault
// that ends every watch with the error), the count stops growing while the frames after it show
// as dropped, the stop fails with the same error, and the file is a whole MCAP file (summary and
// footer) holding exactly the frames counted, in order. With LZ4 and 4 MiB chunks in 200 KiB the
// very first chunk does not fit: its frames go in as far as small chunks of them fit.
std::string fill_the_output(const fs::path& path, RecordingCompression compression, std::uint64_t chunk_size,
                            const std::string& expect) {
  auto sink = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
  Engine e(1, chunk_size, path, compression);
  auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>(RecordingStatus{});
  auto [alerts, alert_rx] = alert::default_alert_rules();
  e.state->stats =
      stats::new_statistics(std::move(status_tx), std::nullopt, std::move(alerts), {{0, 0}}, {0}, {{0, "c0"}});
  std::mutex mu;
  std::optional<std::string> told;
  std::uint64_t status_when_told = 0;
  e.state->fault->listen([&, rx = status_rx](const std::string& text) {
    std::lock_guard lk(mu);
    told = text;
    status_when_told = rx.borrow().frames_written;
  });
  e.start_encoder();
  // Hex digits: LZ4 finds little to shorten in them.
  std::uint64_t x = 88172645463325252ull;
  auto data = [&] {
    std::string d = "{\"h\":\"";
    for (int i = 0; i < 300; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      d += "0123456789abcdef"[x & 15];
    }
    return d + "\"}";
  };
  auto is_told = [&] {
    std::lock_guard lk(mu);
    return told.has_value();
  };
  std::uint64_t sent = 0;
  for (; sent < 40000 && !is_told(); ++sent) e.frame(0, 1000 + sent, 0, data());
  if (!tovi_testing::eventually([&] { return is_told(); })) return "the failure was not told before the stop";
  std::uint64_t in_file = 0;
  {
    std::lock_guard lk(mu);
    if (*told != expect) return "told: " + *told;
    in_file = status_when_told;
  }
  if (in_file == 0) return "nothing of the frames went in";
  if (sent >= 40000) return "told only after every frame";
  // Frames after it are lost; the count stays what the file holds, the rest shows as dropped.
  for (int i = 0; i < 500; ++i, ++sent) e.frame(0, 100000 + sent, 0, data());
  if (!tovi_testing::eventually([&] { return e.frames.len() == 0; })) return "frames not taken";
  if (!tovi_testing::eventually([&, &rx = status_rx] { return rx.borrow().frames_dropped == sent - in_file; }))
    return "status dropped " + std::to_string(status_rx.borrow().frames_dropped) + " of " + std::to_string(sent) +
           " sent, " + std::to_string(in_file) + " in the file";
  if (status_rx.borrow().frames_written != in_file)
    return "status " + std::to_string(status_rx.borrow().frames_written) + " != " + std::to_string(in_file);
  auto sum = e.stop();
  if (sum.ok()) return "the stop succeeded with " + std::to_string(sum->frames_written) + " frames";
  if (sum.error().to_string() != expect) return "stop: " + sum.error().to_string();
  int errors = 0;
  for (const auto& l : sink->lines()) {
    if (l.rfind("ERROR ", 0) != 0) continue;
    ++errors;
    if (l.find(expect.rfind("disk full", 0) == 0 ? "No space left on device (os error 28)" : "File too large") ==
        std::string::npos)
      return "error line " + l;
  }
  if (errors != 1) return "error lines: " + std::to_string(errors);
  auto f = test_support::parse_mcap(path);
  if (!f.complete) return "the file has no summary and footer";
  if (f.messages.size() != in_file) return "file holds " + std::to_string(f.messages.size());
  for (std::size_t i = 0; i < f.messages.size(); ++i)
    if (f.messages[i].sequence != i) return "sequence";
  return "OK";
}

struct FullOutputCase {
  const char* what;
  RecordingCompression compression;
  std::uint64_t chunk_size;
  std::uint64_t room;  // bytes
};
constexpr FullOutputCase kFullOutputCases[] = {
    {"LZ4, 4 MiB chunks, 200 KiB", RecordingCompression::Lz4, 4194304, 200 * 1024},
    {"no compression, 64 KiB chunks, 2 MiB", RecordingCompression::None, 65536, 2 * 1024 * 1024},
};

// A full tmpfs (root only, in a mount namespace of its own): "disk full: {path}".
TEST(Encoder, FullDiskIsToldAtOnceAndTheStopFailsWithIt) {
  for (const auto& c : kFullOutputCases) {
    SCOPED_TRACE(c.what);
    tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-full-").value());
    const fs::path mnt = dir.path() / "tmpfs";
    const fs::path path = mnt / "full.mcap";
    std::string got = test_support::run_in_full_tmpfs(
        mnt, [&] { return fill_the_output(path, c.compression, c.chunk_size, "disk full: " + path.string()); },
        std::to_string(c.room / 1024) + "k");
    if (got.rfind("SKIP", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got, "OK");
  }
}

// The same with a file-size limit, which any process may set for itself: the writes past it fail
// with EFBIG, told as the write error it is.
TEST(Encoder, AFileSizeLimitIsToldAtOnceAndTheStopFailsWithIt) {
  for (const auto& c : kFullOutputCases) {
    SCOPED_TRACE(c.what);
    tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-fsize-").value());
    const fs::path path = dir.path() / "limited.mcap";
    std::string got = test_support::run_with_file_size_limit(c.room, [&] {
      return fill_the_output(path, c.compression, c.chunk_size,
                             "MCAP write error: failed to write to the output: File too large (os error 27)");
    });
    if (got.rfind("SKIP", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got, "OK");
  }
}
