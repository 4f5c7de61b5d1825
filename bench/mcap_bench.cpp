// MCAP writer costs, each beside its peer in the same run:
// - writing 64 MiB of JSON messages without compression, against a raw write of the same bytes
//   through an 8 KiB stdio buffer (the writer should reach at least 0.8x its throughput);
// - chunk compression (Zstd, LZ4) on the same data, against the zstd -3 -T1 and lz4 -1 tools
//   compressing the same chunk records (counters: ratio = records / compressed bytes, the
//   message indexes beside the chunks left out; MB/s of records).
// Files go to a private directory under the system temp directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/mcap/writer.hpp"
#include "tovi_core/platform/files.hpp"

namespace mcap = tovi_core::mcap;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDataBytes = 64u << 20;

// IMU-like JSON messages, deterministic.
const std::vector<std::string>& messages() {
  static const std::vector<std::string> m = [] {
    std::vector<std::string> out;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> n(0.0, 1.0);
    std::size_t total = 0;
    for (std::uint64_t i = 0; total < kDataBytes; ++i) {
      out.push_back(fmt::format(
          R"({{"header":{{"seq":{},"timestamp_us":{},"frame_id":"imu"}},"accel":[{:.6f},{:.6f},{:.6f}],"gyro":[{:.6f},{:.6f},{:.6f}],"temperature":{:.2f}}})",
          i, 1'700'000'000'000'000ULL + i * 1000, n(rng), n(rng), 9.81 + n(rng) * 0.01, n(rng) * 0.1, n(rng) * 0.1,
          n(rng) * 0.1, 36.5 + n(rng)));
      total += out.back().size();
    }
    return out;
  }();
  return m;
}

const fs::path& dir() {
  static tovi_core::platform::PrivateTempDir d = std::move(tovi_core::platform::PrivateTempDir::create("tovi-mcap-bench-").value());
  return d.path();
}

std::uint64_t write_file(const fs::path& path, mcap::Compression c) {
  auto w = mcap::Writer::open(std::move(mcap::BufferedFile::create(path).value()), {.compression = c}).value();
  std::string schema = R"({"type":"object"})";
  auto s = w->add_schema("/imu", "jsonschema",
                         std::span(reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size())).value();
  auto ch = w->add_channel(s, "/imu", "json", {}).value();
  std::uint32_t seq = 0;
  for (const auto& m : messages()) {
    std::uint64_t t = 1'700'000'000'000'000'000ULL + seq * 1'000'000ULL;
    auto r = w->write_message({ch, seq++, t, t, std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())});
    if (!r) std::abort();
  }
  if (!w->finish().ok()) std::abort();
  return fs::file_size(path);
}

void BM_WriterNone(benchmark::State& state) {
  const fs::path p = dir() / "none.mcap";
  std::uint64_t size = 0;
  for (auto _ : state) size = write_file(p, mcap::Compression::None);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  fs::remove(p);
}
BENCHMARK(BM_WriterNone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same bytes as the writer produced, written in message-sized pieces through 8 KiB stdio.
void BM_RawBufferedWrite(benchmark::State& state) {
  const fs::path p = dir() / "raw.mcap";
  write_file(p, mcap::Compression::None);
  std::vector<char> bytes(fs::file_size(p));
  std::ifstream(p, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::size_t piece = bytes.size() / messages().size() + 1;
  for (auto _ : state) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      std::fwrite(bytes.data() + at, 1, std::min(piece, bytes.size() - at), f);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  fs::remove(p);
}
BENCHMARK(BM_RawBufferedWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::uint64_t le64(const std::vector<char>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The chunks of a file: the summed size of their (compressed) record bytes, and with `records`
// those bytes themselves, concatenated.
std::uint64_t chunk_bodies(const fs::path& path, std::vector<char>* records = nullptr) {
  std::vector<char> b(fs::file_size(path));
  std::ifstream(path, std::ios::binary).read(b.data(), static_cast<std::streamsize>(b.size()));
  std::uint64_t total = 0;
  for (std::size_t at = 8; at + 9 <= b.size();) {
    std::uint64_t len = le64(b, at + 1);
    if (b[at] == 0x06) {
      std::size_t p = at + 9 + 8 + 8 + 8 + 4;
      std::uint32_t name_len = static_cast<std::uint32_t>(le64(b, p) & 0xffffffffu);
      p += 4 + name_len;
      std::uint64_t n = le64(b, p);
      total += n;
      if (records) records->insert(records->end(), b.begin() + p + 8, b.begin() + p + 8 + n);
    }
    if (b[at] == 0x02) break;
    at += 9 + len;
  }
  return total;
}

void compressed(benchmark::State& state, mcap::Compression c) {
  const fs::path raw = dir() / "ratio-none.mcap";
  write_file(raw, mcap::Compression::None);
  const std::uint64_t raw_size = chunk_bodies(raw);
  const fs::path p = dir() / "compressed.mcap";
  for (auto _ : state) write_file(p, c);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_size));
  state.counters["ratio"] = static_cast<double>(raw_size) / static_cast<double>(chunk_bodies(p));
  fs::remove(p);
  fs::remove(raw);
}
void BM_WriterZstd(benchmark::State& state) { compressed(state, mcap::Compression::Zstd); }
void BM_WriterLz4(benchmark::State& state) { compressed(state, mcap::Compression::Lz4); }
BENCHMARK(BM_WriterZstd)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriterLz4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The command-line tool on the uncompressed file; manual time is the tool's wall time.
void tool(benchmark::State& state, const char* cmd) {
  const fs::path file = dir() / "tool-in.mcap";
  write_file(file, mcap::Compression::None);
  std::vector<char> records;
  const std::uint64_t raw_size = chunk_bodies(file, &records);
  fs::remove(file);
  const fs::path raw = dir() / "tool-in.records";
  std::ofstream(raw, std::ios::binary).write(records.data(), static_cast<std::streamsize>(records.size()));
  const fs::path out = dir() / "tool-out";
  const std::string line = fmt::format("{} -q -c '{}' > '{}'", cmd, raw.string(), out.string());
  std::uint64_t size = 1;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError("compression tool failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    size = fs::file_size(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_size));
  state.counters["ratio"] = static_cast<double>(raw_size) / static_cast<double>(size);
  fs::remove(out);
  fs::remove(raw);
}
void BM_ToolZstd3T1(benchmark::State& state) { tool(state, "zstd -3 -T1"); }
void BM_ToolLz4_1(benchmark::State& state) { tool(state, "lz4 -1"); }
BENCHMARK(BM_ToolZstd3T1)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_ToolLz4_1)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
