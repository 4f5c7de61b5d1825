// The calibration recording: its names and times, and the recorder on real files (a private
// recordings root) fed the way the calibrate procedure feeds it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/execute/calibrate/recording.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

namespace rec = tovi_sdk::execute::calibrate::recording;
namespace fs = std::filesystem;
namespace json = tovi_core::codec::json;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string instead of an error, so a missing manifest shows up as a failed parse in record().
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error_code form of the iterator turns a directory that cannot be opened into an empty list,
// so the refusal test below also accepts a recordings root that is not there.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

rec::CalibrationRecordingRequest request_under(const fs::path& root) {
  rec::CalibrationRecordingRequest r;
  r.sdk_user_id = "u_1";
  r.device_sn = "GLV-1";
  r.topic_namespace = "/glove/";
  r.hand_side = "left";
  r.recordings_root = root;
  r.device_type = 1;
  return r;
}

// Header values derive from seq: frame(2) is stamped 1002 us. The five poses keep their default
// values, as these tests look at counts and names and not at pose data.
rec::EmfPoseArray frame(std::uint32_t seq) {
  rec::EmfPoseArray f;
  f.header.seq = seq;
  f.header.timestamp_us = 1000 + seq;
  f.poses.resize(5);
  return f;
}

// `run` points into the caller's temporary root, so it can be read only while that TempDir lives.
// If the manifest did not parse, `manifest` keeps its default value.
struct Recorded {
  fs::path run;
  json::Value manifest;
};

// Starts a recording (no target device), runs `feed` with it, finishes it as a success and reads
// the run directory back.
template <class F>
Recorded record(const fs::path& root, F&& feed) {
  auto rt = tovi_sdk::manager::sdk_runtime_handle();
  Recorded out;
  rt.block_on([&]() -> tovi_core::rt::Task<void> {
    auto started = co_await rec::start_calibration_recording(request_under(root), tovi_core::rt::CancellationToken());
    auto* r = std::get_if<std::shared_ptr<rec::CalibrationRecording>>(&started);
    if (!r) {
      // ADD_FAILURE with co_return stands in for ASSERT, whose plain return does not compile in a
      // coroutine. `run` then stays empty and the manifest read further down fails too.
      ADD_FAILURE() << "no recording";
      co_return;
    }
    // The run directory already exists here, before finish(), which lets `feed` plant files in its
    // steps directory.
    out.run = root / (*r)->manifest()->manifest.run_id;
    feed(**r, out.run);
    // finish() is awaited so that manifest.json has its final status before it is read back.
    // Success is what the caller reports; the recorder still writes "partial" when something was
    // missed.
    co_await (*r)->finish(rec::CalibrationRunStatus::Success, std::string("ab12"));
  }());
  auto m = json::parse(slurp(out.run / "manifest.json"));
  EXPECT_TRUE(m);
  if (m) out.manifest = std::move(*m);
  return out;
}

std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.items) out.push_back(v.text);
  return out;
}

TEST(CalibrationRecordingNames, StepFilesAreNamedByIndexAndSanitisedPose) {
  // The index is padded to at least three digits: 3 gives 003 and 1234 stays 1234. In the first
  // case the space and the # each become an underscore, hence the two before the 2. Names with
  // nothing usable left, such as "..." or an empty one, become "pose".
  struct Case {
    std::uint64_t index;
    const char* pose;
    const char* file;
  };
  const Case cases[] = {
      {3, "pinch index #2", "steps/003-pinch_index__2.mcap"},
      {0, "flat_open", "steps/000-flat_open.mcap"},
      {1234, "flat_open", "steps/1234-flat_open.mcap"},
      {1, "_.._", "steps/001-pose.mcap"},
      {1, "...", "steps/001-pose.mcap"},
      {1, "", "steps/001-pose.mcap"},
      {1, "\xE6\x8F\xA1", "steps/001-pose.mcap"},
      {2, "../../etc", "steps/002-.._etc.mcap"},  // no separator survives
  };
  for (const auto& c : cases) EXPECT_EQ(rec::step_file_name(c.index, c.pose), c.file) << c.pose;
}

// In the first value 1735732800 is whole seconds and 123456789 the nanoseconds, which show as
// .123. Zero still prints its three decimals.
TEST(CalibrationRecordingNames, TimesAreRfc3339WithMilliseconds) {
  EXPECT_EQ(rec::format_time_ns(1735732800123456789ULL), "2025-01-01T12:00:00.123Z");
  EXPECT_EQ(rec::format_time_ns(0), "1970-01-01T00:00:00.000Z");
}

TEST(CalibrationRecordingNames, AWarningIsListedOnceAndDegradingSticks) {
  rec::RecordingWarnings w;
  w.push("a");
  w.push("a");
  EXPECT_FALSE(w.degraded());
  // The second call has a different text, so the flag passed in, not the duplicate check of
  // push(), keeps it out of the list. push() left degraded() false; warn_once() turns it on.
  w.warn_once(w.frame_queue_full_warned, "full");
  w.warn_once(w.frame_queue_full_warned, "full again");
  EXPECT_TRUE(w.degraded());
  EXPECT_EQ(w.snapshot(), (std::vector<std::string>{"a", "full"}));
}

TEST(CalibrationRecorder, WithoutATargetDeviceTheRunIsPartialWithBothTransformWarnings) {
  tovi_testing::TempDir root;
  auto r = record(root.path(), [](rec::CalibrationRecording& c, const fs::path&) {
    for (std::uint32_t i = 0; i < 3; ++i) c.record_emf_frame(frame(i));
    // Pose 3 took 2 attempts and discarded 5 frames; the three frames passed here are the
    // effective ones, so the manifest must say effective_frames 3.
    c.queue_calibration_step(3, "pinch index #2", {frame(0), frame(1), frame(2)}, 2, 5);
  });
  const auto& m = r.manifest;
  EXPECT_EQ(m.find("status")->text, "partial");
  const auto warnings = texts(*m.find("warnings"));
  for (const char* w : {"no /tf messages were captured during calibration",
                        "no /tf_static snapshot was captured during calibration",
                        "calibration step pinch index #2 has no /tf messages in its effective frame window",
                        "calibration step pinch index #2 has no /tf_static baseline"}) {
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w;
  }
  EXPECT_FALSE(m.find("full_recording")->find("complete")->boolean);
  // /tf and /tf_static are listed as topics though nothing was captured on them; the warnings and
  // complete=false carry that news.
  EXPECT_EQ(texts(*m.find("full_recording")->find("topics")),
            (std::vector<std::string>{"/glove/emf_poses", "/tf", "/tf_static"}));
  EXPECT_EQ(m.find("calibration_output")->find("urdf_sha256")->text, "ab12");
  ASSERT_EQ(m.find("steps")->items.size(), 1u);
  const auto& step = m.find("steps")->items[0];
  EXPECT_EQ(step.find("file")->text, "steps/003-pinch_index__2.mcap");
  EXPECT_EQ(step.find("pose_name")->text, "pinch index #2");
  EXPECT_EQ(step.find("attempts")->text, "2");
  EXPECT_EQ(step.find("discarded_frames")->text, "5");
  EXPECT_EQ(step.find("effective_frames")->text, "3");
  EXPECT_TRUE(fs::is_regular_file(r.run / "steps" / "003-pinch_index__2.mcap"));
  // Only the finished files are left: no temporary file of a manifest or a step.
  for (const auto& dir : {r.run, r.run / "steps"}) {
    for (const auto& e : entries(dir)) EXPECT_EQ(e.filename().string().find(".tmp"), std::string::npos) << e;
  }
  // The run id: time, source, side and eight hex digits.
  const std::string id = r.run.filename().string();
  // The time and the hex digits change from run to run, so the length is held against a sample id
  // of 43 characters and the fixed middle part is searched for separately.
  EXPECT_EQ(id.size(), std::string("20250101T120000.123Z-tovi_sdk-left-1f0c9a2b").size()) << id;
  EXPECT_NE(id.find("Z-tovi_sdk-left-"), std::string::npos) << id;
}

TEST(CalibrationRecorder, AnExistingStepFileIsNeverOverwritten) {
  tovi_testing::TempDir root;
  auto r = record(root.path(), [](rec::CalibrationRecording& c, const fs::path& run) {
    // The temporary stream closes at the end of the statement, so "theirs" is on disk before the
    // step with the same name is queued.
    std::ofstream(run / "steps" / "000-flat_open.mcap") << "theirs";
    c.queue_calibration_step(0, "flat_open", {frame(1)}, 1, 0);
  });
  EXPECT_EQ(slurp(r.run / "steps" / "000-flat_open.mcap"), "theirs");
  EXPECT_EQ(r.manifest.find("status")->text, "partial");
  // The step stays in the manifest even though its file was refused, marked incomplete, and the
  // run drops to partial.
  const auto& step = r.manifest.find("steps")->items.at(0);
  EXPECT_FALSE(step.find("complete")->boolean);
  const auto warnings = texts(*r.manifest.find("warnings"));
  const std::string expected = "failed to write calibration step flat_open: calibration recording protocol error: "
                               "calibration step file already exists: " +
                               (r.run / "steps" / "000-flat_open.mcap").string();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end());
  for (const auto& e : entries(r.run / "steps")) EXPECT_EQ(e.filename().string().find(".tmp"), std::string::npos) << e;
}

TEST(CalibrationRecorder, RefusedPreparationsLeaveNoRunDirectory) {
  struct Case {
    const char* name;
    const char* hand_side;
    bool cancelled;
  };
  const Case cases[] = {{"cancelled while preparing", "left", true}, {"hand side Left", "Left", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovi_testing::TempDir root;
    auto req = request_under(root.path());
    req.hand_side = c.hand_side;
    tovi_core::rt::CancellationToken token;
    if (c.cancelled) token.cancel();
    auto started = tovi_sdk::manager::sdk_runtime_handle().block_on(rec::start_calibration_recording(req, token));
    if (c.cancelled) {
      EXPECT_TRUE(std::holds_alternative<rec::RecordingCancelled>(started));
    } else {
      const auto* e = std::get_if<tovi_sdk::device::CalibrationRecordingError>(&started);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->to_string(), "calibration recording protocol error: invalid calibration handedness \"Left\"");
    }
    // The prepare thread notices it was abandoned and removes what it made.
    std::this_thread::sleep_for(300ms);
    // The pause before this check matters: a root that the prepare thread has not written to yet
    // is empty too, and eventually() would accept it at once.
    EXPECT_TRUE(tovi_testing::eventually([&] { return entries(root.path()).empty(); }, 3s));
  }
}

TEST(CalibrationRecorder, ARecorderThatEndsAtTheHandoffLeavesTheRunWithoutARecording) {
  tovi_testing::TempDir root;
  rec::RecordingSettings settings;
  // With this setting the recorder's worker ends at the handoff; the start must then return an
  // error rather than wait for a worker that is gone.
  settings.worker_ends_at_handoff = true;
  auto started = tovi_sdk::manager::sdk_runtime_handle().block_on(
      rec::start_calibration_recording(request_under(root.path()), tovi_core::rt::CancellationToken{}, settings));
  const auto* e = std::get_if<tovi_sdk::device::CalibrationRecordingError>(&started);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->to_string(), "calibration recording protocol error: calibration recording worker stopped during handoff");
}

}  // namespace
