// Records a simulated glove's "imu" topic through the C interface into a directory, each file
// beside "<name>.expect.json" saying what an independent reader must find (recording_read.mjs):
//   recording_corpus <dir>
// "stopped": two seconds, stopped with a summary whose counts the file must hold exactly;
// "freed": the handle freed while recording (once a frame reached the recorder), whose implicit
// stop must leave a finished file; "exit_return" and "exit_call": recorded by a host process
// (exit_host.c, default options: 4 MiB LZ4 chunks) that returned from main or called exit with
// the recording running, which must leave a finished file holding every message the recording
// had written then; "exit_atexit_<when>_<what>" the same with the host's own clean-up in an atexit
// handler, and (POSIX) "exit_fork_record" with a forked child's exit before the return.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "recording_glove.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_testing/child_process.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "recording_corpus: %s: %s\n", what.c_str(), c_sim::last_error().c_str());
  return 1;
}

void on_status(std::uint8_t, const void*, std::uint64_t, const char*, void* ud) { ++*static_cast<int*>(ud); }

// Set once the recording's metrics show a frame of a channel reached the recorder.
void on_metrics(std::uint8_t event, const void* record, std::uint64_t, const char*, void* ud) {
  if (event != TOVI_RECORDING_EVENT_DATA || record == nullptr) return;
  const auto* m = static_cast<const ToviRecordingMetrics*>(record);
  for (std::size_t i = 0; i < m->channel_count; ++i)
    if (m->channels[i].has_age) static_cast<std::atomic<bool>*>(ud)->store(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  c_sim::RecordingGlove g;
  const std::string channel = "/" + g.serial() + "/imu";
  ToviTopicRecorder* rec = nullptr;
  if (tovi_topic_recorder_create(nullptr, &rec) != TOVI_OK) return fail("create");
  if (tovi_topic_recorder_record(rec, g.dev, "imu") != TOVI_OK) return fail("record");

  ToviRecordingHandle* h = nullptr;
  if (tovi_topic_recorder_start(rec, tovi_core::platform::path_text((dir / "stopped.mcap")).c_str(), &h) != TOVI_OK) return fail("start");
  int updates = 0;
  ToviRecordingSubscription* sub = nullptr;
  if (tovi_recording_handle_watch_status(h, on_status, &updates, &sub) != TOVI_OK) return fail("watch");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ToviRecordingSummary s;
  if (tovi_recording_handle_stop(h, &s) != TOVI_OK) return fail("stop");
  std::string counts;
  for (std::size_t i = 0; i < s.channel_count; ++i) {
    counts += fmt::format("{}\"{}\": {}", i ? ", " : "", s.channels[i].topic ? s.channels[i].topic : "",
                          s.channels[i].message_count);
  }
  std::ofstream(dir / "stopped.expect.json") << fmt::format(
      "{{\"topic\": \"{}\", \"frames_written\": {}, \"channels\": {{{}}}}}\n", channel, s.frames_written, counts);
  std::printf("stopped: %llu frames in %zu channel(s), %d status update(s)\n",
              static_cast<unsigned long long>(s.frames_written), s.channel_count, updates);
  tovi_recording_summary_free(&s);
  if (tovi_recording_subscription_close(sub) != TOVI_OK) return fail("close");
  tovi_recording_handle_free(h);

  if (tovi_topic_recorder_start(rec, tovi_core::platform::path_text((dir / "freed.mcap")).c_str(), &h) != TOVI_OK) return fail("start again");
  // Freed once a frame has reached the recorder (a busy machine may take a while to deliver the
  // first), and half a second at least.
  std::atomic<bool> got_frame{false};
  if (tovi_recording_handle_watch_metrics(h, on_metrics, &got_frame, &sub) != TOVI_OK) return fail("watch metrics");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!got_frame.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!got_frame.load()) return fail("no frame reached the recorder within 60 s");
  if (tovi_recording_subscription_close(sub) != TOVI_OK) return fail("close metrics");
  tovi_recording_handle_free(h);
  std::ofstream(dir / "freed.expect.json") << fmt::format("{{\"topic\": \"{}\", \"min_messages\": 1}}\n", channel);
  tovi_topic_recorder_free(rec);

  // A host of its own device leaves with the recording running.
  c_sim::GloveSim host_glove(tovi_sim::ManagerGloveOptions{}, c_sim::unique("EXITREC"), c_sim::imu_stream);
  const std::string host_channel = "/" + host_glove.serial + "/imu";
  std::vector<std::string> modes = {"keep", "exit"};
  // With the host's own clean-up in an atexit handler, and (POSIX) a forked child's exit first.
  for (const char* when : {"first", "last"}) {
    for (const char* what : {"shutdown", "release", "fail"}) modes.push_back(fmt::format("atexit-{}-{}", when, what));
  }
#ifndef _WIN32
  modes.push_back("fork-record");
#endif
  for (const std::string& mode_text : modes) {
    const char* mode = mode_text.c_str();
    std::string name = mode_text == "keep" ? "exit_return" : mode_text == "exit" ? "exit_call" : "exit_" + mode_text;
    std::replace(name.begin(), name.end(), '-', '_');
    const std::string file = tovi_core::platform::path_text(dir / (name + ".mcap"));
    tovi_testing::ChildProcess host({TOVI_EXIT_HOST, host_glove.address(), mode, file},
                                    {{"TOVI_TELEMETRY_DISABLE", "1"}, {"TOVI_ZENOH_SCOUTING_INTERFACE", "lo"},
                                     {"ASAN_OPTIONS", "detect_leaks=0"}});
    const auto written = host.line_starting("written ");
    const int status = host.wait();
    if (!written || status != 0) {
      std::fprintf(stderr, "recording_corpus: the %s host ended with %d%s\n", mode, status,
                   written ? "" : " before it reported");
      return 1;
    }
    std::ofstream(dir / (name + ".expect.json"))
        << fmt::format("{{\"topic\": \"{}\", \"min_messages\": {}}}\n", host_channel, *written);
    std::printf("%s: the host had written %s messages\n", name.c_str(), written->c_str());
  }
  return 0;
}
