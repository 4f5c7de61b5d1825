#include "tovi_sim/defmt_frames.hpp"

#include <cstring>

#ifndef TOVI_SIM_DEFMT_DIR
#error "TOVI_SIM_DEFMT_DIR: the directory of the built fixture ELF files"
#endif

namespace tovi_sim {
namespace {

void le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

Bytes text_log_sample(std::uint64_t ts, std::uint8_t level, const std::string& a, const std::string& b) {
  Bytes entry;
  varint(entry, level);
  varint(entry, a.size());
  entry.insert(entry.end(), a.begin(), a.end());
  varint(entry, b.size());
  entry.insert(entry.end(), b.begin(), b.end());
  return text_log_sample_raw(ts, static_cast<std::uint16_t>(entry.size()), entry);
}

Bytes text_log_sample_raw(std::uint64_t ts, std::uint16_t n_field, std::span<const std::uint8_t> payload) {
  Bytes out{1};
  le(out, ts, 8);
  le(out, n_field, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes defmt_log_sample(std::uint64_t ts, std::span<const std::uint8_t> payload) {
  Bytes out;
  le(out, ts, 8);
  le(out, payload.size(), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::filesystem::path defmt_fixture_elf(bool rzcobs) {
  return std::filesystem::path(TOVI_SIM_DEFMT_DIR) / (rzcobs ? "defmt_fixture_rzcobs.elf" : "defmt_fixture_raw.elf");
}

namespace defmt {

Bytes u8(std::uint8_t v) { return {v}; }
Bytes u16(std::uint16_t v) {
  Bytes b;
  le(b, v, 2);
  return b;
}
Bytes u32(std::uint32_t v) {
  Bytes b;
  le(b, v, 4);
  return b;
}
Bytes i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
Bytes f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}
Bytes boolean(bool v) { return {static_cast<std::uint8_t>(v ? 1 : 0)}; }
Bytes str(const std::string& s) {
  Bytes b = u32(static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes index(std::uint16_t i) { return u16(i); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes record(std::uint16_t idx, std::uint64_t timestamp_us, const Bytes& args) {
  Bytes out;
  le(out, idx, 2);
  le(out, timestamp_us, 8);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Forward encoder: groups of 7 bytes with a zero bitmap after their non-zero bytes; a run of 7
// or more non-zero bytes ends with 0x80 | (run - 7) when a zero follows, 0xFF after 134 bytes.
Bytes rzcobs_frame(std::span<const std::uint8_t> rec) {
  Bytes out;
  unsigned run = 0;
  std::uint8_t zeros = 0;
  for (std::uint8_t b : rec) {
    if (run < 7) {
      if (b == 0) zeros |= static_cast<std::uint8_t>(1u << run);
      else out.push_back(b);
      ++run;
      if (run == 7 && zeros != 0) {
        out.push_back(zeros);
        run = 0;
        zeros = 0;
      }
    } else if (b == 0) {
      out.push_back(static_cast<std::uint8_t>(0x80 | (run - 7)));
      run = 0;
      zeros = 0;
    } else {
      out.push_back(b);
      ++run;
      if (run == 134) {
        out.push_back(0xFF);
        run = 0;
        zeros = 0;
      }
    }
  }
  if (run > 0 && run < 7) {
    for (unsigned k = run; k < 7; ++k) zeros |= static_cast<std::uint8_t>(1u << k);
    out.push_back(zeros);
  } else if (run >= 7) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (run - 7)));
  }
  out.push_back(0);
  return out;
}

}  // namespace defmt

void add_device_log_resources(SimConfig& cfg, std::optional<Bytes> log_format) {
  using tovi_client::message::NodeListRespBody;
  using tovi_client::message::NodeTypeRespBody;
  using tovi_client::message::WireNodeInfo;
  using tovi_client::message::WireNodeTypeInfo;
  if (cfg.node_type_pages.empty()) {
    cfg.node_type_pages = {NodeTypeRespBody{0, 1, 0, {WireNodeTypeInfo{0, {}}}}};
    cfg.node_list_pages = {NodeListRespBody{0, 1, 0, {WireNodeInfo{0, 0, ""}}}};
  }
  auto& root = cfg.node_type_pages.front().node_types.front();
  root.resources.push_back({kLogResourceId, "log", 0x04, 0x0011, 1, false});
  if (log_format) {
    root.resources.push_back({kLogFormatResourceId, "log_format", 0x01, 0x0001, 2, false});
    cfg.resources[{0, kLogFormatResourceId}] = std::move(*log_format);
  }
}

}  // namespace tovi_sim
