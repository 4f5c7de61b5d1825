// Writes MCAP files with our writer into a directory, each beside "<name>.expect.json" that
// says what an independent reader must find in it (mcap_read.mjs checks them).
//   mcap_corpus <dir>
// Files: one per compression (several chunks each, two schemas, a channel without messages,
// a metadata record), one with channels and no messages, one dropped unfinished, one whose
// writing process was killed with SIGKILL after its chunks went out, and two written into a
// tmpfs until it was full (in a mount namespace of its own; left out with a message when this
// process may not make one). Last, a recording of a simulated glove's ImuData stream
// through the SDK manager on 127.0.0.1, whose stop summary must count what the file holds, and
// one of a simulated second-generation hand's joint states with its control-mode companion.

#ifdef _WIN32
#include <cstdio>
// The corpus includes files a killed writer left behind (SIGKILL) and a full tmpfs: POSIX only.
int main() {
  std::fputs("mcap_corpus: POSIX only\n", stderr);
  return 77;
}
#else
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "glove_session.hpp"
#include "mcap_parse.hpp"
#include "recording_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sim/hand2_sim.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_core/mcap/writer.hpp"

namespace mcap = tovi_core::mcap;
namespace fs = std::filesystem;

namespace {

struct Msg {
  std::uint16_t channel;
  std::uint32_t seq;
  std::uint64_t log_time;
  std::uint64_t publish_time;
  std::string data;
};

// Message i of every file: irregular sizes so that chunk boundaries fall anywhere.
Msg nth(std::uint32_t i, std::uint16_t channels) {
  std::string pad(static_cast<std::size_t>((i * 37) % 91), static_cast<char>('a' + i % 26));
  return Msg{static_cast<std::uint16_t>(i % channels), i, 1'700'000'000'000'000'000ULL + i * 1000ULL,
             1'700'000'000'000'000'000ULL + i * 1000ULL - 7, fmt::format("{{\"i\":{},\"pad\":\"{}\"}}", i, pad)};
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcap_corpus: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(tovi_core::Result<T, mcap::Error> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().chain_text()));
  return std::move(r).value();
}

void must(tovi_core::Result<void, mcap::Error> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().chain_text()));
}

std::unique_ptr<mcap::Writer> open_writer(const fs::path& path, mcap::Compression c, std::uint64_t chunk_size,
                                          bool deferred = false) {
  auto out = mcap::BufferedFile::create(path);
  if (!out) die(fmt::format("create {}: {}", path.string(), out.error().to_string()));
  mcap::WriterOptions o;
  o.compression = c;
  o.chunk_size = chunk_size;
  o.defer_chunk_output = deferred;
  return must(mcap::Writer::open(std::move(*out), o), "open");
}

std::string json_str(const std::string& s) {
  std::string o = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\';
    o += ch;
  }
  return o + "\"";
}

struct Expect {
  bool complete = true;
  bool cut = false;
  std::string compression;
  std::vector<std::string> topics;  // by channel id
  std::vector<Msg> messages;
  std::map<std::string, std::map<std::string, std::string>> metadata;
  std::uint32_t min_chunks = 0;
};

void write_expect(const fs::path& path, const Expect& e) {
  std::string s = fmt::format("{{\"complete\":{},\"cut\":{},\"compression\":{},\"min_chunks\":{},\"topics\":[",
                              e.complete, e.cut, json_str(e.compression), e.min_chunks);
  for (std::size_t i = 0; i < e.topics.size(); ++i) s += (i ? "," : "") + json_str(e.topics[i]);
  s += "],\"metadata\":{";
  bool first = true;
  for (const auto& [name, m] : e.metadata) {
    s += (first ? "" : ",") + json_str(name) + ":{";
    first = false;
    bool f2 = true;
    for (const auto& [k, v] : m) {
      s += (f2 ? "" : ",") + json_str(k) + ":" + json_str(v);
      f2 = false;
    }
    s += "}";
  }
  s += "},\"messages\":[";
  for (std::size_t i = 0; i < e.messages.size(); ++i) {
    const Msg& m = e.messages[i];
    s += fmt::format("{}[{},{},\"{}\",\"{}\",{}]", i ? "," : "", m.channel, m.seq, m.log_time, m.publish_time,
                     json_str(m.data));
  }
  s += "]}\n";
  std::ofstream(path) << s;
}

void write_message(mcap::Writer& w, const Msg& m) {
  must(w.write_message({m.channel, m.seq, m.log_time, m.publish_time,
                        std::span(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size())}),
       "write_message");
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two schemas, three channels (the last one never gets a message), a metadata record.
void register_channels(mcap::Writer& w, Expect& e) {
  auto s1 = must(w.add_schema("/imu", "jsonschema", bytes(R"({"type":"object"})")), "schema");
  auto s2 = must(w.add_schema("/joints", "jsonschema", bytes(R"({"type":"object","title":"j"})")), "schema");
  e.topics = {"/imu", "/joints", "/quiet"};
  must(w.add_channel(s1, "/imu", "json", {}), "channel");
  must(w.add_channel(s2, "/joints", "json", {}), "channel");
  must(w.add_channel(s2, "/quiet", "json", {}), "channel");
  std::map<std::string, std::string> info{{"start_time", "1700000000"}, {"channel_count", "3"}, {"devices", "A,B"}};
  must(w.write_metadata("recording_info", info), "metadata");
  e.metadata["recording_info"] = info;
}

void per_compression(const fs::path& dir, mcap::Compression c, const char* name) {
  Expect e;
  e.compression = std::string(mcap::compression_name(c));
  e.cut = true;
  e.min_chunks = 5;
  auto w = open_writer(dir / fmt::format("{}.mcap", name), c, 4096);
  register_channels(*w, e);
  for (std::uint32_t i = 0; i < 400; ++i) {
    e.messages.push_back(nth(i, 2));
    write_message(*w, e.messages.back());
  }
  must(w->finish(), "finish");
  write_expect(dir / fmt::format("{}.expect.json", name), e);
}

void no_messages(const fs::path& dir) {
  Expect e;
  e.compression = "zstd";
  auto w = open_writer(dir / "empty.mcap", mcap::Compression::Zstd, 4096);
  register_channels(*w, e);
  must(w->finish(), "finish");
  write_expect(dir / "empty.expect.json", e);
}

void dropped_unfinished(const fs::path& dir) {
  Expect e;
  e.compression = "lz4";
  {
    auto w = open_writer(dir / "dropped.mcap", mcap::Compression::Lz4, 1 << 20, true);
    register_channels(*w, e);
    for (std::uint32_t i = 0; i < 50; ++i) {
      e.messages.push_back(nth(i, 2));
      write_message(*w, e.messages.back());
    }
  }
  write_expect(dir / "dropped.expect.json", e);
}

constexpr std::uint32_t kKilledTotal = 700;

// The child (mcap_corpus --killed-writer <dir>) writes kKilledTotal messages in deferred mode,
// writing every sealed chunk, tells how many messages went out whole, and waits to be killed with
// its last chunk still open.
int killed_writer(const fs::path& dir) {
  Expect unused;
  auto w = open_writer(dir / "killed.mcap", mcap::Compression::Zstd, 4096, true);
  register_channels(*w, unused);
  std::uint32_t flushed = 0;
  for (std::uint32_t i = 0; i < kKilledTotal; ++i) {
    write_message(*w, nth(i, 2));
    if (w->chunk_waiting()) {
      must(w->write_waiting_chunk(), "chunk");
      flushed = i + 1;
    }
  }
  std::printf("flushed %u\n", flushed);
  std::fflush(stdout);
  for (;;) pause();
}

void killed(const fs::path& dir) {
  tovi_testing::ChildProcess child({tovi_testing::self_exe(), "--killed-writer", dir.string()});
  const auto said = child.line_starting("flushed ");
  if (!said) die("child reported nothing");
  const auto flushed = static_cast<std::uint32_t>(std::stoul(*said));
  child.stop(SIGKILL);
  if (flushed == 0 || flushed == kKilledTotal) die(fmt::format("unexpected flushed count {}", flushed));
  Expect e;
  register_channels(*open_writer(dir / "scratch.mcap", mcap::Compression::None, 4096), e);
  fs::remove(dir / "scratch.mcap");
  e.complete = false;
  e.compression = "zstd";
  e.min_chunks = 5;
  for (std::uint32_t i = 0; i < flushed; ++i) e.messages.push_back(nth(i, 2));
  write_expect(dir / "killed.expect.json", e);
}

// Written into a tmpfs until it is full (in a child with a mount namespace of its own): the writer
// closes the file with what went in, so it is a whole file. "diskfull": our writer, 16 KiB
// chunks, 2 MiB. "diskfull_recording": the recording's writer with its default options (LZ4,
// 4 MiB chunks) in 200 KiB, whose first chunk does not fit; what the file holds is read back by
// our parser and must be what the totals count.
void disk_full(const fs::path& dir) {
  const fs::path mnt = dir / "tmpfs";
  std::string got = tovi_recording::test_support::run_in_full_tmpfs(mnt, [&]() -> std::string {
    Expect unused;
    auto w = open_writer(mnt / "full.mcap", mcap::Compression::None, 16384, true);
    register_channels(*w, unused);
    std::optional<mcap::Error> err;
    for (std::uint32_t i = 0; i < 1'000'000 && !err; ++i) {
      Msg m = nth(i, 2);
      auto r = w->write_message({m.channel, m.seq, m.log_time, m.publish_time, bytes(m.data)});
      if (!r) err = r.error();
      if (!err && w->chunk_waiting())
        if (auto c = w->write_waiting_chunk(); !c) err = c.error();
    }
    if (!err || !err->is_disk_full() ||
        err->chain_text() != "failed to write to the output: No space left on device (os error 28)")
      return "full disk told as: " + (err ? err->chain_text() : std::string("nothing"));
    auto fin = w->finish();
    if (!fin || !fin->stopped_by || !fin->statistics) return "a full disk was not closed";
    std::error_code ec;
    fs::copy_file(mnt / "full.mcap", dir / "diskfull.mcap", ec);
    if (ec) return "copy: " + ec.message();
    return "OK " + std::to_string(fin->statistics->message_count);
  });
  if (got.rfind("SKIP", 0) == 0) {
    std::fprintf(stderr, "mcap_corpus: SKIPPED the full-disk files: %s\n", got.c_str());
    return;
  }
  if (got.rfind("OK ", 0) != 0) die("full-disk file: " + got);
  const std::uint32_t kept = static_cast<std::uint32_t>(std::stoul(got.substr(3)));
  Expect e;
  register_channels(*open_writer(dir / "scratch.mcap", mcap::Compression::None, 4096), e);
  fs::remove(dir / "scratch.mcap");
  e.min_chunks = 5;
  e.cut = true;
  for (std::uint32_t i = 0; i < kept; ++i) e.messages.push_back(nth(i, 2));
  write_expect(dir / "diskfull.expect.json", e);

  namespace enc = tovi_recording::encoder;
  got = tovi_recording::test_support::run_in_full_tmpfs(
      mnt,
      [&]() -> std::string {
        const fs::path path = mnt / "full.mcap";
        auto w = enc::create_mcap_writer(path, tovi_recording::recorder::RecordingCompression::Lz4, 4194304);
        if (!w) return "create: " + w.error().to_string();
        auto ch = enc::register_channel(*w, "S1/imu", "jsonschema", enc::kFallbackSchema);
        if (!ch) return "channel: " + ch.error().to_string();
        // Hex digits: LZ4 finds little to shorten, so the first 4 MiB chunk is far larger than the disk.
        std::uint64_t x = 88172645463325252ull;
        std::uint64_t offered = 0;
        for (bool full = false; offered < 40000 && !full; ++offered) {
          std::string d = "{\"h\":\"";
          for (int i = 0; i < 300; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            d += "0123456789abcdef"[x & 15];
          }
          d += "\"}";
          auto r = enc::write_frame(*w, *ch, 1000 + offered, 900 + offered, bytes(d));
          full = !r || (w->chunk_waiting() && !w->write_waiting_chunk());
        }
        // The finish fails with the full disk; the file holds what the writer counted at the failure.
        const std::uint64_t in_file = w->frames_written();
        auto t = enc::finish_writer(std::move(*w));
        if (t || t.error().to_string() != "disk full: " + path.string())
          return "finish: " + (t ? std::string("succeeded") : t.error().to_string());
        const auto parsed = tovi_recording::test_support::parse_mcap(path);
        if (!parsed.complete || in_file == 0 || parsed.messages.size() != in_file)
          return fmt::format("{} written of {}; the file holds {} ({})", in_file, offered, parsed.messages.size(),
                             parsed.complete ? "whole" : "cut");
        std::error_code ec;
        fs::copy_file(path, dir / "diskfull_recording.mcap", ec);
        if (ec) return "copy: " + ec.message();
        return "OK";
      },
      "200k");
  if (got != "OK") die("full-disk recording file: " + got);
  const auto parsed = tovi_recording::test_support::parse_mcap(dir / "diskfull_recording.mcap");
  Expect r;
  r.compression = "lz4";
  r.min_chunks = 2;
  r.topics = {"/S1/imu"};
  for (const auto& m : parsed.messages) r.messages.push_back(Msg{m.channel_id, m.sequence, m.log_time, m.publish_time, m.data});
  write_expect(dir / "diskfull_recording.expect.json", r);
}

void glove_recording(const fs::path& dir) {
  namespace rec = tovi_recording::recorder;
  tovi_recording::test_support::GloveSession g;
  const std::string topic = g.serial + "/imu";
  auto cfg = rec::RecordingConfig::make(4096, rec::RecordingCompression::None);
  if (!cfg.add_channel({.topic = topic, .resource = "imu", .device_sn = g.serial, .schema_id = 0x0105}))
    die("add_channel");
  const fs::path path = dir / "glove.mcap";
  auto h = rec::start_recording_blocking(path, cfg, {{g.serial, *g.device}});
  if (!h) die("start: " + h.error().to_string());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto summary = tovi_sdk::manager::sdk_runtime_handle().block_on(tovi_recording::handle::stop_recording(std::move(*h)));
  if (!summary) die("stop: " + summary.error().to_string());
  const auto parsed = tovi_recording::test_support::parse_mcap(path);
  std::uint64_t per_channel = 0;
  for (const auto& c : summary->channels) per_channel += c.message_count;
  if (parsed.messages.size() < 20 || summary->frames_written != parsed.messages.size() ||
      per_channel != summary->frames_written)
    die(fmt::format("glove recording: frames_written {}, channel counts {}, {} messages in the file",
                    summary->frames_written, per_channel, parsed.messages.size()));
  Expect e;
  e.compression = "";
  e.cut = true;
  e.min_chunks = 2;
  e.topics = {"/" + topic};  // the file names channels with a leading "/"
  for (const auto& m : parsed.messages) {
    // Every message is the stream's ImuData, stamped with its own header time.
    auto v = tovi_core::codec::from_json<tovi_core::schemas::generated::imu_data::ImuData>(m.data);
    if (!v || v->header.timestamp_us * 1000 != m.publish_time || v->orientation.w != 1.0)
      die("glove recording: message " + m.data);
    e.messages.push_back(Msg{m.channel_id, m.sequence, m.log_time, m.publish_time, m.data});
  }
  for (const auto& [name, entries] : parsed.metadata)
    for (const auto& [k, v] : entries) e.metadata[name][k] = v;
  if (e.metadata["recording_info"]["devices"] != g.serial) die("glove recording: recording_info devices");
  write_expect(dir / "glove.expect.json", e);
}

}  // namespace

// A joint-state channel (scripted messages) of a simulated second-generation hand with its
// control-mode companion reading the real device: channel, companion, and their records.
void companion_recording(const fs::path& dir) {
  namespace rec = tovi_recording::recorder;
  namespace rt = tovi_core::rt;
  tovi_testing::TempHome home;
  tovi_sim::Hand2SimOptions o;
  o.serial = tovi_recording::test_support::unique_name("H2COR");
  tovi_sim::Hand2Sim hand(o);
  auto d = std::optional(tovi_recording::test_support::connect_sim(hand.address()));
  const std::string topic = hand.serial() + "/joint_state";
  auto cfg = rec::RecordingConfig::make(4096, rec::RecordingCompression::None);
  if (!cfg.add_channel({.topic = topic, .device_sn = hand.serial(), .schema_id = rec::kJointStateFrameId}))
    die("add_channel");
  const fs::path path = dir / "companion.mcap";
  rec::DeviceMap devices{{hand.serial(), *d}};
  rt::mpsc::UnboundedSender<tovi_recording::RecvOutcome> joints;
  auto h = tovi_sdk::manager::sdk_runtime_handle().block_on(
      [&]() -> rt::Task<tovi_core::Result<tovi_recording::handle::RecordingHandle, tovi_recording::RecordingError>> {
        co_return rec::start_recording_with(
            path, cfg, {hand.serial()},
            [&](const rec::ChannelConfig&, const std::string&) {
              auto [tx, rx] = rt::mpsc::unbounded_channel<tovi_recording::RecvOutcome>();
              joints = tx;
              return tovi_core::Result<std::unique_ptr<tovi_recording::RecordingSource>, tovi_recording::RecordingError>(
                  std::unique_ptr<tovi_recording::RecordingSource>(std::make_unique<tovi_recording::test_support::ScriptedSource>(
                      std::move(rx), std::make_shared<std::atomic<int>>(0))));
            },
            &devices);
      }());
  if (!h) die("start: " + h.error().to_string());
  for (int i = 0; i < 30; ++i) {
    (void)joints.send(tovi_recording::test_support::message(fmt::format("{{\"j\":{}}}", i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  auto summary = tovi_sdk::manager::sdk_runtime_handle().block_on(tovi_recording::handle::stop_recording(std::move(*h)));
  if (!summary) die("stop: " + summary.error().to_string());
  (void)d->disconnect();
  const auto parsed = tovi_recording::test_support::parse_mcap(path);
  std::size_t records = 0;
  for (const auto& m : parsed.messages) records += m.data.find("\"host_unix_ns\"") != std::string::npos;
  if (summary->frames_written != parsed.messages.size() || records < 3 || summary->stats.total_frames != 30)
    die(fmt::format("companion recording: frames_written {}, {} messages in the file, {} records, {} counted",
                    summary->frames_written, parsed.messages.size(), records, summary->stats.total_frames));
  Expect e;
  e.compression = "";
  e.cut = true;
  e.topics = {"/" + topic, "/" + topic + "/control_mode"};
  for (const auto& m : parsed.messages) e.messages.push_back(Msg{m.channel_id, m.sequence, m.log_time, m.publish_time, m.data});
  for (const auto& [name, entries] : parsed.metadata)
    for (const auto& [k, v] : entries) e.metadata[name][k] = v;
  if (e.metadata["recording_info"].size() != 6) die("companion recording: recording_info keys");
  write_expect(dir / "companion.expect.json", e);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--killed-writer") return killed_writer(argv[2]);
  if (argc != 2) die("usage: mcap_corpus <dir>");
  fs::path dir = argv[1];
  fs::create_directories(dir);
  per_compression(dir, mcap::Compression::None, "none");
  per_compression(dir, mcap::Compression::Lz4, "lz4");
  per_compression(dir, mcap::Compression::Zstd, "zstd");
  no_messages(dir);
  dropped_unfinished(dir);
  killed(dir);
  disk_full(dir);
  glove_recording(dir);
  companion_recording(dir);
  return 0;
}
#endif
