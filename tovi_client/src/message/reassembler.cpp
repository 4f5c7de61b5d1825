#include "tovi_client/message/reassembler.hpp"

#include <algorithm>
#include <array>

#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::message {

namespace {
constexpr const char* kTarget = kReassemblerTarget;
}

std::optional<StreamPayload> Reassembler::reassemble_stream_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < link::kHeaderLen + link::kCrcLen) return std::nullopt;
  // The actor hands frames on unchecked; stream data is only delivered when its CRC holds.
  auto parsed = link::parse_link_frame(frame);
  if (!parsed.ok()) {
    TOVI_LOG_DEBUG(kTarget, "Dropping stream frame: {}", link::to_string(parsed.error()));
    return std::nullopt;
  }
  const auto payload = parsed->payload;
  const std::uint8_t type = parsed->header.msg_type;
  if (type == link::msg::STREAM_DATA) {
    StreamDataHeader h;
    std::size_t used = 0;
    if (!decode_stream_data_header(payload, h, used)) return std::nullopt;
    StreamPayload out{h.stream_id, h.timestamp, {}};
    out.data.assign(payload.begin() + static_cast<std::ptrdiff_t>(used), payload.end());
    return out;
  }
  if (type != link::msg::FRAGMENTED_STREAM_DATA) return std::nullopt;

  FragmentedStreamDataHeader h;
  std::size_t used = 0;
  if (!decode_fragment_header(payload, h, used)) return std::nullopt;
  const auto bytes = payload.subspan(used);
  const auto key = std::make_pair(h.stream_id, h.timestamp);
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    if (h.total_fragments > kMaxFragments) {
      warnings_.warn(kTarget,
                    "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for stream_id={}, "
                    "timestamp={}",
                    h.total_fragments, kMaxFragments, h.stream_id, h.timestamp);
      return std::nullopt;
    }
    // A group of no fragments completes with its first fragment, whose bytes are not part of it:
    // an empty payload, without taking the place of a group in flight.
    if (h.total_fragments == 0) return StreamPayload{h.stream_id, h.timestamp, {}};
    if (groups_.size() >= kMaxOpenFragmentGroups) {
      auto oldest = groups_.begin();
      for (auto g = groups_.begin(); g != groups_.end(); ++g) {
        if (g->second.created < oldest->second.created) oldest = g;
      }
      warnings_.warn(kTarget, "Too many open fragment groups ({}); dropping stream_id={}, timestamp={}, received={}/{}",
                    groups_.size(), oldest->second.stream_id, oldest->second.timestamp, oldest->second.received,
                    oldest->second.total_fragments);
      groups_.erase(oldest);
    }
    Group g;
    g.slots.resize(h.total_fragments);
    g.total_fragments = h.total_fragments;
    g.total_len = h.total_len;
    g.stream_id = h.stream_id;
    g.timestamp = h.timestamp;
    g.created = Clock::now();
    it = groups_.emplace(key, std::move(g)).first;
  }
  Group& g = it->second;
  if (h.total_fragments != g.total_fragments || h.total_len != g.total_len) {
    warnings_.warn(kTarget, "Fragment group mismatch for stream_id={}, timestamp={}", h.stream_id, h.timestamp);
    return std::nullopt;
  }
  const std::uint64_t bit = h.fragment_index < 64 ? (std::uint64_t{1} << h.fragment_index) : 0;
  if (h.fragment_index < g.total_fragments && (g.mask & bit) == 0) {
    g.mask |= bit;
    ++g.received;
    const std::uint64_t expected = std::uint64_t{h.fragment_index} * kFragmentSize;
    if (h.offset != expected) warnings_.warn(kTarget, "Fragment offset mismatch: expected {}, got {}", expected, h.offset);
    g.slots[h.fragment_index].assign(bytes.begin(), bytes.end());
  }
  if (g.received < g.total_fragments) return std::nullopt;

  // The slots in index order, cut to total_len when they run past it (a device may pad its last
  // fragment) and never padded when they fall short. Each slot holds at most one frame's payload,
  // so a group's bytes stay bounded by its fragment count, whatever total_len claims.
  StreamPayload out{g.stream_id, g.timestamp, {}};
  std::size_t sum = 0;
  for (const auto& s : g.slots) sum += s.size();
  out.data.reserve(std::min<std::size_t>(sum, g.total_len));
  for (const auto& s : g.slots) {
    const std::size_t room = g.total_len - out.data.size();
    out.data.insert(out.data.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(room, s.size())));
    if (out.data.size() == g.total_len) break;
  }
  groups_.erase(it);
  return out;
}

void Reassembler::expire_fragment_groups() { expire_fragment_groups(Clock::now()); }

void Reassembler::expire_fragment_groups(Clock::time_point now) {
  for (auto it = groups_.begin(); it != groups_.end();) {
    const auto age = now > it->second.created ? now - it->second.created : Clock::duration::zero();
    if (age > timeout_) {
      const Group& g = it->second;
      TOVI_LOG_DEBUG(kTarget, "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}", g.stream_id,
                     g.timestamp, g.received, g.total_fragments);
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string_view debug_name(FragmentError e) noexcept {
  switch (e) {
    case FragmentError::BufferTooSmall: return "BufferTooSmall";
    case FragmentError::TooManyFragments: return "TooManyFragments";
    case FragmentError::EncodeFailed: return "EncodeFailed";
  }
  return "";
}

tovi_core::Result<link::LinkFrame<>, ClientError> build_stream_data_frame(std::uint32_t session_id,
                                                                          std::uint16_t node_id,
                                                                          std::uint16_t stream_id,
                                                                          std::uint64_t timestamp,
                                                                          std::span<const std::uint8_t> data) {
  link::LinkFrame<> f;
  f.header = make_header(link::msg::STREAM_DATA, session_id, 0, node_id);
  std::array<std::uint8_t, link::kStreamDataHeadLen> head{};
  (void)link::encode_stream_data_header({stream_id, timestamp}, head);
  if (auto r = f.set_payload(head); !r.ok()) {
    return tovi_core::make_err(ClientError::protocol(fmt::format("Set payload failed: {}", link::to_string(r.error()))));
  }
  if (auto r = f.append_payload(data); !r.ok()) {
    return tovi_core::make_err(
        ClientError::protocol(fmt::format("Append payload failed: {}", link::to_string(r.error()))));
  }
  return f;
}

tovi_core::Result<std::vector<std::uint8_t>, link::CodecError> encode_link_frame(const link::LinkFrameHeader& header,
                                                                               std::span<const std::uint8_t> payload) {
  // A payload too large for a frame gets a buffer of the largest frame, which the writer refuses.
  std::vector<std::uint8_t> out(std::min(link::kHeaderLen + payload.size() + link::kCrcLen, link::kMaxFrameLen));
  auto n = link::write_link_frame(header, payload, out);
  if (!n.ok()) return tovi_core::make_err(n.error());
  out.resize(*n);
  return out;
}

tovi_core::Result<std::vector<std::vector<std::uint8_t>>, FragmentError> build_fragment_frames(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t first_seq, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data) {
  if (fragment_size == 0) fragment_size = 1;
  const std::size_t count = link::fragment_count(data.size(), fragment_size);
  if (count > kMaxFragments) return tovi_core::make_err(FragmentError::TooManyFragments);
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * fragment_size;
    const std::size_t end = std::min(data.size(), begin + fragment_size);
    const auto bytes = data.subspan(std::min(begin, data.size()), end > begin ? end - begin : 0);
    link::LinkFrame<> f;
    f.header = make_header(link::msg::FRAGMENTED_STREAM_DATA, session_id,
                           first_seq + static_cast<std::uint32_t>(i), node_id);
    std::array<std::uint8_t, 32> head{};
    PostcardWriter w(head);
    encode(w, FragmentedStreamDataHeader{stream_id, timestamp, static_cast<std::uint32_t>(data.size()),
                                         static_cast<std::uint32_t>(begin), static_cast<std::uint16_t>(i),
                                         static_cast<std::uint16_t>(count)});
    if (!w.ok()) return tovi_core::make_err(FragmentError::EncodeFailed);
    if (!f.set_payload(w.written()).ok() || !f.append_payload(bytes).ok()) {
      return tovi_core::make_err(FragmentError::BufferTooSmall);
    }
    auto out = encode_link_frame(f.header, f.payload());
    if (!out.ok()) return tovi_core::make_err(FragmentError::EncodeFailed);
    frames.push_back(std::move(*out));
  }
  return frames;
}

}  // namespace tovi_client::message
