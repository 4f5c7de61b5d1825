/*
 * Fills a SimConfig with a simulated glove whose IMU rate can be read, switched and negotiated per
 * stream. A resource list is turned into a node table, stored reply bytes and, for the rate
 * resources, handlers that share one ManagerGlove under its mutex. A written gear first waits as
 * pending, and later reads work out from the clock whether it has taken effect. The remaining
 * functions add to a prepared config: the sensitivity node needs the node pages to exist, and the
 * IMU payload must be set after the profile, which zeroes the stream rate.
 */
#include "tovi_sim/manager_glove.hpp"

#include <cstring>
#include <optional>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"

namespace tovi_sim {

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 400 becomes
// 0x90 0x03. Zero still yields one byte.
std::vector<std::uint8_t> postcard_varint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::vector<std::uint8_t> postcard_string(const std::string& s) {
  auto out = postcard_varint(s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

namespace {
// Reads at most three bytes, enough for 16 bits, and drops higher bits in the cast. Empty input
// gives 0, and input that ends early gives the bits read so far.
std::uint16_t read_varint_u16(const std::vector<std::uint8_t>& b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 3; ++i) {
    v |= static_cast<std::uint32_t>(b[i] & 0x7F) << (7 * i);
    if (!(b[i] & 0x80)) break;
  }
  return static_cast<std::uint16_t>(v);
}
// A postcard text and varint u16 (the body of "rate/request"); none when it does not decode.
std::optional<std::pair<std::string, std::uint16_t>> read_rate_request(const std::vector<std::uint8_t>& b) {
  std::size_t at = 0;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
      const std::uint8_t byte = b[at++];
      v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  };
  std::uint64_t len = 0, hz = 0;
  // Comparing with the bytes left, not with at + len, keeps a huge length from overflowing the
  // sum.
  if (!varint(len) || len > b.size() - at) return std::nullopt;
  std::string path(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
  at += len;
  if (!varint(hz) || hz > 0xFFFF) return std::nullopt;
  return std::pair{std::move(path), static_cast<std::uint16_t>(hz)};
}
}  // namespace

std::vector<std::pair<std::string, std::uint16_t>> ManagerGlove::rate_requests() const {
  std::lock_guard lk(mu_);
  return rate_requests_;
}

// Takes no lock itself, so callers hold mu_. No timer applies a gear: the pending one is reported
// once gear_delay has passed since its write, and never while gear_applies is false.
std::uint16_t ManagerGlove::reported_gear(std::chrono::steady_clock::time_point now) const {
  if (pending_ && opts_.gear_applies && now - pending_at_ >= opts_.gear_delay) return *pending_;
  return applied_;
}

std::uint16_t ManagerGlove::gear() const {
  std::lock_guard lk(mu_);
  return reported_gear(std::chrono::steady_clock::now());
}

// The handlers stored in cfg hold shared ownership of the returned glove, so it lives as long as
// either they or the caller need it.
std::shared_ptr<ManagerGlove> apply_manager_glove_profile(SimConfig& cfg, const ManagerGloveOptions& o) {
  using tovi_client::message::NodeListRespBody;
  using tovi_client::message::NodeTypeRespBody;
  using tovi_client::message::WireNodeInfo;
  using tovi_client::message::WireNodeTypeInfo;
  constexpr std::uint8_t kGet = 1, kSet = 2, kSub = 4, kExec = 0x10;
  auto glove = std::make_shared<ManagerGlove>();
  glove->opts_ = o;
  glove->applied_ = o.imu_native_hz;
  cfg.device_type = o.device_type;
  cfg.stream_rate_hz = 0;

  std::vector<ExtraResource> resources;
  if (o.device_mode) resources.push_back({"device_mode", kGet, 0x0001, false, {*o.device_mode}});
  if (o.imu_native) resources.push_back({"rate/imu_native", kGet | kSet, 0x0002, false, postcard_varint(o.imu_native_hz)});
  resources.push_back({"rate/capabilities", kGet, 0x0223, false, {}});
  if (!o.rate_streams.empty()) resources.push_back({"rate/request", kSet, 0x0224, false, {}});
  resources.push_back({"imu", kSub, o.imu_schema, false, {}});
  resources.push_back({"calibrate_sensor", kExec, 0x000B, false, {}});
  resources.push_back({"reset_counters", kSet, 0x000B, false, {}});
  resources.push_back({"debug/raw_dump", kGet, 0x0011, true, {}});
  resources.push_back({"calibration/tip_offsets", kGet | kSet, 0x000C, false, postcard_string("")});
  resources.push_back({"settings/gain", kGet | kSet, 0x0002, false, postcard_varint(400)});
  for (const auto& e : o.extra) resources.push_back(e);

  WireNodeTypeInfo root{0, {}};
  // Ids follow list order, so leaving out an optional entry shifts the later ones:
  // rate/capabilities is 0x12 with both device_mode and rate/imu_native present, 0x10 with
  // neither.
  std::uint16_t id = 0x10;
  for (const auto& s : resources) {
    const std::uint8_t prio = (s.access & kSub) ? 1 : 2;
    root.resources.push_back({id, s.path, s.access, s.schema_id, prio, s.internal});
    // An empty value is stored as a single zero byte.
    cfg.resources[{0, id}] = s.value.empty() ? std::vector<std::uint8_t>{0} : s.value;
    if (s.path == "rate/imu_native") {
      cfg.handlers[{0, id}] = [g = glove](const SimRequest& r) -> std::optional<SimReply> {
        if (r.msg_type != tovi_core::link::msg::SET_REQ) return std::nullopt;
        std::lock_guard lk(g->mu_);
        // Settle the old gear before overwriting pending_. With a native 400, a 1 s delay and 200
        // written at 0 s, writing 100 at 2 s keeps 200 reported until 3 s; writing it at 0.5 s
        // discards 200, and 400 stays until 1.5 s.
        g->applied_ = g->reported_gear(r.at);
        g->pending_ = read_varint_u16(r.bytes);
        g->pending_at_ = r.at;
        g->gear_sets_.fetch_add(1);
        return std::nullopt;  // the table keeps the written value for the read-back
      };
    } else if (s.path == "rate/capabilities") {
      cfg.handlers[{0, id}] = [g = glove](const SimRequest& r) -> std::optional<SimReply> {
        std::lock_guard lk(g->mu_);
        SimReply rep;
        // The extra one counts the imu entry, which is added first with its current gear; the
        // others report their fixed native rate.
        rep.value = postcard_varint(1 + g->opts_.rate_streams.size());
        auto add = [&rep](const std::string& p, std::uint16_t native) {
          auto path = postcard_string(p);
          rep.value.insert(rep.value.end(), path.begin(), path.end());
          auto hz = postcard_varint(native);
          rep.value.insert(rep.value.end(), hz.begin(), hz.end());
        };
        add("imu", g->reported_gear(r.at));
        for (const auto& [p, native] : g->opts_.rate_streams) add(p, native);
        return rep;
      };
    } else if (s.path == "rate/request" && !o.rate_streams.empty()) {  // a test's own extra keeps the table's reply
      cfg.handlers[{0, id}] = [g = glove](const SimRequest& r) -> std::optional<SimReply> {
        if (r.msg_type != tovi_core::link::msg::SET_REQ) return std::nullopt;
        const auto req = read_rate_request(r.bytes);
        if (!req) return SimReply{2, {}};  // invalid argument
        std::lock_guard lk(g->mu_);
        for (const auto& [p, native] : g->opts_.rate_streams) {
          if (p != req->first) continue;
          // Recorded before the refusal check, so rate_requests() also shows refused full-rate
          // requests, but not those for unknown streams.
          g->rate_requests_.push_back(*req);
          if (req->second == 0 && g->opts_.refuse_full_rate) return SimReply{3, {}};
          // A request for 0 means full rate and is answered with the stream's native rate; other
          // rates are echoed as granted, even above native.
          return SimReply{0, postcard_varint(req->second == 0 ? native : req->second)};
        }
        return SimReply{3, {}};  // no such stream
      };
    }
    ++id;
  }
  cfg.node_type_pages = {NodeTypeRespBody{0, 1, 0, {root}}};
  cfg.node_list_pages = {NodeListRespBody{0, 1, 0, {WireNodeInfo{0, 0, ""}}}};
  return glove;
}

void add_tactile_sensitivity_resource(SimConfig& cfg, double initial) {
  using tovi_client::message::WireNodeInfo;
  using tovi_client::message::WireNodeTypeInfo;
  constexpr std::uint8_t kGet = 1, kSet = 2, kType = 0x40;
  // Without node pages to extend, the config is left untouched.
  if (cfg.node_type_pages.empty() || cfg.node_list_pages.empty()) return;
  cfg.node_type_pages.back().node_types.push_back(
      WireNodeTypeInfo{kType, {{kSensitivityResource, "tactile_binary/sensitivity", kGet | kSet, 0x000A, 2, false}}});
  cfg.node_list_pages.back().nodes.push_back(WireNodeInfo{kSensitivityNode, kType, "algorithms"});
  std::vector<std::uint8_t> bytes(8);
  std::memcpy(bytes.data(), &initial, 8);  // f64, little-endian
  cfg.resources[{kSensitivityNode, kSensitivityResource}] = bytes;
}

void stream_imu_data(SimConfig& cfg, std::uint32_t rate_hz) {
  cfg.stream_rate_hz = rate_hz;
  // Both ids are ignored, so every stream gets the same kind of sample: the frame count as
  // sequence, cut to 32 bits, the device time and an identity orientation.
  cfg.stream_payload = [](std::uint16_t, std::uint16_t, std::uint64_t n, std::uint64_t device_us) {
    tovi_core::schemas::generated::imu_data::ImuData v{};
    v.header.seq = static_cast<std::uint32_t>(n);
    v.header.timestamp_us = device_us;
    v.orientation.w = 1.0;
    return tovi_core::codec::to_postcard(v);
  };
}

}  // namespace tovi_sim
