// Writes MCAP files with our writer into a directory, each beside "<name>.expect.json" that
// says what an independent reader must find in it (mcap_read.mjs checks them).
//   mcap_corpus <dir>
// Files: one per compression (several chunks each, two schemas, a channel without messages,
// a metadata record), one with channels and no messages, one dropped unfinished, one whose
// writing process was killed with SIGKILL after its chunks went out, and one written into a
// 2 MiB tmpfs until the disk was full (in a mount namespace of its own; left out with a message
// when this process may not make one).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

#include "recording_fixture.hpp"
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

// A child writes `total` messages in deferred mode, writing every sealed chunk, tells how many
// messages went out whole, and waits to be killed with its last chunk still open.
void killed(const fs::path& dir) {
  const std::uint32_t total = 700;
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    Expect unused;
    auto w = open_writer(dir / "killed.mcap", mcap::Compression::Zstd, 4096, true);
    register_channels(*w, unused);
    std::uint32_t flushed = 0;
    for (std::uint32_t i = 0; i < total; ++i) {
      write_message(*w, nth(i, 2));
      if (w->chunk_waiting()) {
        must(w->write_waiting_chunk(), "chunk");
        flushed = i + 1;
      }
    }
    if (write(fds[1], &flushed, sizeof flushed) != sizeof flushed) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  std::uint32_t flushed = 0;
  if (read(fds[0], &flushed, sizeof flushed) != sizeof flushed) die("child reported nothing");
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (flushed == 0 || flushed == total) die(fmt::format("unexpected flushed count {}", flushed));
  Expect e;
  register_channels(*open_writer(dir / "scratch.mcap", mcap::Compression::None, 4096), e);
  fs::remove(dir / "scratch.mcap");
  e.complete = false;
  e.compression = "zstd";
  e.min_chunks = 5;
  for (std::uint32_t i = 0; i < flushed; ++i) e.messages.push_back(nth(i, 2));
  write_expect(dir / "killed.expect.json", e);
}

// Written into a full 2 MiB tmpfs (in a child with a mount namespace of its own).
void disk_full(const fs::path& dir) {
  const fs::path mnt = dir / "tmpfs";
  std::string got = tovi_recording::test_support::run_in_full_tmpfs(mnt, [&]() -> std::string {
    Expect unused;
    auto w = open_writer(mnt / "full.mcap", mcap::Compression::None, 16384, true);
    register_channels(*w, unused);
    std::uint32_t flushed = 0;
    std::optional<mcap::Error> err;
    for (std::uint32_t i = 0; i < 1'000'000 && !err; ++i) {
      Msg m = nth(i, 2);
      auto r = w->write_message({m.channel, m.seq, m.log_time, m.publish_time, bytes(m.data)});
      if (!r) err = r.error();
      if (!err && w->chunk_waiting()) {
        if (auto c = w->write_waiting_chunk(); !c) err = c.error();
        else flushed = i + 1;
      }
    }
    if (!err || !err->is_disk_full() ||
        err->chain_text() != "failed to write to the output: No space left on device (os error 28)")
      return "full disk told as: " + (err ? err->chain_text() : std::string("nothing"));
    if (w->finish().ok()) return "a full disk finished";
    std::error_code ec;
    fs::copy_file(mnt / "full.mcap", dir / "diskfull.mcap", ec);
    if (ec) return "copy: " + ec.message();
    return "OK " + std::to_string(flushed);
  });
  if (got.rfind("SKIP", 0) == 0) {
    std::fprintf(stderr, "mcap_corpus: SKIPPED the full-disk file: %s\n", got.c_str());
    return;
  }
  if (got.rfind("OK ", 0) != 0) die("full-disk file: " + got);
  const std::uint32_t flushed = static_cast<std::uint32_t>(std::stoul(got.substr(3)));
  Expect e;
  register_channels(*open_writer(dir / "scratch.mcap", mcap::Compression::None, 4096), e);
  fs::remove(dir / "scratch.mcap");
  e.complete = false;
  for (std::uint32_t i = 0; i < flushed; ++i) e.messages.push_back(nth(i, 2));
  write_expect(dir / "diskfull.expect.json", e);
}

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}
