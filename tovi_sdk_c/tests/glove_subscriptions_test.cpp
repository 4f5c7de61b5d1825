// The glove's typed subscriptions against simulated devices on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/generated/tactile_zones.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_tactile_frames.hpp"
#include "tovi_testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using c_sim::connect_addr;
using c_sim::GloveSim;
using c_sim::last_error;
using c_sim::quick_options;
using c_sim::right_hand;
using c_sim::unique;
using c_sim::with_palm_and_side;


// What one typed callback saw.
struct Samples {
  std::mutex mu;
  std::vector<ToviImuData> data;
  std::vector<uint8_t> other_events;
  std::atomic<int> delay_ms{0};
  std::atomic<bool> close_returned{false};
  std::atomic<int> after_close{0};
  static void on_imu(uint8_t event, const ToviImuData* msg, void* user_data) {
    auto* s = static_cast<Samples*>(user_data);
    if (s->close_returned.load()) s->after_close.fetch_add(1);
    {
      std::lock_guard lk(s->mu);
      if (event == TOVI_SUB_EVENT_DATA && msg != nullptr) {
        s->data.push_back(*msg);
      } else {
        s->other_events.push_back(event);
      }
    }
    if (event == TOVI_SUB_EVENT_DATA && s->delay_ms.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms.load()));
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return data.size();
  }
};

std::atomic<int> g_null_user_data_calls{0};
std::atomic<int> g_non_null_user_data{0};
void on_imu_no_user_data(uint8_t, const ToviImuData*, void* user_data) {
  g_null_user_data_calls.fetch_add(1);
  if (user_data != nullptr) g_non_null_user_data.fetch_add(1);
}

struct GloveSubscriptions : ::testing::Test {
  void SetUp() override {
    ToviConnectOptions o = quick_options();
    ASSERT_EQ(connect_addr(glove.address(), unique("gsub"), &o, &dev), TOVI_OK) << last_error();
  }
  void TearDown() override {
    tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
  tovi_testing::TempHome home;
  GloveSim glove{with_palm_and_side(), unique("GSUB"), right_hand};
  ToviDevice* dev = nullptr;
};

TEST_F(GloveSubscriptions, RawAndFilteredPalmSamplesArriveAsRecords) {
  Samples raw, filtered;
  ToviSubscription* raw_sub = nullptr;
  ToviSubscription* filtered_sub = nullptr;
  ToviSubscription* bare_sub = nullptr;
  ASSERT_EQ(tovi_glove_subscribe_imu_palm(dev, &Samples::on_imu, &raw, &raw_sub), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_glove_subscribe_imu_data_palm(dev, &Samples::on_imu, &filtered, &filtered_sub), TOVI_OK)
      << last_error();
  ASSERT_EQ(tovi_glove_subscribe_imu_data_palm(dev, &on_imu_no_user_data, nullptr, &bare_sub), TOVI_OK)
      << last_error();
  EXPECT_TRUE(tovi_testing::eventually([&] { return raw.count() >= 20 && filtered.count() >= 20; }, 10s));
  tovi_sub_close(raw_sub);
  tovi_sub_close(filtered_sub);
  tovi_sub_close(bare_sub);
  EXPECT_GT(g_null_user_data_calls.load(), 0);
  EXPECT_EQ(g_non_null_user_data.load(), 0);
  // The raw topic carries the device's samples as sent: the palm turns at 0.5 rad/s about z.
  for (const auto& s : raw.data) {
    EXPECT_STREQ(s.header.frame_id, "palm");
    EXPECT_EQ(s.angular_velocity.z, 0.5);
    EXPECT_EQ(s.linear_acceleration.z, 9.80665);
  }
  for (std::size_t i = 1; i < raw.data.size(); ++i) EXPECT_GT(raw.data[i].header.seq, raw.data[i - 1].header.seq);
  // The filtered topic adds the fused orientation, a unit quaternion.
  ASSERT_FALSE(filtered.data.empty());
  const auto& q = filtered.data.back().orientation;
  EXPECT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w), 1.0, 1e-6);
  EXPECT_EQ(filtered.data.back().angular_velocity.z, 0.5);
}

TEST_F(GloveSubscriptions, ACloseDuringACallbackWaitsForItBeforeTheBoxGoes) {
  // The callback is still running when the close starts; the closing event that follows
  // still reads the box (ASan sees a use after free if it went first), and nothing comes after.
  Samples s;
  s.delay_ms = 100;
  ToviSubscription* sub = nullptr;
  ASSERT_EQ(tovi_glove_subscribe_imu_palm(dev, &Samples::on_imu, &s, &sub), TOVI_OK) << last_error();
  ASSERT_TRUE(tovi_testing::eventually([&] { return s.count() >= 1; }, 10s));
  tovi_sub_close(sub);
  s.close_returned = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.after_close.load(), 0);
  std::lock_guard lk(s.mu);
  EXPECT_EQ(s.other_events, (std::vector<uint8_t>{TOVI_SUB_EVENT_CLOSED}));
}

TEST(GloveSubscriptionRouting, AGloveTopicOnAHandIsNotFoundAndLeavesNothing) {
  tovi_testing::TempHome home;
  GloveSim hand(with_palm_and_side(2), unique("H2SUB"));
  ToviConnectOptions o = quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(hand.address(), unique("h2sub"), &o, &dev), TOVI_OK) << last_error();
  uint8_t type = 0;
  ASSERT_EQ(tovi_dev_device_type(dev, &type), TOVI_OK);
  ASSERT_EQ(type, 2);
  auto cb = [](uint8_t, const ToviEmfPoseArray*, void*) { ADD_FAILURE() << "no callback expected"; };
  ToviSubscription* sub = reinterpret_cast<ToviSubscription*>(0x1);
  EXPECT_EQ(tovi_glove_subscribe_emf_poses(dev, cb, nullptr, &sub), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "tovi_sub_open: path 'emf_poses' not found in device or global topics");
  EXPECT_EQ(sub, reinterpret_cast<ToviSubscription*>(0x1));
  auto tips = [](uint8_t, const ToviFingertipPoses*, void*) {};
  EXPECT_EQ(tovi_glove_subscribe_tip_poses(dev, tips, nullptr, &sub), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "tovi_sub_open: path 'tip_poses' not found in device or global topics");
  EXPECT_EQ(tovi_glove_subscribe_emf_poses(nullptr, nullptr, nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_glove_subscribe_emf_poses: NULL out_sub");
  EXPECT_EQ(sub, reinterpret_cast<ToviSubscription*>(0x1));
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

// The tactile topics' exports share the body: on a device without the topic each reports
// tovi_sub_open's refusal with its own path and leaves the handle alone.
TEST(GloveSubscriptionRouting, TactileTopicsOnAHandAreNotFoundEachUnderItsPath) {
  tovi_testing::TempHome home;
  GloveSim hand(with_palm_and_side(2), unique("H2TAC"));
  ToviConnectOptions o = quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(hand.address(), unique("h2tac"), &o, &dev), TOVI_OK) << last_error();
  auto binary = [](uint8_t, const ToviTactileBinary*, void*) { ADD_FAILURE() << "no callback expected"; };
  auto cloud = [](uint8_t, const ToviPointCloud*, void*) { ADD_FAILURE() << "no callback expected"; };
  auto residual = [](uint8_t, const ToviTactileResidual*, void*) { ADD_FAILURE() << "no callback expected"; };
  const struct {
    const char* path;
    std::function<ToviStatus(ToviSubscription**)> subscribe;
  } cases[] = {
      {"tactile_binary", [&](ToviSubscription** s) { return tovi_glove_subscribe_tactile_binary(dev, binary, nullptr, s); }},
      {"tactile_point_cloud",
       [&](ToviSubscription** s) { return tovi_glove_subscribe_tactile_point_cloud(dev, cloud, nullptr, s); }},
      {"tactile_residual",
       [&](ToviSubscription** s) { return tovi_glove_subscribe_tactile_residual(dev, residual, nullptr, s); }},
  };
  for (const auto& c : cases) {
    ToviSubscription* sub = reinterpret_cast<ToviSubscription*>(0x1);
    EXPECT_EQ(c.subscribe(&sub), TOVI_ERR_NOT_FOUND) << c.path;
    EXPECT_EQ(last_error(), std::string("tovi_sub_open: path '") + c.path + "' not found in device or global topics");
    EXPECT_EQ(sub, reinterpret_cast<ToviSubscription*>(0x1));
  }
  tovi_dev_release(dev);
}

// ---- the tactile topics from a simulated glove's own streams ----------------------------------

constexpr float kZonePressure = 2.5f;

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A right glove whose EMF tracker moves the built-in hand, whose raw tactile frames read -1 on
// every 97th taxel (from the fifth) and 1.5 elsewhere, and whose zones read kZonePressure.
void tactile_glove(tovi_sim::SimConfig& cfg) {
  right_hand(cfg);
  tovi_sim::GloveEmfScript emf;
  emf.right = true;
  emf.urdf = slurp(TOVI_GLOVE_RIGHT_URDF);
  tovi_sim::apply_glove_emf(cfg, emf);
  tovi_sim::GloveTactileScript tactile;
  tactile.value = [](std::size_t k, std::uint64_t) { return k % 97 == 5 ? -1.0f : 1.5f; };
  tovi_sim::apply_glove_tactile(cfg, tactile);
  const auto zones_id = tovi_sim::add_root_resource(cfg, "tactile_zones", 0x04, 0x0102);
  cfg.stream_rates[{0, zones_id}] = 100;
  auto previous = cfg.stream_payload;
  cfg.stream_payload = [zones_id, previous](std::uint16_t node, std::uint16_t res, std::uint64_t n,
                                            std::uint64_t us) -> std::vector<std::uint8_t> {
    if (node != 0 || res != zones_id) return previous ? previous(node, res, n, us) : std::vector<std::uint8_t>{};
    tovi_core::schemas::generated::tactile_zones::TactileZones z;
    z.header.seq = static_cast<std::uint32_t>(n);
    z.header.timestamp_us = us;
    std::vector<float>* lists[] = {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky};
    const std::size_t lengths[] = {308, 50, 45, 60, 54, 55};
    for (std::size_t k = 0; k < 6; ++k) lists[k]->assign(lengths[k], kZonePressure);
    return tovi_core::codec::to_postcard(z);
  };
}

tovi_sim::ManagerGloveOptions tactile_glove_options() {
  tovi_sim::ManagerGloveOptions o = with_palm_and_side();
  o.extra.push_back(tovi_sim::ExtraResource{"emf_raw_data", 0x04, 0x0104});
  o.extra.push_back(tovi_sim::ExtraResource{"emf_calib_data", 0x01, 0x010A});
  return o;
}

// What a tactile callback saw, as plain values taken during the call.
struct TactileSeen {
  std::uint32_t seq;
  std::uint64_t timestamp_us;
  std::string frame_id;
  std::vector<float> values;  // the taxels, or each point's x, y, z and pressure
  std::string layout;         // a cloud's own frame, stride and fields
};

struct TactileSink {
  std::mutex mu;
  std::vector<TactileSeen> seen;
  std::vector<uint8_t> other_events;
  void add(uint8_t event, TactileSeen s) {
    std::lock_guard lk(mu);
    if (event == TOVI_SUB_EVENT_DATA) {
      seen.push_back(std::move(s));
    } else {
      other_events.push_back(event);
    }
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  static void on_frame(uint8_t event, const ToviTactileFrame* m, void* user_data) {
    TactileSeen s{};
    if (m != nullptr) {
      s = {m->header.seq, m->header.timestamp_us, m->header.frame_id, {}, {}};
      if (m->data != nullptr) s.values.assign(m->data, m->data + m->data_count);
    }
    static_cast<TactileSink*>(user_data)->add(event, std::move(s));
  }
  static void on_cloud(uint8_t event, const ToviPointCloud* m, void* user_data) {
    TactileSeen s{};
    if (m != nullptr) {
      s = {m->header.seq, m->header.timestamp_us, m->header.frame_id, {}, m->frame_id};
      s.layout += " " + std::to_string(m->point_stride);
      for (std::size_t i = 0; i < m->fields_count; ++i)
        s.layout += " " + std::string(m->fields[i].name) + "@" + std::to_string(m->fields[i].offset) + ":" +
                    std::to_string(m->fields[i].type);
      s.values.resize(m->data_len / sizeof(float));
      if (m->data_len > 0) std::memcpy(s.values.data(), m->data, s.values.size() * sizeof(float));
    }
    static_cast<TactileSink*>(user_data)->add(event, std::move(s));
  }
};

// Without a trained model the residual is the neutral output of each raw frame (-1 where the
// frame is negative, else 0) and the binary topic passes it on; the cloud places the zones'
// pressures on the hand the EMF tracker moves.
TEST(GloveTactileSubscriptions, EachTopicDeliversTheSimulatedGlovesRecords) {
  tovi_testing::TempHome home;
  GloveSim glove(tactile_glove_options(), unique("GTAC"), tactile_glove);
  // Four streams at 100 Hz and more from the simulated glove's one thread: the replies to the
  // subscriptions may wait behind them for seconds on a busy machine.
  ToviConnectOptions o = c_sim::streaming_options();
  o.request_timeout_ms = 5000;
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(glove.address(), unique("gtac"), &o, &dev), TOVI_OK) << last_error();
  std::vector<float> neutral(744, 0.0f);
  for (std::size_t k = 5; k < neutral.size(); k += 97) neutral[k] = -1.0f;
  const auto neutral_frame = [&](const TactileSeen& s) {
    EXPECT_EQ(s.frame_id, "tactile");
    EXPECT_EQ(s.values, neutral);
  };
  const struct {
    const char* path;
    std::function<ToviStatus(TactileSink*, ToviSubscription**)> subscribe;
    std::function<void(const TactileSeen&)> check;
    // The binary task decides on the newest residual when a trigger comes: a trigger taken after
    // the next residual was published repeats that residual's record.
    bool repeats;
  } cases[] = {
      {"tactile_residual",
       [&](TactileSink* s, ToviSubscription** out) {
         return tovi_glove_subscribe_tactile_residual(dev, &TactileSink::on_frame, s, out);
       },
       neutral_frame, false},
      {"tactile_binary",
       [&](TactileSink* s, ToviSubscription** out) {
         return tovi_glove_subscribe_tactile_binary(dev, &TactileSink::on_frame, s, out);
       },
       neutral_frame, true},
      {"tactile_point_cloud",
       [&](TactileSink* s, ToviSubscription** out) {
         return tovi_glove_subscribe_tactile_point_cloud(dev, &TactileSink::on_cloud, s, out);
       },
       [&](const TactileSeen& s) {
         EXPECT_EQ(s.frame_id, "r_wrist");
         EXPECT_EQ(s.layout, "r_wrist 16 x@0:7 y@4:7 z@8:7 pressure@12:7");
         ASSERT_EQ(s.values.size(), 526u * 4u);
         for (std::size_t i = 0; i < s.values.size(); i += 4) {
           EXPECT_LT(std::hypot(s.values[i], s.values[i + 1], s.values[i + 2]), 0.3f) << "point " << i / 4;
           EXPECT_EQ(s.values[i + 3], kZonePressure) << "point " << i / 4;
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TactileSink sink;
    ToviSubscription* sub = nullptr;
    ASSERT_EQ(c.subscribe(&sink, &sub), TOVI_OK) << last_error();
    EXPECT_TRUE(tovi_testing::eventually([&] { return sink.count() >= 5; }, 30s));
    tovi_sub_close(sub);
    std::lock_guard lk(sink.mu);
    ASSERT_FALSE(sink.seen.empty());
    for (std::size_t i = 0; i < sink.seen.size(); ++i) {
      c.check(sink.seen[i]);
      EXPECT_NE(sink.seen[i].timestamp_us, 0u);
      if (i > 0 && c.repeats) {
        EXPECT_GE(sink.seen[i].seq, sink.seen[i - 1].seq);
      } else if (i > 0) {
        EXPECT_GT(sink.seen[i].seq, sink.seen[i - 1].seq);
      }
    }
    EXPECT_EQ(sink.other_events.back(), TOVI_SUB_EVENT_CLOSED);
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

// Closing a subscription, from its own callback or from another thread, many times over: once
// tovi_sub_close has returned, no callback of that subscription comes (a host may free its
// context right then). Closed from another thread, the subscription's last event is one Closed;
// closed from its own callback, the close itself was the end and nothing follows it.
struct CloseRound {
  std::atomic<ToviSubscription*> self{nullptr};  // set once the open has returned
  std::atomic<bool> close_returned{false};
  std::atomic<int> data{0};
  std::atomic<int> closed{0};
  std::atomic<int> after_close{0};

  void on_event(uint8_t event) {
    if (close_returned.load()) after_close.fetch_add(1);
    if (event == TOVI_SUB_EVENT_CLOSED) closed.fetch_add(1);
    if (event != TOVI_SUB_EVENT_DATA) return;
    data.fetch_add(1);
    if (ToviSubscription* s = self.exchange(nullptr)) {  // only the self-closing rounds set it
      tovi_sub_close(s);
      close_returned.store(true);
    }
  }
  static void on_raw(uint8_t event, const uint8_t*, size_t, uint64_t, uint64_t, void* user_data) {
    static_cast<CloseRound*>(user_data)->on_event(event);
  }
  static void on_typed(uint8_t event, const ToviImuData*, void* user_data) {
    static_cast<CloseRound*>(user_data)->on_event(event);
  }
};

void fast_right_hand(tovi_sim::SimConfig& c) {
  right_hand(c);
  c.stream_rate_hz = 1000;
}

enum class Family { Raw, Typed };
struct CloseCase {
  Family family;
  bool self_close;  // from the subscription's own data callback, else from the opening thread
};

struct SubscriptionClose : ::testing::TestWithParam<CloseCase> {};

TEST_P(SubscriptionClose, NoCallbackAfterTheCloseReturns) {
  const CloseCase c = GetParam();
  tovi_testing::TempHome home;
  GloveSim glove(with_palm_and_side(), unique("GCLOSE"), fast_right_hand);
  ToviConnectOptions o = quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(glove.address(), unique("gclose"), &o, &dev), TOVI_OK) << last_error();
  // Keeps the device stream open between the rounds.
  CloseRound anchor_round;
  ToviSubscription* anchor = nullptr;
  ASSERT_EQ(tovi_sub_open(dev, "imu_raw/palm", &CloseRound::on_raw, &anchor_round, &anchor), TOVI_OK) << last_error();
  const auto open = [&](CloseRound* r, ToviSubscription** s) {
    return c.family == Family::Raw ? tovi_sub_open(dev, "imu_raw/palm", &CloseRound::on_raw, r, s)
                                   : tovi_glove_subscribe_imu_palm(dev, &CloseRound::on_typed, r, s);
  };

  constexpr int kRounds = 10000;
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<CloseRound>> rounds(kRounds);
  for (auto& r : rounds) r = std::make_unique<CloseRound>();
  std::atomic<int> next{0};
  std::atomic<int> failures{0}, stalled{0};
  std::mutex first_error_mu;
  std::string first_error;
  // The waits poll with short sleeps: threads spinning on a loaded machine starve the library's
  // and the simulator's threads (under wine, the one wine server too).
  const auto wait_for = [&](const auto& done) { return tovi_testing::eventually(done, 10s); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next.fetch_add(1); i < kRounds; i = next.fetch_add(1)) {
        CloseRound& r = *rounds[i];
        ToviSubscription* sub = nullptr;
        if (open(&r, &sub) != TOVI_OK) {
          if (failures.fetch_add(1) == 0) {
            std::lock_guard lk(first_error_mu);
            first_error = last_error();
          }
          continue;
        }
        if (c.self_close) {
          r.self.store(sub);
          if (wait_for([&] { return r.close_returned.load(); })) continue;
          // No data within the wait: the round closes it from here instead.
          stalled.fetch_add(1);
          if (ToviSubscription* s = r.self.exchange(nullptr)) {
            tovi_sub_close(s);
            r.close_returned.store(true);
          } else {
            wait_for([&] { return r.close_returned.load(); });
          }
        } else {
          if (!wait_for([&] { return r.data.load() > 0; })) stalled.fetch_add(1);
          tovi_sub_close(sub);
          r.close_returned.store(true);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0) << "the first failed open: " << first_error;
  ASSERT_EQ(stalled.load(), 0) << "rounds without data within 10 s";
  std::this_thread::sleep_for(100ms);  // what would come late has had its time
  int after = 0, wrong_end = 0;
  for (const auto& r : rounds) {
    after += r->after_close.load();
    wrong_end += r->closed.load() != (c.self_close ? 0 : 1) ? 1 : 0;
  }
  EXPECT_EQ(after, 0) << "callbacks after tovi_sub_close returned";
  EXPECT_EQ(wrong_end, 0) << "rounds without the expected end";
  tovi_sub_close(anchor);
  EXPECT_EQ(anchor_round.closed.load(), 1);
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

INSTANTIATE_TEST_SUITE_P(FamiliesAndThreads, SubscriptionClose,
                         ::testing::Values(CloseCase{Family::Raw, true}, CloseCase{Family::Raw, false},
                                           CloseCase{Family::Typed, true}, CloseCase{Family::Typed, false}),
                         [](const auto& info) {
                           return std::string(info.param.family == Family::Raw ? "Raw" : "Typed") +
                                  (info.param.self_close ? "FromItsCallback" : "FromAnotherThread");
                         });

}  // namespace

namespace {

// The seq and time stamp a message's header opens with (every record of these topics starts with
// its FrameHeader: two varints in postcard), none when the bytes end before them.
std::optional<std::pair<std::uint64_t, std::uint64_t>> leading_header(const uint8_t* data, size_t len) {
  std::uint64_t v[2] = {0, 0};
  size_t at = 0;
  for (auto& out : v) {
    for (int shift = 0;; shift += 7) {
      if (at == len || shift > 63) return std::nullopt;
      const uint8_t b = data[at++];
      out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
  }
  return std::make_pair(v[0], v[1]);
}

// What one raw C subscription saw: the keys of its messages in arrival order (a message's header
// seq, or a transform's time stamp, with the message's time stamp beside) and its LAGGED counts,
// those before its first message apart.
struct Keys {
  enum class Kind { Header, Transforms, None };
  explicit Keys(Kind k) : kind(k) {}
  Kind kind;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  std::atomic<std::uint64_t> lagged{0}, lagged_before_first{0};
  ToviSubscription* sub = nullptr;
  static void on_raw(uint8_t event, const uint8_t* data, size_t len, uint64_t, uint64_t lagged, void* user_data) {
    auto& k = *static_cast<Keys*>(user_data);
    if (event == TOVI_SUB_EVENT_LAGGED) {
      std::lock_guard lk(k.mu);
      (k.got.empty() ? k.lagged_before_first : k.lagged).fetch_add(lagged);
    }
    if (event != TOVI_SUB_EVENT_DATA || k.kind == Kind::None) return;
    if (k.kind == Kind::Header) {
      auto h = leading_header(data, len);
      if (!h) return;
      std::lock_guard lk(k.mu);
      k.got.push_back(*h);
    } else {
      const std::vector<std::uint8_t> bytes(data, data + len);
      auto v = tovi_core::codec::from_postcard<tovi_core::schemas::generated::frame_transforms::FrameTransforms>(bytes);
      if (!v || v->transforms.empty()) return;
      std::lock_guard lk(k.mu);
      k.got.emplace_back(v->transforms[0].timestamp_us, v->transforms[0].timestamp_us);
    }
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen() {
    std::lock_guard lk(mu);
    return got;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// A watched topic: how its messages are keyed, and the raw topic whose samples its keys are (a
// seq, or for a transform the sample's time stamp), none when it numbers its own messages.
struct Watched {
  const char* topic;
  Keys::Kind kind;
  const char* root;
};

struct LossCase {
  const char* what;
  tovi_sim::ManagerGloveOptions (*options)();
  void (*edit)(tovi_sim::SimConfig&);
  std::vector<Watched> watched;
  std::vector<const char*> raw_load;  // raw topics with load subscriptions besides the watched ones
};

}  // namespace

// Derived topics and a global one beside 150 more subscriptions of each and of a raw topic, 5 s,
// then a quiet stretch: every message a subscription missed was told in its LAGGED counts. A
// message missed is a gap in its keys, within the span of what it got. Of those that never reached
// the raw topic's entry (its first subscription did not see them) the hub knows only some: a
// topic that carries a store's seq (hand_skeleton, and what derives from it) counts them, one
// made of each input does not; those before its first message count for neither.
TEST(GloveSubscriptionLosses, WhatADerivedOrGlobalSubscriptionMissesItsLaggedCountsTell) {
  constexpr int kLoad = 150;
  using K = Keys::Kind;
  const LossCase cases[] = {
      {"imu_data/palm and tf from the palm IMU at 800 samples/s", [] { return with_palm_and_side(); }, &right_hand,
       {{"imu_data/palm", K::Header, "imu_raw/palm"}, {"tf", K::Transforms, "imu_raw/palm"}},
       {"imu_raw/palm"}},
      {"the hand and tactile topics from EMF at 130 frames/s and tactile frames at 100/s", &tactile_glove_options,
       &tactile_glove,
       {{"hand_joint_angles", K::Header, "emf_raw_data"},
        {"hand_skeleton", K::Header, "emf_raw_data"},
        {"tip_poses", K::Header, nullptr},
        {"tactile_point_cloud", K::Header, "emf_raw_data"},
        {"tactile_residual", K::Header, "tactile"},
        {"tactile_binary", K::Header, "tactile"}},
       {"imu_raw/palm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tovi_testing::TempHome home;
    GloveSim glove(c.options(), unique("GLOSS"), c.edit);
    // Streams at 100 Hz and more from the simulated glove's one thread, beside a thousand
    // subscription threads: replies may wait behind them for seconds on a busy machine.
    ToviConnectOptions o = c_sim::streaming_options();
    o.request_timeout_ms = 5000;
    ToviDevice* dev = nullptr;
    ASSERT_EQ(connect_addr(glove.address(), unique("gloss"), &o, &dev), TOVI_OK) << last_error();
    // The references first, each its raw entry's first subscription; then the watched ones.
    std::map<std::string, std::unique_ptr<Keys>> reference;
    std::vector<std::unique_ptr<Keys>> watched;
    for (const auto& w : c.watched) {
      if (!w.root || reference.count(w.root)) continue;
      auto& k = reference[w.root] = std::make_unique<Keys>(K::Header);
      ASSERT_EQ(tovi_sub_open(dev, w.root, &Keys::on_raw, k.get(), &k->sub), TOVI_OK) << w.root << ": " << last_error();
    }
    for (const auto& w : c.watched) {
      watched.push_back(std::make_unique<Keys>(w.kind));
      ASSERT_EQ(tovi_sub_open(dev, w.topic, &Keys::on_raw, watched.back().get(), &watched.back()->sub), TOVI_OK)
          << w.topic << ": " << last_error();
    }
    const auto each_got = [&](const std::vector<std::size_t>& at_least) {
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i]->count() < at_least[i]) return false;
      }
      return true;
    };
    ASSERT_TRUE(tovi_testing::eventually([&] { return each_got(std::vector<std::size_t>(watched.size(), 20)); }, 30s));
    std::vector<std::unique_ptr<Keys>> load;
    std::vector<const char*> loaded = c.raw_load;
    for (const auto& w : c.watched) loaded.push_back(w.topic);
    for (const char* topic : loaded) {
      for (int i = 0; i < kLoad; ++i) {
        load.push_back(std::make_unique<Keys>(K::None));
        ASSERT_EQ(tovi_sub_open(dev, topic, &Keys::on_raw, load.back().get(), &load.back()->sub), TOVI_OK)
            << topic << ": " << last_error();
      }
    }
    std::this_thread::sleep_for(5s);
    for (auto& k : load) tovi_sub_close(k->sub);
    // A quiet stretch: each watched subscription gets 50 messages more, past every gap of the load.
    std::vector<std::size_t> more;
    for (auto& k : watched) more.push_back(k->count() + 50);
    EXPECT_TRUE(tovi_testing::eventually([&] { return each_got(more); }, 30s));
    for (auto& k : watched) tovi_sub_close(k->sub);
    std::this_thread::sleep_for(200ms);  // the references take what came before
    for (auto& [_, k] : reference) tovi_sub_close(k->sub);

    for (std::size_t i = 0; i < c.watched.size(); ++i) {
      const Watched& w = c.watched[i];
      Keys& k = *watched[i];
      SCOPED_TRACE(w.topic);
      const auto got = k.seen();
      ASSERT_FALSE(got.empty());
      const bool by_stamp = w.kind == K::Transforms;
      // Missed: gaps of its keys (a repeat of the last one misses nothing); of those, the ones
      // whose raw sample reached the raw entry are told for certain.
      std::uint64_t missed = 0, reached = 0;
      if (!w.root) {
        for (std::size_t j = 1; j < got.size(); ++j) {
          if (got[j].first > got[j - 1].first) missed += got[j].first - got[j - 1].first - 1;
        }
        reached = missed;
      } else {
        std::set<std::uint64_t> have;
        for (const auto& g : got) have.insert(g.first);
        const std::uint64_t first = got.front().first, last = got.back().first;
        const auto ref = reference[w.root]->seen();
        std::optional<std::uint64_t> prev_seq;
        for (const auto& [seq, stamp] : ref) {
          const std::uint64_t key = by_stamp ? stamp : seq;
          if (key < first || key > last) continue;
          if (!have.count(key)) ++reached;
          if (prev_seq && seq > *prev_seq + 1) missed += seq - *prev_seq - 1;  // never reached the entry
          prev_seq = seq;
        }
        missed += reached;
      }
      const std::uint64_t told = k.lagged.load(), before = k.lagged_before_first.load();
      std::printf("%s: got %zu, missed %llu (reached the raw entry %llu), LAGGED %llu (before the first message %llu)\n",
                  w.topic, got.size(), static_cast<unsigned long long>(missed),
                  static_cast<unsigned long long>(reached), static_cast<unsigned long long>(told),
                  static_cast<unsigned long long>(before));
      // A LAGGED before the first message stands for a loss before it, or, told early, just after.
      EXPECT_LE(reached, told + before);
      EXPECT_LE(told, missed);
    }
    tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
}
