// The glove's typed subscriptions against simulated devices on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <mutex>
#include <set>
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

// What one raw C subscription saw: the keys of its messages in arrival order (an IMU sample's seq,
// or a transform's time stamp, with the sample's time stamp beside) and its LAGGED counts.
struct Keys {
  enum class Kind { Imu, Transforms, None };
  explicit Keys(Kind k) : kind(k) {}
  Kind kind;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  std::atomic<std::uint64_t> lagged{0};
  ToviSubscription* sub = nullptr;
  static void on_raw(uint8_t event, const uint8_t* data, size_t len, uint64_t, uint64_t lagged, void* user_data) {
    auto& k = *static_cast<Keys*>(user_data);
    if (event == TOVI_SUB_EVENT_LAGGED) k.lagged.fetch_add(lagged);
    if (event != TOVI_SUB_EVENT_DATA || k.kind == Kind::None) return;
    const std::vector<std::uint8_t> bytes(data, data + len);
    if (k.kind == Kind::Imu) {
      auto v = tovi_core::codec::from_postcard<tovi_core::schemas::generated::imu_data::ImuData>(bytes);
      if (!v) return;
      std::lock_guard lk(k.mu);
      k.got.emplace_back(v->header.seq, v->header.timestamp_us);
    } else {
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
};

}  // namespace

// A derived topic (imu_data/palm, one message for each palm sample, its seq) and a global one (tf,
// one transform for each palm sample, its time stamp) beside 150 more subscriptions of each and of
// the raw palm topic, 5 s at 800 samples/s: of the palm samples that reached the raw topic's entry
// (its first subscription saw them), every one a subscription misses within its span was told
// in its LAGGED counts.
TEST(GloveSubscriptionLosses, WhatADerivedOrGlobalSubscriptionMissesItsLaggedCountsTell) {
  constexpr int kLoad = 150;
  tovi_testing::TempHome home;
  GloveSim glove(with_palm_and_side(), unique("GLOSS"), right_hand);
  ToviConnectOptions o = quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(glove.address(), unique("gloss"), &o, &dev), TOVI_OK) << last_error();
  Keys reference(Keys::Kind::Imu), derived(Keys::Kind::Imu), global(Keys::Kind::Transforms);
  ASSERT_EQ(tovi_sub_open(dev, "imu_raw/palm", &Keys::on_raw, &reference, &reference.sub), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_sub_open(dev, "imu_data/palm", &Keys::on_raw, &derived, &derived.sub), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_sub_open(dev, "tf", &Keys::on_raw, &global, &global.sub), TOVI_OK) << last_error();
  std::vector<std::unique_ptr<Keys>> load;
  for (const char* topic : {"imu_raw/palm", "imu_data/palm", "tf"}) {
    for (int i = 0; i < kLoad; ++i) {
      load.push_back(std::make_unique<Keys>(Keys::Kind::None));
      ASSERT_EQ(tovi_sub_open(dev, topic, &Keys::on_raw, load.back().get(), &load.back()->sub), TOVI_OK)
          << topic << ": " << last_error();
    }
  }
  std::this_thread::sleep_for(5s);
  for (auto* k : {&derived, &global}) tovi_sub_close(k->sub);
  std::this_thread::sleep_for(200ms);  // the reference takes what came before
  tovi_sub_close(reference.sub);
  for (auto& k : load) tovi_sub_close(k->sub);
  const auto ref = reference.seen();
  ASSERT_FALSE(ref.empty());
  for (auto* k : {&derived, &global}) {
    const bool by_stamp = k == &global;
    SCOPED_TRACE(by_stamp ? "tf" : "imu_data/palm");
    const auto got = k->seen();
    ASSERT_FALSE(got.empty());
    std::set<std::uint64_t> have;
    for (const auto& g : got) have.insert(g.first);
    const std::uint64_t first = got.front().first, last = got.back().first;
    std::uint64_t missing = 0, in_span = 0;
    for (const auto& [seq, stamp] : ref) {
      const std::uint64_t key = by_stamp ? stamp : seq;
      if (key < first || key > last) continue;
      ++in_span;
      if (!have.count(key)) ++missing;
    }
    std::printf("%s: got %zu, reference in span %llu, missing %llu, lagged %llu\n", by_stamp ? "tf" : "imu_data/palm",
                got.size(), static_cast<unsigned long long>(in_span), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(k->lagged.load()));
    EXPECT_LE(missing, k->lagged.load()) << "of " << in_span << " the reference got in the span";
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}
