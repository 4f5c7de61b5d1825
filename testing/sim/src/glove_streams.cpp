/*
 * Produces the glove's IMU samples and hand side for the simulator, and holds the helpers for
 * stamping samples and for finding or adding root resources. Resource ids, clocks and the hand
 * model are resolved once, when the script is applied. The installed hook then stamps a sample
 * first and computes its motion for that instant, either as a constant turn or from the scripted
 * hand. Requests for other resources go on to the previous hook.
 */
#include "tovi_sim/glove_streams.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"

namespace tovi_sim {

std::vector<std::uint8_t> postcard_text_bytes(const std::string& s) { return tovi_core::codec::to_postcard(s); }

// Puts samples on an even grid, t0_ + (n - n0_) * period, so that sending jitter does not show in
// the stamps. With t0_ 1000, n0_ 0 and a period of 10000, sample 3 sent at 31400 is stamped 31000.
// Sent at 30500, before it is due, it becomes the new base and is stamped 30500.
std::uint64_t SampleClock::stamp(std::uint64_t n, std::uint64_t sent_us) {
  std::lock_guard lk(mu_);
  if (period_us_ <= 0) return sent_us;
  // The simulator lets a stream fall behind by a tenth of a second before it moves it on.
  const double stall_us = 100000 + period_us_;
  const double sent = static_cast<double>(sent_us);
  if (have_base_ && n >= n0_) {
    double due = static_cast<double>(t0_) + static_cast<double>(n - n0_) * period_us_;
    if (due <= sent && sent - due <= stall_us) {
      least_late_us_ = std::min(least_late_us_, sent - due);
      if (static_cast<double>(n - window_from_) * period_us_ >= 250000) {
        // If even the most punctual sample of the window was over a period late, the grid has
        // fallen behind and is shifted by that lateness. The minimum already includes this sample,
        // so due cannot pass the time it was sent.
        if (least_late_us_ > period_us_) {
          t0_ += static_cast<std::uint64_t>(least_late_us_);
          due += least_late_us_;
        }
        window_from_ = n;
        // No accepted lateness exceeds stall_us, so it is a neutral start for the next minimum.
        least_late_us_ = stall_us;
      }
      return static_cast<std::uint64_t>(due);
    }
  }
  // On time (earlier than the instants so far), the stream started again, or a long stall.
  have_base_ = true;
  n0_ = window_from_ = n;
  t0_ = sent_us;
  least_late_us_ = stall_us;
  return sent_us;
}

// The root is the node type with id 0; the first matching path in page order wins.
std::optional<std::uint16_t> root_resource_id(const SimConfig& cfg, const std::string& path) {
  for (const auto& page : cfg.node_type_pages) {
    for (const auto& type : page.node_types) {
      if (type.type_id != 0) continue;
      for (const auto& r : type.resources) {
        if (r.path == path) return r.resource_id;
      }
    }
  }
  return std::nullopt;
}

std::uint16_t add_root_resource(SimConfig& cfg, const std::string& path, std::uint8_t access, std::uint16_t schema) {
  // The new id is one above the highest in the first root type, and at least 0x10: if 0x23 is the
  // highest, it is 0x24. Without a root type nothing is added and 0x10 is returned.
  std::uint16_t next = 0x10;
  for (auto& page : cfg.node_type_pages) {
    for (auto& type : page.node_types) {
      if (type.type_id != 0) continue;
      for (const auto& r : type.resources) next = std::max<std::uint16_t>(next, r.resource_id + 1);
      type.resources.push_back({next, path, access, schema, (access & 4) ? std::uint8_t{1} : std::uint8_t{2}, false});
      return next;
    }
  }
  return next;
}

namespace {

Eigen::Matrix3d matrix9(const std::array<double, 9>& v) {
  Eigen::Matrix3d m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

std::array<double, 9> mul(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> c;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) c[3 * i + k] = a[3 * i] * b[k] + a[3 * i + 1] * b[3 + k] + a[3 * i + 2] * b[6 + k];
  return c;
}

// Transmitter <- IMU of part i (0 palm, 1.. the fingers) at script time t, row-major.
std::array<double, 9> imu_orientation(const GloveScript& g, const GloveKinematics& k, int part, double t) {
  // The palm mount does not change with time, so the central difference gives it zero rate and a
  // constant gravity vector.
  if (part == 0) return g.palm_mount;
  return mul(glove_bone_rotation_at(*g.imu_follows, k, part - 1, t), g.imu_bone_mounts[part - 1]);
}

// The sample of an IMU on the scripted hand: its body rate by a central difference of its
// orientation, and gravity in its frame.
void follow_hand(const GloveScript& g, const GloveKinematics& k, int part, double t,
                 tovi_core::schemas::generated::imu_data::ImuData& s) {
  constexpr double h = 1e-4;
  const Eigen::Matrix3d r = matrix9(imu_orientation(g, k, part, t));
  // The earlier orientation transposed times the later one is the turn over 2h seen in the IMU's
  // own frame. A turn of 0.0002 rad over 0.0002 s gives 1 rad/s.
  const Eigen::Matrix3d d =
      matrix9(imu_orientation(g, k, part, t - h)).transpose() * matrix9(imu_orientation(g, k, part, t + h));
  const Eigen::AngleAxisd aa(d);
  const Eigen::Vector3d w = aa.axis() * aa.angle() / (2 * h);
  const Eigen::Vector3d a = r.transpose() * Eigen::Vector3d(g.gravity[0], g.gravity[1], g.gravity[2]);
  s.angular_velocity = {w.x(), w.y(), w.z()};
  s.linear_acceleration = {a.x(), a.y(), a.z()};
  // Applied again here because the assignment above replaces the NaN set by the caller.
  if (g.imu_nan_from && s.header.seq >= g.imu_nan_from) s.angular_velocity.x = std::nan("");
}

}  // namespace

void apply_glove_script(SimConfig& cfg, const GloveScript& script) {
  using tovi_core::schemas::generated::imu_data::ImuData;
  if (auto id = root_resource_id(cfg, "hand_side")) {
    cfg.resources[{0, *id}] = script.hand_side_bytes ? *script.hand_side_bytes : postcard_text_bytes(script.hand_side);
  }
  std::map<std::uint16_t, int> imu_ids;
  std::map<std::uint16_t, std::shared_ptr<SampleClock>> clocks;
  for (int i = 0; i < static_cast<int>(kGloveImuParts.size()); ++i) {
    if (auto id = root_resource_id(cfg, std::string("imu_raw/") + kGloveImuParts[i])) {
      imu_ids[*id] = i;
      cfg.stream_rates[{0, *id}] = script.imu_rate_hz;
      // Each IMU stream has its own sample count and so its own clock. Copies of the hook share
      // the clock's state through the pointer.
      clocks[*id] = std::make_shared<SampleClock>(script.imu_rate_hz);
    }
  }
  auto previous = cfg.stream_payload;
  // The hand model is resolved here, once, and not at every sample.
  const GloveKinematics* k = script.imu_follows && !script.imu_follows->urdf.empty() ? &glove_kinematics(script.imu_follows->urdf) : nullptr;
  cfg.stream_payload = [imu_ids, clocks, script, previous, k](std::uint16_t node, std::uint16_t resource,
                                                              std::uint64_t n, std::uint64_t sent_us) -> std::vector<std::uint8_t> {
    auto it = imu_ids.find(resource);
    if (node != 0 || it == imu_ids.end()) return previous ? previous(node, resource, n, sent_us) : std::vector<std::uint8_t>{};
    const std::uint64_t device_us = clocks.at(resource)->stamp(n, sent_us);
    ImuData s;
    s.header.seq = static_cast<std::uint32_t>(n);
    s.header.timestamp_us = device_us;
    s.header.frame_id = kGloveImuParts[it->second];
    // The turn rate differs per part: 0.5 rad/s in the script gives 0.5, 1.0, 1.5 and so on.
    const double rate = script.imu_turn_rad_s * (it->second + 1);
    s.angular_velocity = {0, 0, rate};
    if (script.imu_nan_from && n >= script.imu_nan_from) s.angular_velocity.x = std::nan("");
    s.linear_acceleration = {script.gravity[0], script.gravity[1], script.gravity[2]};
    // Replaces both vectors set above. The pose is taken at the stamped time, not the sending
    // time, so the motion agrees with the header.
    if (k) follow_hand(script, *k, it->second, static_cast<double>(device_us) * 1e-6, s);
    return tovi_core::codec::to_postcard(s);
  };
}

}  // namespace tovi_sim
