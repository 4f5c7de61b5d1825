// The MCAP writer's record layout, crash-safety order, deferred chunks and error handling. The
// files' validity for an independent reader is checked by tovi_recording_mcap_reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <zlib.h>

#include "tovi_core/mcap/writer.hpp"
#include "tovi_core/platform/files.hpp"

namespace mcap = tovi_core::mcap;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

struct Rec {
  std::uint8_t op;
  std::size_t at;   // offset of the opcode
  std::size_t len;  // content length
};

// The top-level records after the leading magic, up to the first incomplete one.
std::vector<Rec> walk(const std::vector<std::uint8_t>& b) {
  std::vector<Rec> out;
  std::size_t at = 8;
  while (at + 9 <= b.size()) {
    std::uint64_t len = le(b, at + 1, 8);
    if (at + 9 + len > b.size()) break;
    out.push_back({b[at], at, static_cast<std::size_t>(len)});
    at += 9 + len;
    if (out.back().op == 0x02) break;
  }
  return out;
}

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Fixture {
  tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-mcap-").value());
  fs::path path = dir.path() / "out.mcap";

  std::unique_ptr<mcap::Writer> open(mcap::WriterOptions o) {
    auto out = mcap::BufferedFile::create(path);
    EXPECT_TRUE(out.ok());
    auto w = mcap::Writer::open(std::move(*out), std::move(o));
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }
};

std::string payload(int i) { return std::string(100 + i % 13, static_cast<char>('a' + i % 26)); }

void put(mcap::Writer& w, std::uint16_t channel, int i) {
  std::string d = payload(i);
  auto r = w.write_message({channel, static_cast<std::uint32_t>(i), 1000u + i, 900u + i, text(d)});
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
}

// Accepts `room` bytes, then fails every write as a full disk does.
class FullAfter final : public mcap::Output {
 public:
  explicit FullAfter(std::size_t room) : room_(room) {}
  tovi_core::Result<void, tovi_core::platform::IoError> write(std::span<const std::uint8_t> b) override {
    if (b.size() > room_) return tovi_core::make_err(tovi_core::platform::IoError::from_errno(ENOSPC));
    room_ -= b.size();
    return {};
  }
  tovi_core::Result<void, tovi_core::platform::IoError> flush() override { return {}; }

 private:
  std::size_t room_;
};

}  // namespace

TEST(McapWriter, IdsAreGivenInOrderAndUnknownIdsAreRefused) {
  Fixture f;
  auto w = f.open({.compression = mcap::Compression::None});
  EXPECT_EQ(w->add_schema("/a", "jsonschema", text("{}")).value(), 1);
  EXPECT_EQ(w->add_schema("/b", "jsonschema", text("{}")).value(), 2);
  EXPECT_EQ(w->add_channel(2, "/b", "json", {}).value(), 0);
  EXPECT_EQ(w->add_channel(1, "/a", "json", {}).value(), 1);
  auto bad_schema = w->add_channel(3, "/c", "json", {});
  ASSERT_FALSE(bad_schema.ok());
  EXPECT_EQ(bad_schema.error().chain_text(), "unknown schema id 3");
  auto bad_channel = w->write_message({2, 0, 1, 1, text("{}")});
  ASSERT_FALSE(bad_channel.ok());
  EXPECT_EQ(bad_channel.error().chain_text(), "unknown channel id 2");
  put(*w, 1, 0);
  auto s = w->finish();
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->channels.size(), 2u);
  EXPECT_EQ(s->channels[0].topic, "/b");
  EXPECT_EQ(s->statistics->message_count, 1u);
  EXPECT_EQ(s->statistics->channel_message_counts, (std::map<std::uint16_t, std::uint64_t>{{1, 1}}));
}

// Every chunk reaches the file whole, with its message indexes, before write_message returns;
// schemas and channels come before it; later records follow it.
TEST(McapWriter, ChunksGoOutWholeAfterTheirSchemasAndChannels) {
  for (auto c : {mcap::Compression::None, mcap::Compression::Lz4, mcap::Compression::Zstd}) {
    Fixture f;
    auto w = f.open({.compression = c, .chunk_size = 2048});
    auto s = w->add_schema("/a", "jsonschema", text("{}")).value();
    auto ch0 = w->add_channel(s, "/a", "json", {}).value();
    auto ch1 = w->add_channel(s, "/b", "json", {}).value();
    int i = 0;
    // Up to the first sealed chunk: nothing but the opening records may be on disk until then.
    std::size_t before = read_file(f.path).size();
    while (read_file(f.path).size() == before) put(*w, (i % 3) ? ch1 : ch0, i), ++i;
    auto bytes = read_file(f.path);
    auto recs = walk(bytes);
    ASSERT_GE(recs.size(), 6u);
    EXPECT_EQ(recs[0].op, 0x01);
    EXPECT_EQ(recs[1].op, 0x03);
    EXPECT_EQ(recs[2].op, 0x04);
    EXPECT_EQ(recs[3].op, 0x04);
    EXPECT_EQ(recs[4].op, 0x06);
    // One message index per channel of the chunk, then the end of what was written.
    EXPECT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[5].op, 0x07);
    EXPECT_EQ(recs[6].op, 0x07);
    EXPECT_EQ(recs.back().at + 9 + recs.back().len, bytes.size());
    // The chunk's CRC is over its uncompressed records (checked here for the plain chunk).
    if (c == mcap::Compression::None) {
      std::size_t p = recs[4].at + 9 + 8 + 8;
      std::uint64_t usize = le(bytes, p, 8);
      std::uint32_t crc = static_cast<std::uint32_t>(le(bytes, p + 8, 4));
      std::size_t body = p + 8 + 4 + 4 + 0 + 8;
      EXPECT_EQ(mcap::crc32(std::span(bytes).subspan(body, usize)), crc);
    }
    ASSERT_TRUE(w->finish().ok());
    auto done = walk(read_file(f.path));
    EXPECT_EQ(done.back().op, 0x02);
  }
}

// The chunk and summary CRC is zlib's CRC-32 whichever implementation computes it: known
// vectors, then zlib's own result for random spans of awkward lengths at every alignment, in one
// piece and continued over two.
TEST(McapWriter, Crc32MatchesZlib) {
  auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(mcap::crc32({}), 0u);
  EXPECT_EQ(mcap::crc32({}, 0x12345678u), 0x12345678u);
  EXPECT_EQ(mcap::crc32(bytes("a")), 0xE8B7BE43u);
  EXPECT_EQ(mcap::crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(mcap::crc32(bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);

  std::mt19937_64 rng(11);
  std::vector<std::uint8_t> data(4096 + 7 + 64);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t len : {0u, 1u, 2u, 7u, 15u, 16u, 17u, 31u, 63u, 64u, 65u, 255u, 1000u, 4096u + 7u}) {
    for (std::size_t at : {0u, 1u, 3u, 8u, 13u}) {
      SCOPED_TRACE(testing::Message() << "length " << len << " at " << at);
      const std::span<const std::uint8_t> s(data.data() + at, len);
      const auto want = static_cast<std::uint32_t>(::crc32_z(0, s.data(), s.size()));
      EXPECT_EQ(mcap::crc32(s), want);
      const std::size_t half = len / 3;
      EXPECT_EQ(mcap::crc32(s.subspan(half), mcap::crc32(s.first(half))), want);
    }
  }
}

TEST(McapWriter, DeferredChunkWaitsUntilWrittenFromAnotherThread) {
  Fixture f;
  auto w = f.open({.compression = mcap::Compression::Zstd, .chunk_size = 4096, .defer_chunk_output = true});
  auto s = w->add_schema("/a", "jsonschema", text("{}")).value();
  auto ch = w->add_channel(s, "/a", "json", {}).value();
  std::size_t opening = read_file(f.path).size();
  int i = 0;
  while (!w->chunk_waiting()) put(*w, ch, i++);
  EXPECT_EQ(read_file(f.path).size(), opening);
  // The waiting chunk goes out on another thread while the next one fills.
  int sealed = 1;
  std::thread writer;
  for (int round = 0; round < 5; ++round) {
    writer = std::thread([&] { ASSERT_TRUE(w->write_waiting_chunk().ok()); });
    for (int k = 0; k < 10; ++k) put(*w, ch, i++);
    writer.join();
    while (!w->chunk_waiting()) put(*w, ch, i++);
    ++sealed;
  }
  auto sum = w->finish();
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->statistics->message_count, static_cast<std::uint64_t>(i));
  EXPECT_EQ(sum->statistics->chunk_count, static_cast<std::uint32_t>(sealed));  // the last one still waited
}

TEST(McapWriter, AChunkThatFillsWhileAnotherWaitsIsWrittenInOrder) {
  Fixture f;
  auto w = f.open({.compression = mcap::Compression::None, .chunk_size = 1024, .defer_chunk_output = true});
  auto ch = w->add_channel(0, "/a", "json", {}).value();
  int i = 0;
  for (; i < 60; ++i) put(*w, ch, i);  // several chunks' worth, never written by the owner
  auto sum = w->finish();
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->statistics->message_count, 60u);
  // Chunk start times ascend in file order.
  auto bytes = read_file(f.path);
  std::uint64_t last = 0;
  int chunks = 0;
  for (const auto& r : walk(bytes)) {
    if (r.op != 0x06) continue;
    std::uint64_t start = le(bytes, r.at + 9, 8);
    EXPECT_GE(start, last);
    last = start;
    ++chunks;
  }
  EXPECT_GE(chunks, 4);
}

// A full disk stops the writer: the failing chunk is not counted and every later call fails
// with the same error, so no summary claims messages the file does not hold.
TEST(McapWriter, FullOutputStopsWritingAndIsTold) {
  mcap::WriterOptions o{.compression = mcap::Compression::None, .chunk_size = 1024};
  auto w = mcap::Writer::open(std::make_unique<FullAfter>(3000), o).value();
  auto ch = w->add_channel(0, "/a", "json", {}).value();
  std::optional<mcap::Error> err;
  for (int i = 0; i < 200 && !err; ++i) {
    std::string d = payload(i);
    auto r = w->write_message({ch, static_cast<std::uint32_t>(i), 1, 1, text(d)});
    if (!r) err = r.error();
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is_disk_full());
  EXPECT_EQ(err->chain_text(), "failed to write to the output: No space left on device (os error 28)");
  auto again = w->write_message({ch, 0, 1, 1, text("{}")});
  auto schema = w->add_schema("/s", "jsonschema", text("{}"));
  auto meta = w->write_metadata("m", {});
  for (const mcap::Error* e : {&again.error(), &schema.error(), &meta.error()}) EXPECT_TRUE(e->is_disk_full());
  auto fin = w->finish();
  ASSERT_FALSE(fin.ok());
  EXPECT_TRUE(fin.error().is_disk_full());
}

TEST(McapWriter, SmallRecordsWaitInTheBufferUntilItFills) {
  Fixture f;
  auto out = mcap::BufferedFile::create(f.path).value();
  std::vector<std::uint8_t> part(1000, 7);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(out->write(part).ok());
  EXPECT_EQ(read_file(f.path).size(), 0u);
  ASSERT_TRUE(out->write(part).ok());  // would pass 8192: the buffer goes out first
  EXPECT_EQ(read_file(f.path).size(), 8000u);
  ASSERT_TRUE(out->flush().ok());
  EXPECT_EQ(read_file(f.path).size(), 9000u);
  std::vector<std::uint8_t> big(20000, 1);
  ASSERT_TRUE(out->write(big).ok());  // larger than the buffer: straight to the file
  EXPECT_EQ(read_file(f.path).size(), 29000u);
}

TEST(McapWriter, FileInMissingDirectoryIsNotCreated) {
  auto r = mcap::BufferedFile::create("/nonexistent-tovi-dir/x.mcap");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().not_found());
}
