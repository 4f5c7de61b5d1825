#pragma once
// A simulated second-generation hand on 127.0.0.1: device type 2, a root node with the whole-hand
// resources, 20 joint nodes "thumb/S1" .. "pinky/S4" (bus node ids 5f+1..5f+4) and five
// fingertip nodes "<finger>/tactile" (node ids 5, 10, .., 25).
//
//   tovi_sim::Hand2Sim hand;                              // started, serial "H2SIM…"
//   hand.knobs([](auto& k) { k.offline_joints = {7}; });  // joint 7 answers status 21, reads NaN/255
//   connect(hand.address());
//   hand.modes();                                         // the 20 modes the device holds now
//   hand.emit_realtime({{0, 0x0A01}});                    // one "realtime_stream" frame
//   hand.joint_commands();                                // "joint_command" frames, decoded
//
// State lives behind "control_mode", "mit_params", "motion_profile" and "effort_limit"; a SET of
// the first two or of "motion_profile" answers a batch reply built from that state. Every value
// the simulator reads or writes is encoded and decoded here, byte by byte, never with the
// library's codec. Knobs can be changed at any time; requests and replies are the SimDevice's.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

struct Hand2Joint {
  float position = 0, velocity = 0, effort = 0;
};
struct Hand2CommandFrame {
  std::uint32_t seq = 0;
  std::array<Hand2Joint, 20> joints{};
};
struct Hand2Motion {
  float speed = 0, accel = 0, decel = 0, lpf_hz = 0;
};

struct Hand2SimOptions {
  std::string serial = "H2SIM00000000001";
  bool mit_params = true;         // false: firmware without "mit_params"
  bool effort_limit = true;       // false: firmware without "effort_limit"
  bool position_contract = true;  // false: no "<joint>/position_command_contract" resources
  bool tactile_online = true;     // false: no "tactile_online" (presence from "node_online")
};

struct Hand2SimKnobs {
  std::set<std::size_t> offline_joints;      // joint index: status 21, reads NaN/255, batch status Offline
  std::set<std::size_t> offline_fingertips;  // finger 0..4: its resources and info exchange answer status 21
  std::map<std::size_t, std::uint8_t> batch_status;  // joint -> batch status (1 Offline, 2 Error), value not taken
  std::map<std::size_t, std::uint8_t> read_back;     // joint -> the mode it reads back instead of its own
  std::optional<std::vector<std::uint8_t>> batch_reply;  // sent as is instead of the built batch reply
  std::map<std::string, std::chrono::milliseconds> delay;  // resource path -> delay before its reply
  std::map<std::string, std::uint16_t> status;             // resource path -> status code of its replies
  std::map<std::string, std::vector<std::uint8_t>> values;  // resource path -> GET answer, as is
  std::uint8_t handedness = 2;
  std::array<std::uint8_t, 20> position_contract{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::array<std::uint16_t, 20> error_codes{};
  std::size_t tactile_pending_reads = 0;  // "tactile_state" reads 255 this often after each status query
  std::uint8_t tactile_state = 1, tactile_type = 0;
  std::size_t info_chunk = 100;                     // bytes per "fingertip/info_chunk" reply
  std::array<std::vector<std::uint8_t>, 5> fingertip_info;  // encoded FingertipSensorInfo per finger
  std::map<std::uint16_t, std::uint16_t> info_echo_offset;  // asked offset -> the offset its chunk reply names
  std::vector<std::uint8_t> bus_diagnostics{0};     // "rs485/bus_diagnostics"
  std::vector<std::uint8_t> joint_rs485{1, 2, 3};   // "<joint>/rs485_diagnostics"
  struct Code {
    std::uint8_t component = 0;
    std::uint16_t code = 0;
    bool active = true;
  };
  std::vector<Code> diag_snapshot;  // "diag_snapshot" entries
};

// A postcard FingertipSensorInfo (header seq 0, timestamp 0, frame id "") of these fields.
std::vector<std::uint8_t> fingertip_sensor_info_bytes(std::uint32_t digest, const std::string& model,
                                                      std::uint16_t device_type, float rate_hz, const std::string& format);

class Hand2Sim {
 public:
  explicit Hand2Sim(Hand2SimOptions o = {}, const std::function<void(SimConfig&)>& edit = {});
  ~Hand2Sim();
  Hand2Sim(const Hand2Sim&) = delete;
  Hand2Sim& operator=(const Hand2Sim&) = delete;

  std::string address() const { return dev_->udp_address(); }
  const std::string& serial() const noexcept { return serial_; }
  SimDevice& device() noexcept { return *dev_; }
  std::size_t requests(std::uint8_t type, const std::string& path) const { return dev_->count_requests(type, path); }

  void knobs(const std::function<void(Hand2SimKnobs&)>& edit);
  std::array<std::uint8_t, 20> modes() const;
  void set_modes(const std::array<std::uint8_t, 20>& m);
  std::array<std::pair<float, float>, 20> mit() const;
  std::array<Hand2Motion, 20> motion_profile() const;
  void set_motion_profile(const std::array<Hand2Motion, 20>& p);
  std::array<float, 20> effort_limit() const;
  // The values of each "mit_params" SET in arrival order.
  std::vector<std::vector<std::pair<float, float>>> mit_sets() const;

  // Whether a host holds a stream on the resource at `path` (waits up to `limit`).
  bool wait_streamed(const std::string& path, std::chrono::milliseconds limit) const;
  // One "realtime_stream" frame of 20 joints; `codes` sets error_code_current by joint index.
  void emit_realtime(const std::map<std::size_t, std::uint16_t>& codes, std::uint32_t seq = 0);
  void emit_realtime_raw(const std::vector<std::uint8_t>& payload);
  // "fingertip/<finger>/data" samples carrying `image` cut at the given offsets, with header
  // sequence numbers from `seq`. Returns the number of samples sent.
  std::size_t emit_fingertip_image(std::size_t finger, const std::vector<std::uint8_t>& image,
                                   const std::vector<std::size_t>& cuts, std::uint32_t seq = 0);
  // The "joint_command" frames received so far; frames that do not decode are left out.
  std::vector<Hand2CommandFrame> joint_commands() const;

 private:
  struct State;
  std::optional<SimReply> serve(const SimRequest& r);
  void emit(const std::string& path, const std::vector<std::uint8_t>& payload);

  std::string serial_;
  std::shared_ptr<State> st_;
  std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> ids_;  // full path -> (node, resource)
  std::unique_ptr<SimDevice> dev_;
};

// `tovi-sim --hand2 [--serial SN] [--no-mit-params] [--code JOINT:HEXCODE]...`: serves a Hand2Sim
// until stopped, with a "realtime_stream" frame every 20 ms while a host subscribes, each joint
// given by --code reporting that error code.
int hand2_sim_main(int argc, char** argv);

}  // namespace tovi_sim
