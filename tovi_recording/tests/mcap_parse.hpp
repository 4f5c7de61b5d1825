/*
 * Loads a whole MCAP file into memory and walks its length-prefixed records into a plain
 * ParsedFile that tests can compare. One recursive walk serves the top level and the uncompressed
 * chunks. LZ4 chunks are unpacked into a buffer of their own and scanned for messages alone.
 * Messages are appended in the order they are met, whichever way their chunk was stored.
 */
#pragma once
// A small reader of uncompressed (and LZ4-chunked) MCAP files for the engine's tests: the
// top-level records, the messages inside the chunks and the metadata records. The independent check of every
// compression lives in mcap_read.mjs.

#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tovi_recording::test_support {

struct ParsedMessage {
  std::uint16_t channel_id;
  std::uint32_t sequence;
  std::uint64_t log_time;
  std::uint64_t publish_time;
  std::string data;
};

struct ParsedChannel {
  std::uint16_t id;
  std::uint16_t schema_id;
  std::string topic;
  std::string encoding;
};

struct ParsedSchema {
  std::uint16_t id;
  std::string name;
  std::string encoding;
  std::string data;
};

struct ParsedFile {
  std::vector<std::uint8_t> opcodes;  // top-level, in file order
  std::vector<ParsedSchema> schemas;  // data section only
  std::vector<ParsedChannel> channels;
  std::vector<ParsedMessage> messages;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> metadata;
  bool complete = false;  // ends with the footer and the magic
};

// Borrows the buffer by reference, so the vector must outlive the cursor.
class Cursor {
 public:
  Cursor(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t end) : b_(b), at_(at), end_(end) {}
  // Builds the value from its last byte down, little-endian: bytes 05 01 with n = 2 give 1, then 1
  // << 8 | 5 = 0x0105. Reading past the buffer throws std::out_of_range.
  std::uint64_t le(int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b_.at(at_ + i);
    at_ += n;
    return v;
  }
  std::string str() {
    auto n = le(4);
    std::string s(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += n;
    return s;
  }
  // For a field without a length of its own, such as message data, which runs to the record's end.
  // The position does not move.
  std::string rest() { return std::string(b_.begin() + at_, b_.begin() + end_); }
  std::size_t at() const { return at_; }

 private:
  const std::vector<std::uint8_t>& b_;
  std::size_t at_, end_;
};

inline ParsedFile parse_mcap(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(f), {}};
  ParsedFile out;
  bool in_summary = false;
  // Takes itself as an argument because a lambda cannot name itself while its auto type is being
  // deduced.
  auto records = [&](std::size_t at, std::size_t end, bool top, auto&& self) -> void {
    // 9 is the opcode byte plus the 8-byte length: a record at 8 with length 20 has its body at 17
    // and the next record at 37.
    while (at + 9 <= end) {
      std::uint8_t op = b[at];
      Cursor head(b, at + 1, end);
      std::uint64_t len = head.le(8);
      // A record cut short ends this walk; what was parsed before it is kept.
      if (at + 9 + len > end) return;
      std::size_t body = at + 9, stop = body + len;
      Cursor c(b, body, stop);
      if (top) out.opcodes.push_back(op);
      // Data end: the summary after it may repeat schemas and channels, which would otherwise be
      // listed twice.
      if (op == 0x0F) in_summary = true;
      if (op == 0x03 && !in_summary) {
        ParsedSchema s;
        s.id = static_cast<std::uint16_t>(c.le(2));
        s.name = c.str();
        s.encoding = c.str();
        s.data = c.str();
        out.schemas.push_back(s);
      } else if (op == 0x04 && !in_summary) {
        ParsedChannel ch;
        ch.id = static_cast<std::uint16_t>(c.le(2));
        ch.schema_id = static_cast<std::uint16_t>(c.le(2));
        ch.topic = c.str();
        ch.encoding = c.str();
        out.channels.push_back(ch);
      } else if (op == 0x05) {
        ParsedMessage m;
        m.channel_id = static_cast<std::uint16_t>(c.le(2));
        m.sequence = static_cast<std::uint32_t>(c.le(4));
        m.log_time = c.le(8);
        m.publish_time = c.le(8);
        m.data = c.rest();
        out.messages.push_back(m);
      } else if (op == 0x06) {
        // Skips the chunk's start and end times; the later 4-byte skip is its CRC, which is not
        // checked.
        c.le(8), c.le(8);
        const std::uint64_t uncompressed = c.le(8);
        c.le(4);
        std::string compression = c.str();
        std::uint64_t n = c.le(8);
        if (compression.empty()) {
          // top = false keeps the chunk's inner opcodes out of the top-level list.
          self(c.at(), c.at() + n, false, self);
        } else if (compression == "lz4") {
          // The messages of an LZ4 chunk, from its decompressed records.
          std::vector<std::uint8_t> d(static_cast<std::size_t>(std::min<std::uint64_t>(uncompressed, 64 << 20)));
          LZ4F_dctx* dctx = nullptr;
          if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return;
          // Both sizes are in-out: capacities going in, bytes written and consumed coming back,
          // hence the resize below.
          std::size_t dst = d.size(), src = n;
          const std::size_t r = LZ4F_decompress(dctx, d.data(), &dst, b.data() + c.at(), &src, nullptr);
          LZ4F_freeDecompressionContext(dctx);
          // Zero means the frame was fully decoded. Anything else ends the walk, so complete stays
          // false.
          if (LZ4F_isError(r) || r != 0) return;
          d.resize(dst);
          for (std::size_t k = 0; k + 9 <= d.size();) {
            Cursor rh(d, k + 1, d.size());
            const std::uint64_t rl = rh.le(8);
            if (k + 9 + rl > d.size()) break;
            if (d[k] == 0x05) {
              Cursor mc(d, k + 9, k + 9 + rl);
              ParsedMessage m;
              m.channel_id = static_cast<std::uint16_t>(mc.le(2));
              m.sequence = static_cast<std::uint32_t>(mc.le(4));
              m.log_time = mc.le(8);
              m.publish_time = mc.le(8);
              m.data = mc.rest();
              out.messages.push_back(m);
            }
            k += 9 + rl;
          }
        }
      } else if (op == 0x0C) {
        std::string name = c.str();
        std::uint64_t n = c.le(4);
        // The map's prefix is its size in bytes, not its number of entries.
        std::size_t map_end = c.at() + n;
        std::vector<std::pair<std::string, std::string>> entries;
        while (c.at() < map_end) {
          std::string k = c.str();
          // The key is read in its own statement because argument evaluation order is unspecified,
          // and two reads in one call could swap key and value.
          entries.emplace_back(k, c.str());
        }
        out.metadata.emplace_back(name, entries);
      } else if (op == 0x02 && top) {
        out.complete = stop + 8 == b.size();
        return;
      }
      at = stop;
    }
  };
  // Starts after the 8-byte opening magic. A missing or shorter file yields an empty result.
  if (b.size() >= 8) records(8, b.size(), true, records);
  return out;
}

}  // namespace tovi_recording::test_support
