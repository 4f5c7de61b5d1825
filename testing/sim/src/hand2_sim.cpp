/*
 * Simulates a hand of twenty joints and five fingertips on top of SimDevice. The constructor turns
 * its resource tables into node pages and request handlers, and the handlers lead to serve, which
 * works out a reply from the settings in State. Tests steer those settings through knobs and read
 * back what a host wrote through the accessors, with one mutex guarding both sides against the
 * simulator's thread. Streams go the other way: the emit functions encode a payload and push it to
 * whichever streams the host has opened on that path. Enc and Dec write and read the wire form by
 * hand, and hand2_sim_main wraps the whole in a small command-line program.
 */
#include "tovi_sim/hand2_sim.hpp"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "tovi_core/link/messages.hpp"

namespace tovi_sim {

namespace {

namespace msg = tovi_core::link::msg;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kGet = 0x01, kSet = 0x02, kSub = 0x04, kPub = 0x08, kAction = 0x10;
constexpr std::uint16_t kNodeOffline = 21;
// The order is the finger index used throughout: joint j belongs to finger j / 4, so joint 6 is
// index/S3.
constexpr const char* kFingers[5] = {"thumb", "index", "middle", "ring", "pinky"};
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string joint_label(std::size_t j) { return std::string(kFingers[j / 4]) + "/S" + std::to_string(j % 4 + 1); }
// Each finger takes five node ids in a row, four joints and then its fingertip, so j / 4 skips the
// fingertips already passed. Joint 3 is node 4, joint 4 is node 6 and joint 19 is node 24;
// fingertip f sits in the gap at 5f + 5.
std::uint16_t joint_nid(std::size_t j) { return static_cast<std::uint16_t>(j + j / 4 + 1); }

// The postcard wire form, written byte by byte.
struct Enc {
  Bytes out;
  Enc& u8(std::uint8_t v) {
    out.push_back(v);
    return *this;
  }
  // Seven bits a byte, lowest group first, with the top bit set while more follow: 300 goes out as
  // 0xAC 0x02. The cast drops the bits above the eighth, which the shift then brings down for the
  // next byte.
  Enc& var(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Copies the float's bytes in the host's own order, which is the little-endian order of the wire
  // on a little-endian host.
  Enc& f32(float f) {
    std::uint8_t raw[4];
    std::memcpy(raw, &f, 4);
    out.insert(out.end(), raw, raw + 4);
    return *this;
  }
  Enc& str(const std::string& s) {
    var(s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Enc& raw(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Enc& list(const Bytes& b) {
    var(b.size());
    return raw(b);
  }
  Enc& header(std::uint32_t seq, std::uint64_t ts = 0) { return var(seq).var(ts).str(""); }
};

// A bounded reader of the same form; any shortfall clears ok.
struct Dec {
  // A view, not a copy: the bytes must outlive the reader.
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool ok = true;
  // Past the end this yields 0 and clears ok, and nothing sets ok again. Callers can therefore run
  // a whole loop of reads and test done() once afterwards.
  std::uint8_t u8() {
    if (pos >= in.size()) {
      ok = false;
      return 0;
    }
    return in[pos++];
  }
  // Ten groups of seven bits are enough for 64 bits. A tenth byte that still announces another one
  // counts as malformed and clears ok.
  std::uint64_t var() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      const std::uint8_t b = u8();
      if (!ok) return 0;
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  float f32() {
    // The first test keeps the unsigned subtraction from wrapping.
    if (pos > in.size() || in.size() - pos < 4) {
      ok = false;
      return 0;
    }
    float f;
    std::memcpy(&f, in.data() + pos, 4);
    pos += 4;
    return f;
  }
  // Bytes left over fail as well, so a payload must match the expected form exactly.
  bool done() const { return ok && pos == in.size(); }
};

// One row of the resource tables: the path below its node, the access bits and the schema id.
struct Res {
  std::string path;
  std::uint8_t access;
  std::uint16_t schema;
};

}  // namespace

// Builds the record that a host fetches piece by piece through fingertip/info_req and
// fingertip/info_chunk.
std::vector<std::uint8_t> fingertip_sensor_info_bytes(std::uint32_t digest, const std::string& model,
                                                      std::uint16_t device_type, float rate_hz, const std::string& format) {
  return Enc{}.header(0).var(digest).str(model).var(device_type).f32(rate_hz).str(format).out;
}

struct Hand2Sim::State {
  // Held by serve and by the accessors while they touch the fields below.
  std::mutex mu;
  Hand2SimOptions opts;
  Hand2SimKnobs k;
  std::array<std::uint8_t, 20> modes{};
  std::array<std::pair<float, float>, 20> mit{};
  std::array<Hand2Motion, 20> motion{};
  std::array<float, 20> effort{};
  // Each mit_params write that decoded, whole and in order of arrival, including values for joints
  // that were offline and did not take them.
  std::vector<std::vector<std::pair<float, float>>> mit_sets;
  // For each fingertip, how many more reads of tactile_state will answer 255.
  std::array<std::size_t, 5> pending{};
  // Finger and offset chosen by the last accepted info_req; info_chunk has no arguments of its own
  // and answers for these.
  std::uint8_t info_finger = 0;
  std::uint16_t info_offset = 0;
  std::uint16_t joint_command_stream = 0xFFFF;

  bool joint_offline(std::size_t j) const { return k.offline_joints.count(j) != 0; }

  // Builds the reply to a write that covers the twenty joints and calls take(j) for the joints
  // that accept it, so a refused joint keeps its old value. The form is 20, the number accepted,
  // then a list of node id, status and 0 for each joint; with two joints offline it starts 20, 18,
  // 20. A batch_reply knob is returned as it stands, and then take is not called and nothing is
  // stored.
  Bytes batch(const std::function<void(std::size_t)>& take) {
    if (k.batch_reply) return *k.batch_reply;
    Enc e;
    // Kept apart from e because the accepted count goes out ahead of the entries and is known only
    // after the loop.
    Bytes entries;
    std::uint8_t ok = 0;
    for (std::size_t j = 0; j < 20; ++j) {
      std::uint8_t s = joint_offline(j) ? 1 : 0;
      // The knob beats the offline state both ways: it can refuse a joint that is online, or let
      // an offline one accept with status 0.
      if (auto it = k.batch_status.find(j); it != k.batch_status.end()) s = it->second;
      if (s == 0) {
        ++ok;
        take(j);
      }
      Enc en;
      en.var(joint_nid(j)).var(s).var(0);
      entries.insert(entries.end(), en.out.begin(), en.out.end());
    }
    return e.u8(20).u8(ok).var(20).raw(entries).out;
  }

  // Fixed counters for each finger, followed by its five nodes: four joints as kind 1 and the
  // fingertip as kind 2. Only the node blocks depend on the knobs, through the offline sets.
  Bytes comm_diag() const {
    Enc e;
    for (std::size_t f = 0; f < 5; ++f) {
      for (int i = 0; i < 7; ++i) e.var(100);
      e.var(10).var(10).var(1).var(1).var(0);
      for (int t = 0; t < 5; ++t) e.var(10).var(0).var(1).u8(0);
      for (std::size_t n = 0; n < 5; ++n) {
        const bool online = n < 4 ? !joint_offline(f * 4 + n) : k.offline_fingertips.count(f) == 0;
        e.u8(n < 4 ? 1 : 2).u8(online ? 1 : 0).var(online ? 1 : 5000).var(100).var(online ? 100 : 0).var(online ? 0 : 100);
        e.u8(online ? 100 : 0).var(50);
      }
    }
    return e.out;
  }

  // Bit n - 1 stands for node n. Joint 4 is node 6 and sets bit 5, the thumb's fingertip is node 5
  // and sets bit 4, and a hand with nothing offline gives 0x1FFFFFF.
  std::uint32_t node_online() const {
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 20; ++j) {
      if (!joint_offline(j)) bits |= 1u << (joint_nid(j) - 1);
    }
    for (std::size_t f = 0; f < 5; ++f) {
      if (!k.offline_fingertips.count(f)) bits |= 1u << (5 * f + 4);
    }
    return bits;
  }
};

// Sets the starting values, lays out the nodes and their resources, then lets edit change the
// finished configuration before the device is made and started. Paths are entered in ids_ before
// edit runs, so a resource that edit adds is not known to emit or wait_streamed.
Hand2Sim::Hand2Sim(Hand2SimOptions o, const std::function<void(SimConfig&)>& edit)
    : serial_(o.serial), st_(std::make_shared<State>()) {
  using tovi_client::message::NodeListRespBody;
  using tovi_client::message::NodeTypeRespBody;
  using tovi_client::message::WireNodeInfo;
  using tovi_client::message::WireNodeTypeInfo;
  st_->opts = o;
  st_->modes.fill(1);
  st_->mit.fill({2.0F, 0.1F});
  st_->motion.fill(Hand2Motion{10.0F, 100.0F, 100.0F, 0.0F});
  st_->effort.fill(1.5F);
  for (std::size_t f = 0; f < 5; ++f) {
    // The digest 0x1000 + f is the number emit_fingertip_image puts into the chunks of the same
    // finger; change the two together.
    st_->k.fingertip_info[f] = fingertip_sensor_info_bytes(0x1000 + static_cast<std::uint32_t>(f), "tip", 7, 100.0F, "jpeg");
  }

  // Resource ids follow list order from 0x10, so control_mode is 0x10 and joint_command 0x1B.
  // Optional entries are appended after these to leave the ids of the fixed ones alone; the ids
  // behind an optional entry do shift with the options.
  std::vector<Res> root{{"control_mode", kGet | kSet, 0x0145},
                        {"motion_profile", kGet | kSet, 0x015c},
                        {"handedness", kGet, 0x0001},
                        {"node_online", kGet, 0x0003},
                        {"comm_diag/hand", kGet, 0x011a},
                        {"rs485/bus_diagnostics", kGet, 0x0011},
                        {"diag_snapshot", kGet, 0x0233},
                        {"upgrade_count", kGet, 0x0153},
                        {"fingertip/info_req", kSet, 0x0150},
                        {"fingertip/info_chunk", kGet, 0x0151},
                        {"realtime_stream", kSub, 0x0123},
                        {"joint_command", kPub, 0x013b},
                        {"rate/capabilities", kGet, 0x0223}};
  if (o.mit_params) root.push_back({"mit_params", kGet | kSet, 0x0118});
  if (o.effort_limit) root.push_back({"effort_limit", kGet | kSet, 0x0144});
  if (o.tactile_online) root.push_back({"tactile_online", kGet, 0x0001});
  for (const char* c : {"set_origin", "clear_fault", "clear_origin", "emergency_stop", "motor_enable", "motor_disable"}) {
    root.push_back({c, kSet, 0x0011});
  }
  for (const char* f : kFingers) root.push_back({std::string("fingertip/") + f + "/data", kSub, 0x014f});
  std::vector<Res> joint{{"motor_enable", kSet, 0x0011},          {"motor_disable", kSet, 0x0011},
                         {"clear_fault", kSet, 0x0011},           {"od/aux/set_origin_ctrl", kSet, 0x0011},
                         {"od/action_set_constant", kSet, 0x0011}, {"od/action_set_position_table", kSet, 0x0011},
                         {"error_code", kGet, 0x0002},            {"rs485_diagnostics", kGet, 0x0011},
                         {"error_log", kGet, 0x0147}};
  if (o.position_contract) joint.push_back({"position_command_contract", kGet, 0x0001});
  const std::vector<Res> tip{{"tactile_calibrate", kAction, 0x000b},
                             {"tactile_query_status", kAction, 0x000b},
                             {"tactile_state", kGet, 0x0001},
                             {"tactile_type", kGet, 0x0001}};

  SimConfig cfg;
  cfg.serial = o.serial;
  cfg.device_type = 2;
  cfg.stream_rate_hz = 0;
  std::vector<WireNodeTypeInfo> types;
  std::vector<WireNodeInfo> nodes{{0, 0, ""}};
  // Numbers the resources of one node type and gives streamed or published ones priority 1, others
  // 2.
  const auto add_type = [&](std::uint8_t type, const std::vector<Res>& list) {
    WireNodeTypeInfo t{type, {}};
    std::uint16_t id = 0x10;
    for (const auto& r : list) {
      const std::uint8_t prio = (r.access & (kSub | kPub)) ? 1 : 2;
      t.resources.push_back({id++, r.path, r.access, r.schema, prio, false});
    }
    types.push_back(std::move(t));
  };
  // Types must be added in the order of their numbers, since the handler loop below uses a node's
  // type_id as an index into types.
  add_type(0, root);
  add_type(1, joint);
  add_type(2, tip);
  // Joints are listed before fingertips, so the node list does not run in order of node id.
  for (std::size_t j = 0; j < 20; ++j) nodes.push_back({joint_nid(j), 1, joint_label(j)});
  for (std::size_t f = 0; f < 5; ++f) nodes.push_back({static_cast<std::uint16_t>(5 * f + 5), 2, std::string(kFingers[f]) + "/tactile"});
  for (const auto& n : nodes) {
    for (const auto& r : types[n.type_id].resources) {
      const std::string full = n.path.empty() ? r.path : n.path + "/" + r.path;
      // The full path is the key for streams; the pair of node and resource id is what the device
      // works with.
      ids_[full] = {n.node_id, r.resource_id};
      // The handler holds a bare this, so the object must stay where it is for as long as the
      // device runs.
      cfg.handlers[{n.node_id, r.resource_id}] = [this](const SimRequest& req) { return serve(req); };
    }
  }
  // One node type to a page, each page carrying the page count and its own index.
  for (std::size_t t = 0; t < types.size(); ++t) {
    cfg.node_type_pages.push_back(NodeTypeRespBody{0, static_cast<std::uint8_t>(types.size()), static_cast<std::uint8_t>(t), {types[t]}});
  }
  // Rounded up so that a last, partly filled page is counted: 26 nodes at ten a page would take
  // (26 + 9) / 10 = 3 pages.
  const std::size_t pages = (nodes.size() + tovi_client::message::kMaxNodesPerPage - 1) / tovi_client::message::kMaxNodesPerPage;
  for (std::size_t p = 0; p < pages; ++p) {
    NodeListRespBody page{0, static_cast<std::uint8_t>(pages), static_cast<std::uint8_t>(p), {}};
    for (std::size_t i = p * tovi_client::message::kMaxNodesPerPage;
         i < nodes.size() && i < (p + 1) * tovi_client::message::kMaxNodesPerPage; ++i) {
      page.nodes.push_back(nodes[i]);
    }
    cfg.node_list_pages.push_back(std::move(page));
  }
  if (edit) edit(cfg);
  // Taken again because edit may have changed the serial.
  serial_ = cfg.serial;
  dev_ = std::make_unique<SimDevice>(cfg);
  dev_->start();
}

// The device is stopped before the members go, because its handlers call into this object.
Hand2Sim::~Hand2Sim() { dev_->stop(); }

// The edit runs under the lock, so a group of changes appears to serve as one step. It must not
// call this object's accessors, since the mutex is not recursive.
void Hand2Sim::knobs(const std::function<void(Hand2SimKnobs&)>& edit) {
  std::lock_guard lk(st_->mu);
  edit(st_->k);
}

std::array<std::uint8_t, 20> Hand2Sim::modes() const {
  std::lock_guard lk(st_->mu);
  return st_->modes;
}
void Hand2Sim::set_modes(const std::array<std::uint8_t, 20>& m) {
  std::lock_guard lk(st_->mu);
  st_->modes = m;
}
std::array<std::pair<float, float>, 20> Hand2Sim::mit() const {
  std::lock_guard lk(st_->mu);
  return st_->mit;
}
std::array<Hand2Motion, 20> Hand2Sim::motion_profile() const {
  std::lock_guard lk(st_->mu);
  return st_->motion;
}
void Hand2Sim::set_motion_profile(const std::array<Hand2Motion, 20>& p) {
  std::lock_guard lk(st_->mu);
  st_->motion = p;
}
std::array<float, 20> Hand2Sim::effort_limit() const {
  std::lock_guard lk(st_->mu);
  return st_->effort;
}
std::vector<std::vector<std::pair<float, float>>> Hand2Sim::mit_sets() const {
  std::lock_guard lk(st_->mu);
  return st_->mit_sets;
}

// Runs on the simulator's thread with its lock held.
std::optional<SimReply> Hand2Sim::serve(const SimRequest& r) {
  State& s = *st_;
  std::chrono::milliseconds delay{0};
  SimReply rep;
  {
    std::lock_guard lk(s.mu);
    const std::string& p = r.path;
    const bool set = r.msg_type == msg::SET_REQ;
    // Looked up under the lock but slept after it is released, so tests can still turn knobs and
    // read state during the delay. The simulator's own thread does wait.
    if (auto d = s.k.delay.find(p); d != s.k.delay.end()) delay = d->second;
    // Joint and fingertip nodes: "<finger>/S<n>/..." and "<finger>/tactile/...".
    std::optional<std::size_t> joint, finger;
    for (std::size_t j = 0; j < 20 && !joint; ++j) {
      if (p.rfind(joint_label(j) + "/", 0) == 0) joint = j;
    }
    for (std::size_t f = 0; f < 5 && !finger; ++f) {
      if (p.rfind(std::string(kFingers[f]) + "/tactile/", 0) == 0) finger = f;
    }
    // Drops the first two segments of a node's path: index/S2/od/action_set_constant becomes
    // od/action_set_constant. Hand-level paths such as fingertip/thumb/data match no node prefix
    // and stay whole.
    const std::string name = joint || finger ? p.substr(p.find('/', p.find('/') + 1) + 1) : p;
    // The order sets the precedence: a forced status comes first, then an offline node, then a
    // forced value, then the built-in answers. Forced values serve anything but a set, so a write
    // to the same path still reaches the code below. These knobs are keyed by the full path, not
    // by the shortened name.
    if (auto st = s.k.status.find(p); st != s.k.status.end()) {
      rep.status = st->second;
    } else if ((joint && s.joint_offline(*joint)) || (finger && s.k.offline_fingertips.count(*finger))) {
      rep.status = kNodeOffline;
    } else if (auto v = s.k.values.find(p); v != s.k.values.end() && !set) {
      rep.value = v->second;
    } else if (joint) {
      // Commands such as motor_enable match none of these names and leave the reply as it started.
      if (name == "error_code") rep.value = Enc{}.var(s.k.error_codes[*joint]).out;
      else if (name == "position_command_contract") rep.value = {s.k.position_contract[*joint]};
      else if (name == "rs485_diagnostics") rep.value = s.k.joint_rs485;
      else if (name == "error_log") {
        const std::uint16_t c = s.k.error_codes[*joint];
        // A joint with an error code has a log of one entry; otherwise Bytes{0} is a single zero
        // byte, the count of an empty list.
        rep.value = c ? Enc{}.var(1).var(c).u8(0).var(1000).var(2000).out : Bytes{0};
      }
    } else if (finger) {
      // A query arms the countdown that reads of tactile_state use up. With tactile_pending_reads
      // at 2, the next two reads give 255 and the third gives the tactile_state knob.
      if (name == "tactile_query_status") s.pending[*finger] = s.k.tactile_pending_reads;
      else if (name == "tactile_state") {
        if (s.pending[*finger] > 0) {
          --s.pending[*finger];
          rep.value = {255};
        } else {
          rep.value = {s.k.tactile_state};
        }
      } else if (name == "tactile_type") rep.value = {s.k.tactile_type};
    } else if (p == "control_mode") {
      if (set) {
        Dec d{r.bytes};
        Bytes m(static_cast<std::size_t>(d.var()));
        for (auto& b : m) b = d.u8();
        if (!d.done() || m.size() != 20) {
          rep.status = static_cast<std::uint16_t>(tovi_core::link::StatusCode::DeserializeFailed);
        } else {
          // Stores only the joints that batch accepts, and the reply tells the host which those
          // were.
          rep.value = s.batch([&](std::size_t j) { s.modes[j] = m[j]; });
        }
      } else {
        Enc e;
        e.var(20);
        for (std::size_t j = 0; j < 20; ++j) {
          const auto rb = s.k.read_back.find(j);
          // The read_back knob changes what a host reads without touching the mode kept in State,
          // so modes() still shows what was written.
          e.u8(s.joint_offline(j) ? 255 : rb != s.k.read_back.end() ? rb->second : s.modes[j]);
        }
        rep.value = e.out;
      }
    } else if (p == "mit_params") {
      if (set) {
        Dec d{r.bytes};
        // The count comes off the wire and is capped before it sizes the vector. A longer list
        // sent in full leaves bytes unread and fails done().
        std::vector<std::pair<float, float>> v(static_cast<std::size_t>(std::min<std::uint64_t>(d.var(), 64)));
        for (auto& [kp, kd] : v) {
          kp = d.f32();
          kd = d.f32();
        }
        if (!d.done()) {
          rep.status = static_cast<std::uint16_t>(tovi_core::link::StatusCode::DeserializeFailed);
        } else {
          // Unlike control_mode, a list of another length than 20 is taken: joints beyond its end
          // keep their values and surplus pairs are only recorded. Offline joints are skipped
          // without the reply saying so.
          s.mit_sets.push_back(v);
          for (std::size_t j = 0; j < 20 && j < v.size(); ++j) {
            if (!s.joint_offline(j)) s.mit[j] = v[j];
          }
        }
      } else {
        Enc e;
        e.var(20);
        for (std::size_t j = 0; j < 20; ++j) {
          // An offline joint reads as NaN in both values.
          if (s.joint_offline(j)) e.f32(kNaN).f32(kNaN);
          else e.f32(s.mit[j].first).f32(s.mit[j].second);
        }
        rep.value = e.out;
      }
    } else if (p == "motion_profile") {
      if (set) {
        Dec d{r.bytes};
        std::vector<Hand2Motion> v(static_cast<std::size_t>(std::min<std::uint64_t>(d.var(), 64)));
        // A braced list is evaluated from left to right, which keeps the four reads in wire order;
        // arguments in parentheses would not promise that.
        for (auto& m : v) m = Hand2Motion{d.f32(), d.f32(), d.f32(), d.f32()};
        if (!d.done() || v.size() != 20) {
          rep.status = static_cast<std::uint16_t>(tovi_core::link::StatusCode::DeserializeFailed);
        } else {
          rep.value = s.batch([&](std::size_t j) { s.motion[j] = v[j]; });
        }
      } else {
        Enc e;
        e.var(20);
        for (std::size_t j = 0; j < 20; ++j) {
          const auto& m = s.motion[j];
          // For an offline joint only the speed turns to NaN; the other three stay as stored.
          e.f32(s.joint_offline(j) ? kNaN : m.speed).f32(m.accel).f32(m.decel).f32(m.lpf_hz);
        }
        rep.value = e.out;
      }
    } else if (p == "effort_limit") {
      if (set) {
        Dec d{r.bytes};
        std::vector<float> v(static_cast<std::size_t>(std::min<std::uint64_t>(d.var(), 64)));
        for (auto& f : v) f = d.f32();
        if (!d.done()) rep.status = static_cast<std::uint16_t>(tovi_core::link::StatusCode::DeserializeFailed);
        // After a failed decode done() stays false, so the loop does not start and no limit
        // changes.
        for (std::size_t j = 0; d.done() && j < 20 && j < v.size(); ++j) {
          if (!s.joint_offline(j)) s.effort[j] = v[j];
        }
      } else {
        Enc e;
        e.var(20);
        for (std::size_t j = 0; j < 20; ++j) e.f32(s.joint_offline(j) ? kNaN : s.effort[j]);
        rep.value = e.out;
      }
    } else if (p == "handedness") {
      rep.value = {s.k.handedness};
    } else if (p == "tactile_online") {
      std::uint8_t bits = 0;
      // One bit for each fingertip that is online, thumb lowest: with only the pinky offline the
      // byte is 0x0F.
      for (std::size_t f = 0; f < 5; ++f) bits |= s.k.offline_fingertips.count(f) ? 0 : static_cast<std::uint8_t>(1u << f);
      rep.value = {bits};
    } else if (p == "node_online") {
      rep.value = Enc{}.var(s.node_online()).out;
    } else if (p == "comm_diag/hand") {
      rep.value = s.comm_diag();
    } else if (p == "rs485/bus_diagnostics") {
      rep.value = s.k.bus_diagnostics;
    } else if (p == "diag_snapshot") {
      Enc e;
      e.var(3600).var(s.k.diag_snapshot.size());
      for (const auto& c : s.k.diag_snapshot) {
        // Component, code and the active flag come from the knob; the remaining numbers are fixed.
        e.u8(c.component).var(c.code).u8(c.active ? 1 : 0).var(100).var(1).var(5).var(1000).var(3).var(20).var(0);
      }
      rep.value = e.out;
    } else if (p == "upgrade_count") {
      rep.value = Enc{}.var(2).var(0).var(1).u8(0).u8(1).var(1).var(0).out;
    } else if (p == "fingertip/info_req") {
      Dec d{r.bytes};
      const std::uint8_t f = d.u8();
      const auto off = static_cast<std::uint16_t>(d.var());
      // A refused request leaves the earlier finger and offset in place, so a later info_chunk
      // still answers for those.
      if (!d.done() || f >= 5) {
        rep.status = static_cast<std::uint16_t>(tovi_core::link::StatusCode::InvalidArgument);
      } else if (s.k.offline_fingertips.count(f)) {
        rep.status = kNodeOffline;
      } else {
        s.info_finger = f;
        s.info_offset = off;
      }
    } else if (p == "fingertip/info_chunk") {
      const Bytes& info = s.k.fingertip_info[s.info_finger];
      // An offset past the end is pulled back to it and gives an empty chunk. For a 30-byte
      // record, an info_chunk of 16 and an offset of 16, the chunk holds the last 14 bytes. The
      // full size goes along in each reply.
      const std::size_t from = std::min<std::size_t>(s.info_offset, info.size());
      const std::size_t n = std::min(s.k.info_chunk, info.size() - from);
      rep.value = Enc{}
                      .u8(s.info_finger)
                      .var(s.k.info_echo_offset.count(s.info_offset) ? s.k.info_echo_offset.at(s.info_offset)
                                                                     : s.info_offset)
                      .var(info.size())
                      .list(Bytes(info.begin() + static_cast<std::ptrdiff_t>(from),
                                  info.begin() + static_cast<std::ptrdiff_t>(from + n)))
                      .out;
    } else if (p == "rate/capabilities") {
      rep.value = {0};
    }
    // A successful read carries at least one byte, so a knob set to empty bytes is read as a
    // single zero.
    if (r.msg_type == msg::GET_REQ && rep.status == 0 && rep.value.empty()) rep.value = {0};
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return rep;
}

// Polls until the host has opened a stream on the path. An unknown path fails at once, and a limit
// of zero still looks once, since the deadline is tested after the streams.
bool Hand2Sim::wait_streamed(const std::string& path, std::chrono::milliseconds limit) const {
  const auto it = ids_.find(path);
  if (it == ids_.end()) return false;
  const auto end = Clock::now() + limit;
  for (;;) {
    if (!dev_->streams_of(it->second.first, it->second.second).empty()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Sends to each stream open on the path. With no stream open, or an unknown path, the payload is
// dropped without a sign to the caller.
void Hand2Sim::emit(const std::string& path, const std::vector<std::uint8_t>& payload) {
  const auto it = ids_.find(path);
  if (it == ids_.end()) return;
  for (const auto id : dev_->streams_of(it->second.first, it->second.second)) {
    dev_->emit_stream(id, payload, dev_->device_time_us());
  }
}

void Hand2Sim::emit_realtime(const std::map<std::size_t, std::uint16_t>& codes, std::uint32_t seq) {
  Enc e;
  e.header(seq, dev_->device_time_us()).u8(20).var(20);
  for (std::size_t j = 0; j < 20; ++j) {
    const auto c = codes.find(j);
    const float x = static_cast<float>(j);
    e.u8(static_cast<std::uint8_t>(joint_nid(j))).var(0x37).f32(0.01F * x).f32(0.1F * x).f32(0.2F).f32(0.5F).f32(24.0F).f32(40.0F);
    e.var(c == codes.end() ? 0 : c->second);
  }
  emit("realtime_stream", e.out);
}

// Sends the bytes unchanged, so a test can stream a payload that is cut short or malformed.
void Hand2Sim::emit_realtime_raw(const std::vector<std::uint8_t>& payload) { emit("realtime_stream", payload); }

// Splits the image at the cuts and sends each part as a frame with its own sequence number,
// counting up from seq. The result counts the parts made, whether or not a stream was open to take
// them; an empty image still makes one empty part.
std::size_t Hand2Sim::emit_fingertip_image(std::size_t finger, const std::vector<std::uint8_t>& image,
                                           const std::vector<std::size_t>& cuts, std::uint32_t seq) {
  if (finger >= 5) return 0;
  std::vector<std::size_t> at{0};
  for (const auto c : cuts) {
    // Keeps cuts that rise strictly and fall inside the image. For 100 bytes, cuts of 40, 40 and
    // 120 leave the bounds 0, 40, 100 and so two parts.
    if (c > at.back() && c < image.size()) at.push_back(c);
  }
  at.push_back(image.size());
  std::size_t sent = 0;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    const Bytes part(image.begin() + static_cast<std::ptrdiff_t>(at[i]), image.begin() + static_cast<std::ptrdiff_t>(at[i + 1]));
    emit(std::string("fingertip/") + kFingers[finger] + "/data", Enc{}.header(seq++).var(0x1000 + finger).list(part).out);
    ++sent;
  }
  return sent;
}

std::vector<Hand2CommandFrame> Hand2Sim::joint_commands() const {
  // "joint_command" is the hand's only PUB resource: every stream frame from the host is one.
  std::vector<Hand2CommandFrame> out;
  for (const auto& f : dev_->received()) {
    // Frames with a bad checksum, too few bytes or a payload of the wrong length are left out
    // silently, so the result can be shorter than what was sent.
    if (f.header.msg_type != msg::STREAM_DATA || !f.crc_ok) continue;
    if (f.payload.size() < 10) continue;
    Dec d{std::span<const std::uint8_t>(f.payload).subspan(10)};  // stream id (2 bytes), timestamp (8)
    Hand2CommandFrame c;
    c.seq = static_cast<std::uint32_t>(d.var());
    for (auto& j : c.joints) j = Hand2Joint{d.f32(), d.f32(), d.f32()};
    if (d.done()) out.push_back(c);
  }
  return out;
}

int hand2_sim_main(int argc, char** argv) {
  Hand2SimOptions o;
  std::map<std::size_t, std::uint16_t> codes;  // --code JOINT:HEXCODE, carried by every frame
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serial" && i + 1 < argc) {
      o.serial = argv[++i];
    } else if (a == "--no-mit-params") {
      o.mit_params = false;
    } else if (a == "--code" && i + 1 < argc) {
      const std::string v = argv[++i];
      const auto colon = v.find(':');
      // A missing colon becomes joint 20, which the range check below turns away. With 3:1F, joint
      // 3 carries code 0x1F.
      const std::size_t joint = colon == std::string::npos ? 20 : std::strtoul(v.substr(0, colon).c_str(), nullptr, 10);
      if (joint >= 20) {
        std::fprintf(stderr, "tovi-sim: --code JOINT:HEXCODE with JOINT 0..19\n");
        return 2;
      }
      codes[joint] = static_cast<std::uint16_t>(std::strtoul(v.substr(colon + 1).c_str(), nullptr, 16));
    }
  }
  // As the hand does: one host at a time, and no write to what it only lets be read.
  Hand2Sim hand(o, [](SimConfig& c) { c.one_session = c.refuse_read_only_set = true; });
  std::printf("udp %s\n", hand.address().c_str());
  // Output into a pipe is buffered, so without the flush a parent process waiting for the address
  // would not see it yet.
  std::fflush(stdout);
  // Static, so the signal handlers, which can capture nothing, are able to set it; they do no more
  // than that.
  static volatile std::sig_atomic_t stop = 0;
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });
  for (std::uint32_t seq = 0; !stop; ++seq) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hand.emit_realtime(codes, seq);
  }
  return 0;
}

}  // namespace tovi_sim
