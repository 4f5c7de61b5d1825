// The recording family through the C interface against a simulated glove: the recorder's
// argument and topic checks, a recording stopped once with its summary, the watches' first and
// last events, the calls refused from a watch callback, and the implicit stop of a free.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcap_parse.hpp"
#include "recording_glove.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/thread_stats.hpp"

using c_sim::last_error;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Event {
  std::uint8_t event = 0;
  bool has_record = false;
  ToviRecordingStatus status{};
  std::uint64_t lagged = 0;
  std::string message;
  std::string thread;
  // Metrics: the channel count, the first channel's name and drop rate.
  std::size_t channels = 0;
  std::string channel;
  double channel_drop_rate = 0;
  // Alerts.
  std::string metric, alert_text;
  double threshold = 0;
};

// What one watch saw, and what it does inside its callback.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::function<void(std::uint8_t event)> inside;
  ToviRecordingSubscription* sub = nullptr;

  static void callback(std::uint8_t event, const void* record, std::uint64_t lagged, const char* message, void* ud) {
    auto& w = *static_cast<Watch*>(ud);
    Event e;
    e.event = event;
    e.has_record = record != nullptr;
    if (record != nullptr && w.is_status) e.status = *static_cast<const ToviRecordingStatus*>(record);
    if (record != nullptr && w.is_metrics) {
      const auto& m = *static_cast<const ToviRecordingMetrics*>(record);
      e.channels = m.channel_count;
      if (m.channel_count > 0) {
        e.channel = m.channels[0].name;
        e.channel_drop_rate = m.channels[0].frame_drop_rate;
      }
    }
    if (record != nullptr && w.is_alerts) {
      const auto& a = *static_cast<const ToviRecordingAlert*>(record);
      e.metric = a.metric;
      e.alert_text = a.message;
      e.threshold = a.threshold;
    }
    e.lagged = lagged;
    if (message != nullptr) e.message = message;
    e.thread = tovi_core::platform::os_thread_name();
    if (w.inside) w.inside(event);
    std::lock_guard lk(w.mu);
    w.events.push_back(std::move(e));
    w.cv.notify_all();
  }
  std::vector<Event> got() {
    std::lock_guard lk(mu);
    return events;
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 8s, [&] { return events.size() >= n; });
  }
  bool is_status = false, is_metrics = false, is_alerts = false;
};

// Chunks of 1024 bytes, unless a test says otherwise.
struct Recorder {
  explicit Recorder(ToviTopicRecorderOptions o = {TOVI_RECORDING_COMPRESSION_LZ4, 1024}) {
    EXPECT_EQ(tovi_topic_recorder_create(&o, &r), TOVI_OK);
  }
  ~Recorder() { tovi_topic_recorder_free(r); }
  ToviTopicRecorder* r = nullptr;
};

struct Dir {
  tovi_core::platform::PrivateTempDir d = std::move(tovi_core::platform::PrivateTempDir::create("tovi-crec-").value());
  std::string file(const std::string& name) const { return (d.path() / name).string(); }
};

// A recording of the glove's "imu" topic.
ToviRecordingHandle* start_imu(ToviTopicRecorder* r, const c_sim::RecordingGlove& g, const std::string& path) {
  ToviRecordingHandle* h = nullptr;
  EXPECT_EQ(tovi_topic_recorder_record(r, g.dev, "imu"), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_topic_recorder_start(r, path.c_str(), &h), TOVI_OK) << last_error();
  return h;
}

bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

TEST(TopicRecorder, OptionsAreCheckedAndNullOptionsAreTheDefaults) {
  struct Case {
    std::int32_t compression;
    ToviStatus want;
  };
  for (const Case c : {Case{0, TOVI_OK}, Case{1, TOVI_OK}, Case{2, TOVI_OK}, Case{3, TOVI_ERR_INVALID_ARG},
                       Case{-1, TOVI_ERR_INVALID_ARG}}) {
    ToviTopicRecorderOptions o{c.compression, 0};
    auto* out = reinterpret_cast<ToviTopicRecorder*>(0x1);
    EXPECT_EQ(tovi_topic_recorder_create(&o, &out), c.want) << c.compression;
    if (c.want == TOVI_OK) {
      EXPECT_NE(out, nullptr);
      tovi_topic_recorder_free(out);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(last_error(), "invalid recording compression");
    }
  }
  EXPECT_EQ(tovi_topic_recorder_create(nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "NULL out_recorder");
}

TEST(TopicRecorder, RegistrationChecksTheTopicAndRefusesDuplicates) {
  tovi_sim::ManagerGloveOptions o;
  o.extra.push_back(tovi_sim::ExtraResource{"haptics", 0x08, 0x0105});  // publish only
  c_sim::RecordingGlove g(o);
  Recorder rec;
  struct Case {
    const char* what;
    ToviTopicRecorder* recorder;
    const ToviDevice* device;
    const char* topic;
    ToviStatus want;
    std::string text;
  };
  const std::string bad_utf8 = "im\xff";
  const Case cases[] = {
      {"NULL recorder", nullptr, g.dev, "imu", TOVI_ERR_INVALID_ARG, "NULL recorder"},
      {"NULL topic", rec.r, g.dev, nullptr, TOVI_ERR_INVALID_ARG, "null string pointer"},
      {"invalid UTF-8", rec.r, g.dev, bad_utf8.c_str(), TOVI_ERR_INVALID_ARG, ""},  // the C string check's text
      {"empty topic", rec.r, g.dev, "", TOVI_ERR_INVALID_ARG, "empty topic path"},
      {"device topic without a device", rec.r, nullptr, "imu", TOVI_ERR_INVALID_ARG,
       "NULL device is only valid for global topics"},
      {"parameter", rec.r, g.dev, "device_mode", TOVI_ERR_UNSUPPORTED, "resource does not expose a SUB topic"},
      {"publish-only topic", rec.r, g.dev, "haptics", TOVI_ERR_UNSUPPORTED, "topic does not support subscriptions"},
      {"unknown topic", rec.r, g.dev, "no_such_topic", TOVI_ERR_NOT_FOUND,
       "recording topic 'no_such_topic' not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovi_topic_recorder_record(c.recorder, c.device, c.topic), c.want) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(last_error(), c.text) << c.what;
    }
  }
  ASSERT_EQ(tovi_topic_recorder_record(rec.r, g.dev, "imu"), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_topic_recorder_record(rec.r, g.dev, "imu"), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "duplicate channel: " + g.serial() + "/imu");
}

TEST(TopicRecorder, StartChecksItsArgumentsAndTheDevicesConnectedThen) {
  Dir dir;
  Recorder rec;
  ToviRecordingHandle* h = reinterpret_cast<ToviRecordingHandle*>(0x1);
  EXPECT_EQ(tovi_topic_recorder_start(rec.r, "x.mcap", nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "NULL out_handle");
  EXPECT_EQ(tovi_topic_recorder_start(nullptr, "x.mcap", &h), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "NULL recorder");
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(tovi_topic_recorder_start(rec.r, "", &h), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "empty output path");
  EXPECT_EQ(tovi_topic_recorder_start(rec.r, dir.file("a.mcap").c_str(), &h), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "no channels registered");

  std::string serial;
  {
    c_sim::RecordingGlove g;
    serial = g.serial();
    ASSERT_EQ(tovi_topic_recorder_record(rec.r, g.dev, "imu"), TOVI_OK) << last_error();
  }
  // The device was disconnected after registering: nothing is started or written.
  EXPECT_EQ(tovi_topic_recorder_start(rec.r, dir.file("b.mcap").c_str(), &h), TOVI_ERR_DISCONNECTED);
  EXPECT_EQ(last_error(), "device '" + serial + "' is disconnected");
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(fs::exists(dir.file("b.mcap")));
}

TEST(RecordingHandle, StopsOnceWithItsSummaryAndEveryWatchEndsWithOneStoppedEvent) {
  c_sim::RecordingGlove g;
  Dir dir;
  Recorder rec;
  const std::string path = dir.file("glove.mcap");
  ToviRecordingHandle* h = start_imu(rec.r, g, path);
  ASSERT_NE(h, nullptr);

  Watch status, metrics, alerts, closed;
  status.is_status = true;
  ASSERT_EQ(tovi_recording_handle_watch_status(h, Watch::callback, &status, &status.sub), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_recording_handle_watch_metrics(h, Watch::callback, &metrics, &metrics.sub), TOVI_OK);
  ASSERT_EQ(tovi_recording_handle_watch_alerts(h, Watch::callback, &alerts, &alerts.sub), TOVI_OK);
  ASSERT_EQ(tovi_recording_handle_watch_status(h, Watch::callback, &closed, &closed.sub), TOVI_OK);
  // Status and metrics come at once, on the watch's own thread; alerts stay silent.
  ASSERT_TRUE(status.wait_for(1));
  ASSERT_TRUE(metrics.wait_for(1));
  EXPECT_EQ(status.got()[0].event, TOVI_RECORDING_EVENT_DATA);
  EXPECT_TRUE(status.got()[0].has_record);
  EXPECT_EQ(status.got()[0].status.paused, 0);
  EXPECT_EQ(status.got()[0].thread, "tovi-recording-");
  EXPECT_TRUE(metrics.got()[0].has_record);

  // A closed watch gets nothing more, and a close waits for its callback.
  ASSERT_TRUE(closed.wait_for(1));
  EXPECT_EQ(tovi_recording_subscription_close(closed.sub), TOVI_OK);
  const auto closed_count = closed.got().size();

  EXPECT_EQ(tovi_recording_handle_pause(h), TOVI_OK) << last_error();
  ASSERT_TRUE(tovi_testing::eventually([&] {
    auto ev = status.got();
    return ev.back().has_record && ev.back().status.paused == 1;
  }));
  EXPECT_EQ(tovi_recording_handle_resume(h), TOVI_OK) << last_error();
  ASSERT_TRUE(tovi_testing::eventually([&] {
    auto ev = status.got();
    return ev.back().status.paused == 0 && ev.back().status.frames_written > 20;
  }));

  ToviRecordingSummary s;
  std::memset(&s, 0xA5, sizeof s);
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  // Every watch open at the stop has ended with exactly one stopped event before it returned.
  for (Watch* w : {&status, &metrics, &alerts}) {
    auto ev = w->got();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().event, TOVI_RECORDING_EVENT_STOPPED);
    EXPECT_FALSE(ev.back().has_record);
    std::size_t stops = 0;
    for (const auto& e : ev) stops += e.event == TOVI_RECORDING_EVENT_STOPPED;
    EXPECT_EQ(stops, 1u);
  }
  EXPECT_EQ(alerts.got().size(), 1u);
  EXPECT_EQ(closed.got().size(), closed_count);
  for (const auto& e : closed.got()) EXPECT_NE(e.event, TOVI_RECORDING_EVENT_STOPPED);

  // The summary counts what the file holds; the file names the channel with a leading '/'.
  std::uint64_t sum = 0;
  bool found = false;
  for (std::size_t i = 0; i < s.channel_count; ++i) {
    sum += s.channels[i].message_count;
    if (s.channels[i].topic != nullptr && s.channels[i].topic == "/" + g.serial() + "/imu") found = true;
    if (i > 0) {
      EXPECT_LT(s.channels[i - 1].channel_id, s.channels[i].channel_id);
    }
  }
  EXPECT_TRUE(found) << (s.channel_count ? s.channels[0].topic : "no channels");
  EXPECT_GT(s.frames_written, 20u);
  EXPECT_EQ(s.frames_written, sum);
  // A clean run loses nothing: every frame received is in the file, and no status showed a drop.
  EXPECT_EQ(s.frames_dropped, 0u);
  EXPECT_EQ(s.frames_received, s.frames_written);
  EXPECT_EQ(s.frame_drop_rate, 0.0);
  for (const auto& e : status.got()) EXPECT_EQ(e.status.frames_dropped, 0u);
  EXPECT_EQ(s.file_size_bytes, fs::file_size(path));
  EXPECT_EQ(s.duration_s, s.stats_duration_s);

  // A close after the stop returns at once and keeps the stopped event as the last.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(tovi_recording_subscription_close(status.sub), TOVI_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(status.got().back().event, TOVI_RECORDING_EVENT_STOPPED);
  EXPECT_EQ(tovi_recording_subscription_close(metrics.sub), TOVI_OK);
  EXPECT_EQ(tovi_recording_subscription_close(alerts.sub), TOVI_OK);
  EXPECT_EQ(tovi_recording_subscription_close(nullptr), TOVI_OK);

  // Once stopped: stop, pause and watches are refused; a refused stop leaves its record zero.
  ToviRecordingSummary again;
  std::memset(&again, 0xA5, sizeof again);
  EXPECT_EQ(tovi_recording_handle_stop(h, &again), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "recording is stopping or already stopped");
  EXPECT_TRUE(all_zero(&again, sizeof again));
  EXPECT_EQ(tovi_recording_handle_pause(h), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "recording is stopping or stopped");
  Watch late;
  EXPECT_EQ(tovi_recording_handle_watch_status(h, Watch::callback, &late, &late.sub), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "recording is not active");
  EXPECT_EQ(late.sub, nullptr);

  tovi_recording_summary_free(&s);
  EXPECT_TRUE(all_zero(&s, sizeof s));
  tovi_recording_summary_free(&s);
  tovi_recording_handle_free(h);
}

TEST(RecordingHandle, CallsFromAWatchCallbackAreRefusedExceptOnOtherRecordings) {
  c_sim::RecordingGlove g;
  Dir dir;
  Recorder rec;
  ToviRecordingHandle* h = start_imu(rec.r, g, dir.file("a.mcap"));
  ToviRecordingHandle* other = nullptr;
  ASSERT_EQ(tovi_topic_recorder_start(rec.r, dir.file("b.mcap").c_str(), &other), TOVI_OK) << last_error();
  ASSERT_NE(h, nullptr);

  struct Seen {
    ToviStatus stop, pause_own, pause_other, resume_other, close_own;
    std::string stop_text, pause_own_text, free_text, close_text;
  } seen{};
  Watch w;
  std::mutex done_mu;
  bool done = false;
  w.inside = [&](std::uint8_t event) {
    if (event != TOVI_RECORDING_EVENT_DATA) return;
    std::lock_guard lk(done_mu);
    if (done) return;
    done = true;
    ToviRecordingSummary s;
    seen.stop = tovi_recording_handle_stop(h, &s);
    seen.stop_text = last_error();
    seen.pause_own = tovi_recording_handle_pause(h);
    seen.pause_own_text = last_error();
    seen.pause_other = tovi_recording_handle_pause(other);
    seen.resume_other = tovi_recording_handle_resume(other);
    tovi_recording_handle_free(other);
    seen.free_text = last_error();
    seen.close_own = tovi_recording_subscription_close(w.sub);
    seen.close_text = last_error();
  };
  ASSERT_EQ(tovi_recording_handle_watch_status(h, Watch::callback, &w, &w.sub), TOVI_OK);
  ASSERT_TRUE(w.wait_for(1));
  EXPECT_EQ(seen.stop, TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(seen.stop_text, "stop/free from a recording callback is not allowed");
  EXPECT_EQ(seen.pause_own, TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(seen.pause_own_text, "recording control from its callback is not allowed");
  EXPECT_EQ(seen.pause_other, TOVI_OK);
  EXPECT_EQ(seen.resume_other, TOVI_OK);
  EXPECT_EQ(seen.free_text, "free from a recording callback is not allowed");
  EXPECT_EQ(seen.close_own, TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(seen.close_text, "cannot close a monitor from a recording callback");

  // The refused calls changed nothing: both recordings still stop once, the watch gets its end.
  ToviRecordingSummary s;
  ASSERT_EQ(tovi_recording_handle_stop(other, &s), TOVI_OK) << last_error();
  tovi_recording_summary_free(&s);
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  tovi_recording_summary_free(&s);
  EXPECT_EQ(w.got().back().event, TOVI_RECORDING_EVENT_STOPPED);
  EXPECT_EQ(tovi_recording_subscription_close(w.sub), TOVI_OK);
  tovi_recording_handle_free(other);
  tovi_recording_handle_free(h);
}

#ifndef _WIN32  // POSIX only
TEST(RecordingHandle, AFailedStopEndsTheRecordingAndTellsTheWatchesItsError) {
  // The file may not grow (a file size limit of 0, SIGXFSZ ignored): its buffered bytes fail to go
  // out at the stop (one chunk of the default size holds every frame), and nothing but the
  // opening records, written at the start, can be kept.
  c_sim::RecordingGlove g;
  Dir dir;
  Recorder rec({TOVI_RECORDING_COMPRESSION_LZ4, 0});
  ToviRecordingHandle* h = start_imu(rec.r, g, dir.file("nogrow.mcap"));
  ASSERT_NE(h, nullptr) << last_error();
  Watch w;
  ASSERT_EQ(tovi_recording_handle_watch_status(h, Watch::callback, &w, &w.sub), TOVI_OK);
  ASSERT_TRUE(w.wait_for(1));
  ToviRecordingSummary s;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  const ToviStatus st_stop = tovi_recording_handle_stop(h, &s);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  const std::string text = last_error();
  ASSERT_NE(st_stop, TOVI_OK);
  EXPECT_EQ(text, "MCAP finish error: MCAP write error: failed to flush the output: File too large (os error 27)");
  EXPECT_TRUE(all_zero(&s, sizeof s));
  auto ev = w.got();
  EXPECT_EQ(ev.back().event, TOVI_RECORDING_EVENT_ERROR);
  EXPECT_EQ(ev.back().message, text);
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].event, TOVI_RECORDING_EVENT_DATA);
  EXPECT_EQ(tovi_recording_handle_pause(h), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "recording is stopping or stopped");
  EXPECT_EQ(tovi_recording_subscription_close(w.sub), TOVI_OK);
  tovi_recording_handle_free(h);
  // What the file keeps names the recorded channel.
  const auto f = tovi_recording::test_support::parse_mcap(dir.file("nogrow.mcap"));
  EXPECT_FALSE(f.complete);
  ASSERT_EQ(f.channels.size(), 1u);
  EXPECT_EQ(f.channels[0].topic, "/" + g.serial() + "/imu");
}

// The file stops taking data while the recording runs (a file-size limit of 48 KiB, SIGXFSZ
// ignored: each write past it fails with EFBIG, as a full disk fails with ENOSPC): every watch is
// told at once with the error, the status stays at what the file holds, and the stop fails with
// the same error instead of reporting the lost frames as a success. The file is closed whole:
// the first 64 KiB chunk does not fit, its frames go in as smaller chunks while they do, and the
// summary and footer follow in the room left.
TEST(RecordingHandle, AFileThatStopsGrowingFailsTheRecordingAtOnceAndItsStop) {
  c_sim::RecordingGlove g;
  Dir dir;
  Recorder rec({TOVI_RECORDING_COMPRESSION_NONE, 65536});
  const std::string path = dir.file("limited.mcap");
  constexpr std::uint64_t kLimit = 48 * 1024;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  ToviRecordingHandle* h = start_imu(rec.r, g, path);
  Watch w;
  w.is_status = true;
  ToviStatus st_stop = TOVI_OK;
  std::string stop_text;
  ToviRecordingSummary s;
  std::memset(&s, 0xA5, sizeof s);
  bool told = false;
  if (h != nullptr && tovi_recording_handle_watch_status(h, Watch::callback, &w, &w.sub) == TOVI_OK) {
    // 100 frames a second of a few hundred bytes each: the limit is reached within seconds.
    told = tovi_testing::eventually(
        [&] {
          auto ev = w.got();
          return !ev.empty() && ev.back().event == TOVI_RECORDING_EVENT_ERROR;
        },
        30s);
    st_stop = tovi_recording_handle_stop(h, &s);
    stop_text = last_error();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(told) << "no error event";
  const auto ev = w.got();
  const std::string told_text = ev.back().message;
  EXPECT_EQ(told_text.rfind("MCAP write error: failed to ", 0), 0u) << told_text;
  EXPECT_NE(told_text.find("the output: File too large (os error 27)"), std::string::npos) << told_text;
  ASSERT_GE(ev.size(), 2u);
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].event, TOVI_RECORDING_EVENT_DATA);
  // The last status, published at the failure, holds what reached the file and what was lost (the
  // frames of the chunk that did not fit).
  const auto& last = ev[ev.size() - 2].status;
  EXPECT_GT(last.frames_written, 0u);
  EXPECT_GT(last.frames_dropped, 0u);
  EXPECT_EQ(last.frames_written, tovi_recording::test_support::parse_mcap(path).messages.size());
  EXPECT_EQ(st_stop, TOVI_ERR_IO);
  EXPECT_EQ(stop_text, told_text);
  EXPECT_TRUE(all_zero(&s, sizeof s));
  // Whole: it ends with the footer's magic, within the limit.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_LE(bytes.size(), kLimit);
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 8, magic, 8), 0);
  EXPECT_EQ(tovi_recording_subscription_close(w.sub), TOVI_OK);
  tovi_recording_handle_free(h);
}
#endif

// A full disk, watched by a status watch alone (no other watch of the recording): the watch's last
// status, before the error, is the one published at the failure, with what the file holds and what
// was lost, whether the failure came while the recording ran (small chunks) or at its stop (the
// default chunks, of which none fills in that time). The recording writes into a 200 KiB tmpfs
// mounted in a mount namespace of the child's own (a new copy of this program, root only).
#ifndef _WIN32
namespace {
constexpr const char* kFullTmpfsVar = "TOVI_TEST_FULL_TMPFS";
struct FullTmpfsCase {
  const char* what;
  ToviTopicRecorderOptions options;
  bool while_running;  // the failure comes before the stop
};
constexpr FullTmpfsCase kFullTmpfsCases[] = {
    {"no compression, 64 KiB chunks", {TOVI_RECORDING_COMPRESSION_NONE, 65536}, true},
    {"LZ4, 16 KiB chunks", {TOVI_RECORDING_COMPRESSION_LZ4, 16384}, true},
    {"no compression, the default chunks", {TOVI_RECORDING_COMPRESSION_NONE, 0}, false},
};
}  // namespace

TEST(RecordingHandle, DISABLED_StatusWatchAloneInAFullTmpfs) {
  const char* mnt = std::getenv(kFullTmpfsVar);
  ASSERT_NE(mnt, nullptr);
  // The namespace is the process's only while it has one thread.
  ASSERT_EQ(tovi_testing::threads_named(""), 1);
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tovi-test", mnt, "tmpfs", MS_NOSUID | MS_NODEV, "size=200k"), 0) << std::strerror(errno);
  c_sim::RecordingGlove g;
  for (const auto& c : kFullTmpfsCases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string(mnt) + "/full.mcap";
    std::error_code ec;
    fs::remove(path, ec);
    Recorder rec(c.options);
    ToviRecordingHandle* h = start_imu(rec.r, g, path);
    ASSERT_NE(h, nullptr);
    Watch w;
    w.is_status = true;
    ASSERT_EQ(tovi_recording_handle_watch_status(h, Watch::callback, &w, &w.sub), TOVI_OK);
    auto told = [&] {
      auto ev = w.got();
      return !ev.empty() && ev.back().event == TOVI_RECORDING_EVENT_ERROR;
    };
    if (c.while_running) {
      EXPECT_TRUE(tovi_testing::eventually(told, 60s));
    } else {
      // 100 frames a second of a few hundred bytes: more than the tmpfs holds within 10 s.
      std::this_thread::sleep_for(12s);
      EXPECT_FALSE(told());
    }
    ToviRecordingSummary s;
    const ToviStatus st_stop = tovi_recording_handle_stop(h, &s);
    const auto ev = w.got();
    ASSERT_TRUE(told()) << "no error event; " << ev.size() << " events";
    EXPECT_EQ(ev.back().message, "disk full: " + path);
    EXPECT_EQ(st_stop, TOVI_ERR_IO);
    ASSERT_GE(ev.size(), 2u);
    for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].event, TOVI_RECORDING_EVENT_DATA);
    const auto& last = ev[ev.size() - 2].status;
    const auto in_file = tovi_recording::test_support::parse_mcap(path).messages.size();
    EXPECT_GT(in_file, 0u);
    EXPECT_EQ(last.frames_written, in_file) << "dropped " << last.frames_dropped;
    EXPECT_GT(last.frames_dropped, 0u);
    EXPECT_EQ(tovi_recording_subscription_close(w.sub), TOVI_OK);
    tovi_recording_handle_free(h);
  }
}

TEST(RecordingHandle, AStatusWatchAloneGetsTheStatusPublishedAtAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with a tmpfs";
  Dir dir;
  const std::string mnt = dir.file("tmpfs");
  fs::create_directories(mnt);
  EXPECT_EQ(tovi_testing::run_test_in_new_process("RecordingHandle.DISABLED_StatusWatchAloneInAFullTmpfs",
                                                  {{kFullTmpfsVar, mnt}}),
            0);
}
#endif

// An output path that names no regular file is refused at once: a FIFO (an open for writing would
// wait for a reader for ever), a device, a directory.
#ifndef _WIN32  // POSIX only
TEST(RecordingHandle, AnOutputThatIsNoRegularFileIsRefusedAtOnce) {
  c_sim::RecordingGlove g;
  Dir dir;
  const std::string fifo = dir.file("pipe.mcap");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder.mcap");
  std::filesystem::create_directory(folder);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "IO error: not a regular file"},
      {"/dev/null", "IO error: not a regular file"},
      {folder, "IO error: Is a directory (os error 21)"},
  };
  Recorder rec;
  ASSERT_EQ(tovi_topic_recorder_record(rec.r, g.dev, "imu"), TOVI_OK) << last_error();
  for (const auto& [path, text] : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    ToviRecordingHandle* h = nullptr;
    EXPECT_EQ(tovi_topic_recorder_start(rec.r, path.c_str(), &h), TOVI_ERR_IO) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << path;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(last_error(), text) << path;
  }
}
#endif

namespace {

// The messages the recording has written so far, as its status tells.
std::uint64_t written_now(ToviRecordingHandle* h) {
  Watch w;
  w.is_status = true;
  if (tovi_recording_handle_watch_status(h, Watch::callback, &w, &w.sub) != TOVI_OK || !w.wait_for(1)) return 0;
  const std::uint64_t n = w.got()[0].status.frames_written;
  EXPECT_EQ(tovi_recording_subscription_close(w.sub), TOVI_OK);
  return n;
}

// Waits until the recording has written `more` messages beyond what it has now.
void wait_for_more(ToviRecordingHandle* h, std::uint64_t more) {
  const std::uint64_t from = written_now(h);
  EXPECT_TRUE(tovi_testing::eventually([&] { return written_now(h) >= from + more; }, 30s));
}

// The stopped recording's file holds exactly what its summary counts, each message once in
// order: no other writer's bytes in it.
void expect_file_of(const std::string& path, const ToviRecordingSummary& s) {
  const auto f = tovi_recording::test_support::parse_mcap(path);
  EXPECT_TRUE(f.complete) << path;
  EXPECT_EQ(f.messages.size(), s.frames_written) << path;
  EXPECT_EQ(f.channels.size(), s.channel_count) << path;
  for (std::size_t i = 0; i < f.messages.size(); ++i) EXPECT_EQ(f.messages[i].sequence, i) << path;
  EXPECT_EQ(s.file_size_bytes, fs::file_size(path)) << path;
}

}  // namespace

// One file, one recording: a start onto a file that a running recording writes is refused,
// whichever recorder asks and by whatever name, and changes nothing of the file or the running
// recording. Once stopped, the file is free again: a new start replaces it.
TEST(RecordingHandle, AFileThatARecordingWritesIsRefusedToAnyOtherStart) {
  c_sim::RecordingGlove g;
  Dir dir;
  Recorder rec, other;
  const std::string path = dir.file("one.mcap");
  ToviRecordingHandle* h = start_imu(rec.r, g, path);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tovi_topic_recorder_record(other.r, g.dev, "imu"), TOVI_OK) << last_error();
  wait_for_more(h, 5);

  struct Case {
    const char* what;
    ToviTopicRecorder* recorder;
    std::string path;
  };
  std::vector<Case> cases = {
      {"the same recorder started again", rec.r, path},
      {"another recorder", other.r, path},
      {"another spelling of the path", other.r, (fs::path(dir.file(".")) / "one.mcap").string()},
  };
#ifndef _WIN32
  const std::string hard = dir.file("hard.mcap"), soft = dir.file("soft.mcap");
  ASSERT_EQ(::link(path.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(path.c_str(), soft.c_str()), 0);
  cases.push_back({"a hard link", other.r, hard});
  cases.push_back({"a symbolic link", rec.r, soft});
#endif
  for (const auto& c : cases) {
    const auto size_before = fs::file_size(path);
    ToviRecordingHandle* second = reinterpret_cast<ToviRecordingHandle*>(0x1);
    EXPECT_EQ(tovi_topic_recorder_start(c.recorder, c.path.c_str(), &second), TOVI_ERR_INVALID_ARG) << c.what;
    EXPECT_EQ(last_error(), "already recording") << c.what;
    EXPECT_EQ(second, nullptr) << c.what;
    if (second != nullptr && second != reinterpret_cast<ToviRecordingHandle*>(0x1)) tovi_recording_handle_free(second);
    // Not truncated: what reached the file stays.
    EXPECT_GE(fs::file_size(path), size_before) << c.what;
  }
  // The running recording goes on writing, and its stop counts what its file holds.
  wait_for_more(h, 5);
  ToviRecordingSummary s;
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  expect_file_of(path, s);
  tovi_recording_summary_free(&s);
  tovi_recording_handle_free(h);

  // Stopped: a start by another name takes the file over and replaces it.
  ToviRecordingHandle* again = nullptr;
  ASSERT_EQ(tovi_topic_recorder_start(other.r, cases[2].path.c_str(), &again), TOVI_OK) << last_error();
  wait_for_more(again, 3);
  ASSERT_EQ(tovi_recording_handle_stop(again, &s), TOVI_OK) << last_error();
  expect_file_of(path, s);
  tovi_recording_summary_free(&s);
  tovi_recording_handle_free(again);
}

// Another process cannot write a file that a recording writes: its start is refused with the
// reason, and the file stays this recording's alone. The same the other way round.
TEST(RecordingHandle, AFileThatARecordingWritesIsRefusedToAnotherProcess) {
  c_sim::RecordingGlove g;
  c_sim::GloveSim for_host(tovi_sim::ManagerGloveOptions{}, c_sim::unique("SECOND"), c_sim::imu_stream);
  Dir dir;
  Recorder rec;
  const std::string path = dir.file("shared.mcap");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TOVI_TELEMETRY_DISABLE", "1"}, {"TOVI_ZENOH_SCOUTING_INTERFACE", "lo"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  const std::string refused = "refused " + std::to_string(TOVI_ERR_IO) + " IO error: output file is locked by another process";

  ToviRecordingHandle* h = start_imu(rec.r, g, path);
  ASSERT_NE(h, nullptr);
  wait_for_more(h, 5);
  {
    tovi_testing::ChildProcess host({TOVI_EXIT_HOST, for_host.address(), "second", path}, env);
    auto said = host.line_starting("refused ");
    EXPECT_EQ("refused " + said.value_or("(started, or no answer)"), refused);
    EXPECT_EQ(host.wait(), 0);
  }
  wait_for_more(h, 5);
  ToviRecordingSummary s;
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  expect_file_of(path, s);
  tovi_recording_summary_free(&s);
  tovi_recording_handle_free(h);

  // The host records into the file now; this process is refused.
  tovi_testing::ChildProcess host({TOVI_EXIT_HOST, for_host.address(), "hold", path}, env);
  ASSERT_TRUE(host.line_starting("written ").has_value());
  ToviRecordingHandle* mine = reinterpret_cast<ToviRecordingHandle*>(0x1);
  EXPECT_EQ(tovi_topic_recorder_start(rec.r, path.c_str(), &mine), TOVI_ERR_IO);
  EXPECT_EQ(last_error(), "IO error: output file is locked by another process");
  EXPECT_EQ(mine, nullptr);
  // The host's file is its own: it names the host's device, not ours.
  const auto f = tovi_recording::test_support::parse_mcap(path);
  ASSERT_EQ(f.channels.size(), 1u);
  EXPECT_EQ(f.channels[0].topic, "/" + for_host.serial + "/imu");
  host.stop(SIGKILL);
}

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The files that the SDK keeps itself are no recording's output: a start onto the users'
// registry, the day's SDK log, the error-code history or its lock (by their names, another
// spelling, a link), or onto a new name in the SDK's folder, is refused with the reason. Each of
// those files stays as it was (the logs only grow by their lines), nothing new appears in the
// folder, and the library goes on using them.
TEST(RecordingHandle, AFileThatTheSdkKeepsItselfIsRefused) {
  c_sim::RecordingGlove g;
  ASSERT_EQ(tovi_init(nullptr), TOVI_OK);
  ToviUserInfo user{};
  ASSERT_EQ(tovi_create_user("Recorder", nullptr, nullptr, &user), TOVI_OK) << last_error();
  tovi_user_info_free(&user);
  const fs::path own = g.home.path() / ".tovi", logs = own / "logs";
  const fs::path registry = own / "sdk" / "users" / "registry.toml";
  const fs::path history = logs / "error_codes.log", history_lock = logs / "error_codes.log.lock";
  ASSERT_TRUE(tovi_testing::eventually([&] { return fs::exists(history) && fs::exists(history_lock); }));
  fs::path sdk_log;
  for (const auto& e : fs::directory_iterator(logs))
    if (e.path().filename().string().rfind("sdk_", 0) == 0) sdk_log = e.path();
  ASSERT_FALSE(sdk_log.empty());
  struct Kept {
    fs::path path;
    bool grows;  // a log: only appended to
    std::string before;
  };
  std::vector<Kept> kept = {{registry, false, {}}, {history_lock, false, {}}, {history, true, {}}, {sdk_log, true, {}}};

  const std::string in_folder = "invalid config: output file is one the SDK keeps itself (in its folder " + own.string() + ")";
  struct Case {
    std::string what;
    fs::path path;
    std::string text;
  };
  std::vector<Case> cases = {
      {"the users' registry", registry, in_folder},
      {"the day's SDK log", sdk_log, in_folder},
      {"the error-code history", history, in_folder},
      {"its lock", history_lock, in_folder},
      {"another spelling", own / "sdk" / ".." / "sdk" / "users" / "registry.toml", in_folder},
      {"a new name in the folder", logs / "new.mcap", in_folder},
  };
#ifndef _WIN32
  const fs::path outside = g.home.path() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(registry, outside / "registry-link.mcap");
  fs::create_directory_symlink(logs, outside / "logs-link");
  fs::create_hard_link(sdk_log, outside / "log-twin.mcap");
  cases.push_back({"a link to the registry", outside / "registry-link.mcap", in_folder});
  cases.push_back({"a path through a linked folder", outside / "logs-link" / "error_codes.log", in_folder});
  cases.push_back({"a second name of the day's SDK log", outside / "log-twin.mcap",
                   "invalid config: output file is one the SDK keeps itself (its log file)"});
#endif
  Recorder rec;
  ASSERT_EQ(tovi_topic_recorder_record(rec.r, g.dev, "imu"), TOVI_OK) << last_error();
  for (const auto& c : cases) {
    for (auto& k : kept) k.before = bytes_of(k.path);
    ToviRecordingHandle* h = reinterpret_cast<ToviRecordingHandle*>(0x1);
    EXPECT_EQ(tovi_topic_recorder_start(rec.r, c.path.string().c_str(), &h), TOVI_ERR_INVALID_ARG) << c.what;
    EXPECT_EQ(last_error(), c.text) << c.what;
    EXPECT_EQ(h, nullptr) << c.what;
    if (h != nullptr && h != reinterpret_cast<ToviRecordingHandle*>(0x1)) tovi_recording_handle_free(h);
    for (const auto& k : kept) {
      const std::string now = bytes_of(k.path);
      if (k.grows) {
        EXPECT_EQ(now.compare(0, k.before.size(), k.before), 0) << c.what << ": " << k.path;
      } else {
        EXPECT_EQ(now, k.before) << c.what << ": " << k.path;
      }
    }
  }
  EXPECT_FALSE(fs::exists(logs / "new.mcap"));

  // The library goes on with its files.
  ToviUserInfo* users = nullptr;
  std::size_t count = 0;
  ASSERT_EQ(tovi_list_users(&users, &count), TOVI_OK) << last_error();
  EXPECT_EQ(count, 2u);
  tovi_user_info_array_free(users, count);
  ASSERT_EQ(tovi_current_user(&user), TOVI_OK) << last_error();
  tovi_user_info_free(&user);
  tovi_shutdown();
  const std::string log = bytes_of(sdk_log);
  EXPECT_EQ(log.find("\x89MCAP"), std::string::npos);  // no recording went into it
#ifndef _WIN32
  EXPECT_NE(log.find("output file is one the SDK keeps itself (its log file)"), std::string::npos);
#endif
}

TEST(RecordingHandle, FreeOfAnActiveRecordingFinishesTheFileAndEndsItsWatches) {
  c_sim::RecordingGlove g;
  Dir dir;
  Recorder rec;
  const std::string path = dir.file("freed.mcap");
  ToviRecordingHandle* h = start_imu(rec.r, g, path);
  ASSERT_NE(h, nullptr);
  Watch w;
  w.is_status = true;
  ASSERT_EQ(tovi_recording_handle_watch_status(h, Watch::callback, &w, &w.sub), TOVI_OK);
  ASSERT_TRUE(tovi_testing::eventually([&] {
    auto ev = w.got();
    return !ev.empty() && ev.back().status.frames_written > 5;
  }));
  tovi_recording_handle_free(h);
  EXPECT_EQ(w.got().back().event, TOVI_RECORDING_EVENT_STOPPED);
  // The file ends with the MCAP magic: finished, not cut.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 8, magic, 8), 0);
  // The watch handle outlives the recording's.
  EXPECT_EQ(tovi_recording_subscription_close(w.sub), TOVI_OK);
}

TEST(RecordingHandle, AStreamThatStallsRaisesTheJitterAlertAndCountsNoDrop) {
  // The glove's 100 Hz "imu" stream sends every fifth sample 40 ms late: no sample is lost, but
  // a channel that expected the native rate would count every stall as a dropped frame.
  c_sim::RecordingGlove g;
  g.sim.sim->faults([](auto& f) {
    f.stall_stream_every = 5;
    f.stream_stall = 40ms;
  });
  Dir dir;
  Recorder rec;
  ToviRecordingHandle* h = start_imu(rec.r, g, dir.file("stalling.mcap"));
  ASSERT_NE(h, nullptr);
  Watch metrics, alerts;
  metrics.is_metrics = true;
  alerts.is_alerts = true;
  ASSERT_EQ(tovi_recording_handle_watch_metrics(h, Watch::callback, &metrics, &metrics.sub), TOVI_OK);
  ASSERT_EQ(tovi_recording_handle_watch_alerts(h, Watch::callback, &alerts, &alerts.sub), TOVI_OK);
  // The jitter stays above its threshold for the rule's hold time: one alert.
  ASSERT_TRUE(alerts.wait_for(1)) << "no alert";
  ToviRecordingSummary s;
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  EXPECT_GT(s.frames_received, 50u);
  EXPECT_EQ(s.frames_dropped, 0u);
  EXPECT_EQ(s.frame_drop_rate, 0.0);
  EXPECT_GE(s.alert_count, 1u);

  const auto a = alerts.got();
  ASSERT_GE(a.size(), 2u);
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    EXPECT_EQ(a[i].event, TOVI_RECORDING_EVENT_DATA);
    EXPECT_EQ(a[i].metric, "frame_jitter_us") << a[i].alert_text;
  }
  EXPECT_EQ(a[0].threshold, 5000.0);
  EXPECT_EQ(a[0].alert_text.rfind("frame_jitter_us = ", 0), 0u) << a[0].alert_text;
  EXPECT_EQ(a.back().event, TOVI_RECORDING_EVENT_STOPPED);
  // The metrics name the recorded channel, with no drops.
  const auto m = metrics.got();
  ASSERT_GE(m.size(), 2u);
  const auto& last = m[m.size() - 2];
  EXPECT_EQ(last.channels, 1u);
  EXPECT_NE(last.channel.find(g.serial() + "/imu"), std::string::npos) << last.channel;
  EXPECT_EQ(last.channel_drop_rate, 0.0);
  tovi_recording_summary_free(&s);
  EXPECT_EQ(tovi_recording_subscription_close(metrics.sub), TOVI_OK);
  EXPECT_EQ(tovi_recording_subscription_close(alerts.sub), TOVI_OK);
  tovi_recording_handle_free(h);
}

TEST(RecordingHandle, SamplesTheLinkLosesAreNoDropsOfTheRecording) {
  // Every fifth sample of the 100 Hz stream is lost on the way: the recording writes what
  // arrives and counts no drop (the channel has no expected rate).
  c_sim::RecordingGlove g;
  g.sim.sim->faults([](auto& f) { f.drop_stream_every = 5; });
  Dir dir;
  Recorder rec;
  ToviRecordingHandle* h = start_imu(rec.r, g, dir.file("lossy.mcap"));
  ASSERT_NE(h, nullptr);
  std::this_thread::sleep_for(2500ms);
  ToviRecordingSummary s;
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  EXPECT_GT(s.frames_received, 100u);
  EXPECT_EQ(s.frames_dropped, 0u);
  EXPECT_EQ(s.frame_drop_rate, 0.0);
  tovi_recording_summary_free(&s);
  tovi_recording_handle_free(h);
}

// Watches opened and closed many times over on one recording: once
// tovi_recording_subscription_close has returned, the watch calls back no more. A close tried
// from the watch's own callback is refused and changes nothing; the host closes it afterwards.
struct WatchRound {
  std::atomic<ToviRecordingSubscription*> self{nullptr};  // set for the rounds that try it
  std::atomic<bool> close_returned{false};
  std::atomic<int> calls{0};
  std::atomic<int> after_close{0};
  std::atomic<int> refused{0};
  static void callback(uint8_t, const void*, uint64_t, const char*, void* user_data) {
    auto* r = static_cast<WatchRound*>(user_data);
    if (r->close_returned.load()) r->after_close.fetch_add(1);
    if (ToviRecordingSubscription* s = r->self.exchange(nullptr)) {
      if (tovi_recording_subscription_close(s) == TOVI_ERR_INVALID_ARG &&
          last_error() == "cannot close a monitor from a recording callback") {
        r->refused.fetch_add(1);
      }
    }
    r->calls.fetch_add(1);
  }
};

TEST(RecordingWatchClose, NoCallbackAfterTheCloseReturns) {
  c_sim::RecordingGlove g;
  Dir dir;
  Recorder rec;
  ToviRecordingHandle* h = start_imu(rec.r, g, dir.file("watches.mcap"));
  ASSERT_NE(h, nullptr);
  constexpr int kRounds = 10000;
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<WatchRound>> rounds(kRounds);
  for (auto& r : rounds) r = std::make_unique<WatchRound>();
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next.fetch_add(1); i < kRounds; i = next.fetch_add(1)) {
        WatchRound& r = *rounds[i];
        ToviRecordingSubscription* sub = nullptr;
        if (tovi_recording_handle_watch_status(h, WatchRound::callback, &r, &sub) != TOVI_OK) {
          failures.fetch_add(1);
          continue;
        }
        if (i % 2 == 0) r.self.store(sub);  // these try to close from their callback first
        while (r.calls.load() == 0 || r.self.load() != nullptr) std::this_thread::yield();
        if (tovi_recording_subscription_close(sub) != TOVI_OK) failures.fetch_add(1);
        r.close_returned.store(true);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  std::this_thread::sleep_for(100ms);
  int after = 0, refused = 0;
  for (const auto& r : rounds) {
    after += r->after_close.load();
    refused += r->refused.load();
  }
  EXPECT_EQ(after, 0) << "callbacks after tovi_recording_subscription_close returned";
  EXPECT_EQ(refused, kRounds / 2);
  ToviRecordingSummary summary{};
  EXPECT_EQ(tovi_recording_handle_stop(h, &summary), TOVI_OK) << last_error();
  tovi_recording_summary_free(&summary);
  tovi_recording_handle_free(h);
}
