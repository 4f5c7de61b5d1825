// The recording file operations, the configuration helpers and the error texts.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>


#include <cerrno>
#include <chrono>

#include "mcap_parse.hpp"
#include "recording_fixture.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/regular_file.hpp"
#include "tovi_core/schemas/subscribable.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/recorder.hpp"

using namespace tovi_recording;
using namespace tovi_recording::encoder;
using recorder::RecordingCompression;
namespace tlog = tovi_core::log;
namespace fs = std::filesystem;

namespace {

using test_support::CaptureSink;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Dir {
  tovi_core::platform::PrivateTempDir d = std::move(tovi_core::platform::PrivateTempDir::create("tovi-rec-").value());
  fs::path operator/(const char* n) const { return d.path() / n; }
};

}  // namespace

// A path whose name is no valid text: bytes that are not UTF-8 on POSIX; on Windows, where
// names are UTF-16, a lone surrogate.
#ifdef _WIN32
const std::filesystem::path kNotUtf8Path(L"/mnt/a\xD800.mcap");
#else
const std::filesystem::path kNotUtf8Path("/mnt/a\xff.mcap");
#endif

TEST(RecordingError, DisplayTexts) {
  struct Case {
    RecordingError e;
    const char* text;
  } cases[] = {
      {RecordingError::invalid_config("no channels configured"), "invalid config: no channels configured"},
      {RecordingError::channel_not_found("x"), "channel not found: x"},
      {RecordingError::duplicate_channel("S1/a"), "duplicate channel: S1/a"},
      {RecordingError::unsupported_schema(0x9001), "unsupported schema: 0x9001"},
      {RecordingError::unsupported_schema(0x0007), "unsupported schema: 0x0007"},
      {RecordingError::unsupported_schema(0x00AB), "unsupported schema: 0x00AB"},
      {RecordingError::already_recording(), "already recording"},
      {RecordingError::not_recording(), "not recording"},
      {RecordingError::disk_full(kNotUtf8Path), "disk full: /mnt/a\xEF\xBF\xBD.mcap"},
      {RecordingError::io(tovi_core::platform::IoError::from_errno(ENOENT)),
       "IO error: No such file or directory (os error 2)"},
      {RecordingError::mcap_write("w"), "MCAP write error: w"},
      {RecordingError::mcap_finish(RecordingError::mcap_write("w").to_string()),
       "MCAP finish error: MCAP write error: w"},
      {RecordingError::sdk_error(tovi_sdk::SdkError::internal("Subscription lagged by 12 messages")),
       "SDK subscription error: Internal error: Subscription lagged by 12 messages"},
      {RecordingError::encode("bad"), "encode error: bad"},
      {RecordingError::channel_recorder("c"), "channel recorder error: c"},
      {RecordingError::encoder_task_panicked("p"), "encoder task panicked: p"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  EXPECT_EQ(static_cast<int>(RecordingErrorKind::EncoderTaskPanicked), 13);
}

// The id ranges agree with the catalogue's list of subscribable types, id for id.
TEST(RecordingConfigTest, RecordableIdsAreTheSubscribableTypes) {
  std::set<std::uint16_t> subscribable;
#define TOVI_ADD_ID(id, name, type) subscribable.insert(id);
  TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_ADD_ID)
#undef TOVI_ADD_ID
  EXPECT_EQ(subscribable.size(), 138u);
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id)
    EXPECT_EQ(recorder::is_recordable_schema_id(static_cast<std::uint16_t>(id)), subscribable.count(id) == 1)
        << std::hex << id;
  for (std::uint16_t id : {0x0000, 0x0107, 0x0158, 0x0159, 0x0168, 0x9001, 0xFFFF})
    EXPECT_FALSE(recorder::is_recordable_schema_id(id)) << std::hex << id;
}

TEST(RecordingConfigTest, ControlModeTopicStripsSlashes) {
  struct Case {
    const char* topic;
    const char* companion;
  } cases[] = {{"/S1/joint_state/", "S1/joint_state/control_mode"},
               {"S1/joint_state", "S1/joint_state/control_mode"},
               {"//a//", "a/control_mode"},
               {"", "control_mode"},
               {"/", "control_mode"}};
  for (const auto& c : cases) {
    recorder::ChannelConfig ch;
    ch.topic = c.topic;
    EXPECT_EQ(recorder::control_mode_topic(ch), c.companion) << c.topic;
  }
  recorder::ChannelConfig js{.topic = "S1/js", .device_sn = "S1", .schema_id = 0x014A};
  EXPECT_TRUE(recorder::needs_control_mode_channel(js, false));
  EXPECT_FALSE(recorder::needs_control_mode_channel(js, true));
  js.scope = recorder::ChannelScope::Global;
  EXPECT_FALSE(recorder::needs_control_mode_channel(js, false));
  recorder::ChannelConfig other{.topic = "S1/x", .device_sn = "S1", .schema_id = 0x0105};
  EXPECT_FALSE(recorder::needs_control_mode_channel(other, false));
}

TEST(RecordingConfigTest, AddChannelRefusesDuplicatesAndDeviceChannelsWithoutSerial) {
  auto cfg = recorder::RecordingConfig::make(0, RecordingCompression::Zstd);
  EXPECT_EQ(cfg.chunk_size, 4194304u);
  EXPECT_TRUE(cfg.published_topics.empty());
  ASSERT_TRUE(cfg.add_channel({.topic = "S1/imu", .device_sn = "S1", .schema_id = 0x0105}).ok());
  auto dup = cfg.add_channel({.topic = "S1/imu", .schema_id = 0x0105, .scope = recorder::ChannelScope::Global});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "duplicate channel: S1/imu");
  auto no_sn = cfg.add_channel({.topic = "S2/imu", .schema_id = 0x0105});
  ASSERT_FALSE(no_sn.ok());
  EXPECT_EQ(no_sn.error().to_string(), "invalid config: channel 'S2/imu' has Device scope but no device_sn");
  ASSERT_TRUE(cfg.add_channel({.topic = "/S1/imu", .device_sn = "S1", .schema_id = 0x0105}).ok());
  EXPECT_EQ(cfg.channels.size(), 2u);
}

// Topics get their "/", sequences count over all channels, a failed write takes no number, and
// the totals carry every channel with its count.
TEST(RecordingFile, ChannelsMessagesAndTotals) {
  Dir dir;
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
  auto w = create_mcap_writer(dir / "a.mcap", RecordingCompression::None, 4194304).value();
  auto a = register_channel(w, "a/b", "jsonschema", R"({"type":"object","title":"A"})").value();
  auto b = register_channel(w, "/c", "jsonschema", kFallbackSchema).value();
  auto quiet = register_channel(w, "q", "jsonschema", kFallbackSchema).value();
  EXPECT_TRUE(sink->has("DEBUG tovi_recording::encoder registered channel '/a/b' with channel_id=0, schema_id=1"));
  ASSERT_TRUE(write_metadata(w, "recording_info", {{"devices", ""}, {"channel_count", "3"}}).ok());
  EXPECT_TRUE(sink->has("DEBUG tovi_recording::encoder wrote metadata 'recording_info' with 2 entries"));
  ASSERT_TRUE(write_frame(w, a, 10, 5, bytes(R"({"x":1})")).ok());
  auto bad = write_frame(w, 9, 11, 11, bytes("{}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "MCAP write error: unknown channel id 9");
  EXPECT_TRUE(
      sink->has("ERROR tovi_recording::encoder failed to write message to channel 9 at log_time=11: unknown channel id 9"));
  ASSERT_TRUE(write_frame(w, b, 12, 12, bytes(R"({"y":2})")).ok());
  ASSERT_TRUE(write_frame(w, a, 13, 9, bytes(R"({"x":3})")).ok());
  EXPECT_EQ(w.frames_written(), 3u);
  auto totals = finish_writer(std::move(w));
  ASSERT_TRUE(totals.ok()) << totals.error().to_string();
  EXPECT_EQ(totals->frames_written, 3u);
  EXPECT_EQ(totals->file_size_bytes, fs::file_size(dir / "a.mcap"));
  EXPECT_EQ(totals->channels, (std::vector<ChannelSummary>{{a, "/a/b", 2}, {b, "/c", 1}, {quiet, "/q", 0}}));

  auto f = test_support::parse_mcap(dir / "a.mcap");
  ASSERT_TRUE(f.complete);
  ASSERT_EQ(f.schemas.size(), 3u);
  EXPECT_EQ(f.schemas[0].name, "/a/b");
  EXPECT_EQ(f.schemas[0].encoding, "jsonschema");
  EXPECT_EQ(f.schemas[1].data, R"({"type":"object"})");
  ASSERT_EQ(f.channels.size(), 3u);
  EXPECT_EQ(f.channels[0].topic, "/a/b");
  EXPECT_EQ(f.channels[0].encoding, "json");
  ASSERT_EQ(f.messages.size(), 3u);
  EXPECT_EQ(f.messages[0].sequence, 0u);
  EXPECT_EQ(f.messages[1].sequence, 1u);
  EXPECT_EQ(f.messages[1].channel_id, b);
  EXPECT_EQ(f.messages[2].sequence, 2u);
  EXPECT_EQ(f.messages[2].log_time, 13u);
  EXPECT_EQ(f.messages[2].publish_time, 9u);
  EXPECT_EQ(f.messages[2].data, R"({"x":3})");
  ASSERT_EQ(f.metadata.size(), 1u);
  EXPECT_EQ(f.metadata[0].second, (std::vector<std::pair<std::string, std::string>>{{"channel_count", "3"}, {"devices", ""}}));
  EXPECT_TRUE(sink->has("INFO tovi_recording::encoder MCAP recording finished: 3 frames, " +
                        std::to_string(totals->file_size_bytes) + " bytes at " + (dir / "a.mcap").string()));
}

TEST(RecordingFile, NoMessagesFinishesWithZeroCounts) {
  Dir dir;
  auto w = create_mcap_writer(dir / "e.mcap", RecordingCompression::Lz4, 1024).value();
  register_channel(w, "x", "jsonschema", kFallbackSchema).value();
  auto t = finish_writer(std::move(w));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->frames_written, 0u);
  EXPECT_EQ(t->channels, (std::vector<ChannelSummary>{{0, "/x", 0}}));
}

TEST(RecordingFile, MissingDirectoryIsAnIoError) {
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
  auto r = create_mcap_writer("/nonexistent-tovi-dir/r.mcap", RecordingCompression::Zstd, 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_TRUE(sink->has("ERROR tovi_recording::encoder failed to create MCAP file at /nonexistent-tovi-dir/r.mcap: "
                        "No such file or directory (os error 2)"));
}

// An output path naming a FIFO (without a reader an open for writing would wait for one for
// ever; with one the recording would go into a pipe) or a directory is refused at once.
#ifndef _WIN32  // POSIX only
TEST(RecordingFile, OutputThatIsNoRegularFileIsRefusedAtOnce) {
  Dir dir;
  const fs::path fifo = dir / "pipe.mcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.mcap";
  fs::create_directory(folder);
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "IO error: not a regular file"},
      {folder, "IO error: Is a directory (os error 21)"},
  };
  for (const auto& [path, text] : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = create_mcap_writer(path, RecordingCompression::Lz4, 4194304);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().to_string(), text);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}
#endif

namespace {

std::string file_text(const fs::path& p) {
  std::string out;
  EXPECT_TRUE(tovi_core::platform::read_regular_file(p, out, 1 << 20).ok()) << p;
  return out;
}

void write_text(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(tovi_core::platform::write_file_atomic(p, text).ok()) << p;
}

}  // namespace

// One writer per file in a process: a second opening of a file that a writer holds (by its name
// or another) fails with "already recording" and changes nothing of the file; once the first
// writer is finished or dropped, the file is free again and an opening replaces what it holds.
TEST(RecordingFile, AFileThatAWriterHoldsIsRefusedUntilItIsClosed) {
  Dir dir;
  auto sink = std::make_shared<CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
  const fs::path path = dir / "held.mcap";
  auto first = create_mcap_writer(path, RecordingCompression::None, 4194304).value();
  auto c = register_channel(first, "x", "jsonschema", kFallbackSchema).value();
  ASSERT_TRUE(flush_writer(first).ok());
  const std::string opening = file_text(path);
  ASSERT_GT(opening.size(), 8u);
  std::vector<fs::path> names = {path, dir.d.path() / "." / "held.mcap"};
#ifndef _WIN32
  ASSERT_EQ(::link(path.c_str(), (dir / "hard.mcap").c_str()), 0);
  fs::create_symlink(path, dir / "soft.mcap");
  names.push_back(dir / "hard.mcap");
  names.push_back(dir / "soft.mcap");
#endif
  for (const auto& name : names) {
    auto second = create_mcap_writer(name, RecordingCompression::Zstd, 1024);
    ASSERT_FALSE(second.ok()) << name;
    EXPECT_EQ(second.error().kind, RecordingErrorKind::AlreadyRecording) << name;
    EXPECT_EQ(second.error().to_string(), "already recording");
    EXPECT_EQ(file_text(path), opening) << name;
  }
  EXPECT_TRUE(sink->has("ERROR tovi_recording::encoder failed to create MCAP file at " +
                        tovi_core::platform::path_text(path) + ": a running recording writes it"));
  // The first writer went on undisturbed.
  ASSERT_TRUE(write_frame(first, c, 1, 1, bytes("{}")).ok());
  auto totals = finish_writer(std::move(first));
  ASSERT_TRUE(totals.ok());
  auto f = test_support::parse_mcap(path);
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.messages.size(), 1u);

  // Finished: free. Dropped unfinished: free as well.
  for (int round = 0; round < 2; ++round) {
    auto again = create_mcap_writer(names.back(), RecordingCompression::None, 4194304);
    ASSERT_TRUE(again.ok()) << round << ": " << again.error().to_string();
    if (round == 0) {
      ASSERT_TRUE(finish_writer(std::move(*again)).ok());
    }
  }
  EXPECT_TRUE(test_support::parse_mcap(path).complete);
  EXPECT_TRUE(test_support::parse_mcap(path).messages.empty());
}

// A file that no one writes is replaced whole, whatever it held; one that another writer holds
// locked (another process, here another opening of it) is refused with the reason and left as
// it is.
TEST(RecordingFile, AnExistingFileIsReplacedUnlessAnotherWriterHoldsItLocked) {
  Dir dir;
  const fs::path path = dir / "old.mcap";
  const std::string old_content(100000, 'o');
  write_text(path, old_content);
  {
    auto lock = tovi_core::platform::FileLock::try_lock(path);
    ASSERT_TRUE(lock.ok());
    auto sink = std::make_shared<CaptureSink>(true);
    tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
    auto r = create_mcap_writer(path, RecordingCompression::None, 4194304);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RecordingErrorKind::Io);
    EXPECT_EQ(r.error().to_string(), "IO error: output file is locked by another process");
    EXPECT_TRUE(sink->has("ERROR tovi_recording::encoder failed to create MCAP file at " +
                          tovi_core::platform::path_text(path) + ": output file is locked by another process"));
    EXPECT_EQ(file_text(path), old_content);
  }
  auto w = create_mcap_writer(path, RecordingCompression::None, 4194304).value();
  auto c = register_channel(w, "x", "jsonschema", kFallbackSchema).value();
  ASSERT_TRUE(write_frame(w, c, 1, 1, bytes("{}")).ok());
  auto totals = finish_writer(std::move(w));
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(totals->file_size_bytes, fs::file_size(path));
  EXPECT_LT(totals->file_size_bytes, old_content.size());
  auto f = test_support::parse_mcap(path);
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.messages.size(), 1u);
}

#ifndef _WIN32  // symbolic links need no privilege here
// The totals tell the size of the file written, also when its path names another file by the
// finish (a link moved while the recording ran).
TEST(RecordingFile, TheTotalsTellTheSizeOfTheFileWrittenWhereverItsPathLeadsAtTheFinish) {
  Dir dir;
  const fs::path written = dir / "written.mcap", other = dir / "other.mcap", link = dir / "link.mcap";
  write_text(written, "");
  write_text(other, std::string(300, 'o'));
  fs::create_symlink(written, link);
  auto w = create_mcap_writer(link, RecordingCompression::None, 4194304).value();
  auto c = register_channel(w, "x", "jsonschema", kFallbackSchema).value();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_frame(w, c, i, i, bytes(R"({"n":12345})")).ok());
  fs::remove(link);
  fs::create_symlink(other, link);
  auto totals = finish_writer(std::move(w));
  ASSERT_TRUE(totals.ok()) << totals.error().to_string();
  EXPECT_EQ(totals->file_size_bytes, fs::file_size(written));
  EXPECT_NE(totals->file_size_bytes, fs::file_size(other));
  auto f = test_support::parse_mcap(written);
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.messages.size(), 20u);
  EXPECT_EQ(file_text(other), std::string(300, 'o'));
}
#endif

// The records of a start reach the file when flushed, before any chunk: a file cut after that
// (a killed process) names its channels and holds its metadata.
TEST(RecordingFile, TheFlushedOpeningRecordsAreInTheFileBeforeAnyChunk) {
  Dir dir;
  const fs::path path = dir / "open.mcap";
  auto w = create_mcap_writer(path, RecordingCompression::Lz4, 4194304).value();
  auto c = register_channel(w, "x", "jsonschema", kFallbackSchema).value();
  ASSERT_TRUE(write_metadata(w, "recording_info", {{"channel_count", "1"}}).ok());
  EXPECT_EQ(fs::file_size(path), 0u);  // still in the write buffer
  ASSERT_TRUE(flush_writer(w).ok());
  ASSERT_TRUE(write_frame(w, c, 1, 1, bytes("{}")).ok());
  auto f = test_support::parse_mcap(path);
  EXPECT_FALSE(f.complete);
  ASSERT_EQ(f.channels.size(), 1u);
  EXPECT_EQ(f.channels[0].topic, "/x");
  ASSERT_EQ(f.metadata.size(), 1u);
  EXPECT_EQ(f.metadata[0].first, "recording_info");
  EXPECT_TRUE(f.messages.empty());  // the open chunk is not in the file yet
  ASSERT_TRUE(finish_writer(std::move(w)).ok());
  EXPECT_EQ(test_support::parse_mcap(path).messages.size(), 1u);
}

// A writer dropped unfinished leaves a finished file with what it held.
TEST(RecordingFile, DroppedWriterFinishesTheFile) {
  Dir dir;
  {
    auto w = create_mcap_writer(dir / "d.mcap", RecordingCompression::None, 4194304).value();
    auto c = register_channel(w, "x", "jsonschema", kFallbackSchema).value();
    ASSERT_TRUE(write_frame(w, c, 1, 1, bytes("{}")).ok());
  }
  auto f = test_support::parse_mcap(dir / "d.mcap");
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.messages.size(), 1u);
}

// In a 2 MiB tmpfs: the full disk is told as "disk full: {path}" by the failing write and every
// later one, with one ERROR line; from then on frames_written() is what the file holds (the
// chunks before, and of the torn one what fits in small chunks), and the finish fails with the
// full disk too, the file closed whole with its summary.
TEST(RecordingFile, FullDiskStopsWritingAndIsTold) {
  Dir dir;
  const fs::path mnt = dir / "tmpfs";
  std::string got = test_support::run_in_full_tmpfs(mnt, [&]() -> std::string {
    auto sink = std::make_shared<CaptureSink>(true);
    tlog::ScopedSink scope(sink, tlog::LogLevel::Debug);
    fs::path path = mnt / "full.mcap";
    auto w = create_mcap_writer(path, RecordingCompression::None, 65536).value();
    auto c = register_channel(w, "x", "jsonschema", kFallbackSchema).value();
    std::string data(200, 'z');
    std::optional<RecordingError> first;
    std::uint64_t written_chunks_frames = 0, offered = 0;
    for (int i = 0; i < 100000 && !first; ++i) {
      ++offered;
      auto r = write_frame(w, c, i, i, bytes(data));
      if (r.ok() && w.chunk_waiting()) {
        if (auto k = w.write_waiting_chunk(); !k) first = k.error();
        else written_chunks_frames = w.frames_written();
      } else if (!r.ok()) {
        first = r.error();
      }
    }
    if (!first) return "no error";
    std::string expect = "disk full: " + path.string();
    if (first->to_string() != expect) return "first: " + first->to_string();
    const std::uint64_t in_file = w.frames_written();
    if (written_chunks_frames == 0 || in_file < written_chunks_frames) return "chunks lost";
    ++offered;
    auto again = write_frame(w, c, 0, 0, bytes(data));
    if (again.ok() || again.error().to_string() != expect) return "again";
    if (w.frames_written() != in_file) return "the count moved";
    // The finish closes nothing more and fails with the full disk all the same.
    auto fin = finish_writer(std::move(w));
    if (fin.ok() || fin.error().to_string() != expect) return "finish: " + (fin.ok() ? std::string("succeeded") : fin.error().to_string());
    (void)offered;
    int errors = 0;
    for (const auto& l : sink->lines()) errors += l.rfind("ERROR ", 0) == 0;
    if (errors != 1) return "error lines: " + std::to_string(errors);
    auto f = test_support::parse_mcap(path);
    if (!f.complete || f.messages.size() != in_file)
      return "file holds " + std::to_string(f.messages.size()) + " of " + std::to_string(in_file);
    return "OK";
  });
  if (got.rfind("SKIP", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "OK");
}
