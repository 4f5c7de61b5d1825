// C subscriptions on their callback threads, against simulated gloves on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cstddef>

#include "c_sim_fixture.hpp"
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's count
#else
#include <malloc.h>
#endif
#include "tovi_testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using c_sim::connect_addr;
using c_sim::GloveSim;
using c_sim::last_error;
using c_sim::quick_options;
using c_sim::streaming_options;
using c_sim::unique;

// What a callback saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<uint8_t> events;
  std::vector<uint64_t> seqs;
  std::vector<std::string> texts;  // the thread's last error at each non-data event
  std::vector<uint64_t> lagged;
  std::atomic<bool> closed_returned{false};
  std::atomic<int> after_close{0};
  std::atomic<int> delay_ms{0};
  std::atomic<ToviSubscription*> self{nullptr};
  std::atomic<int> close_after{-1};  // close from the callback at that data event

  static void on_event(uint8_t event, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                       void* user_data) {
    auto* s = static_cast<Seen*>(user_data);
    if (s->closed_returned.load()) s->after_close.fetch_add(1);
    EXPECT_EQ(reserved, 0u);
    std::size_t data_events = 0;
    {
      std::lock_guard lk(s->mu);
      s->events.push_back(event);
      if (event == TOVI_SUB_EVENT_DATA) {
        uint64_t seq = 0;
        if (len >= 8) std::memcpy(&seq, data, 8);
        s->seqs.push_back(seq);
      } else {
        s->texts.push_back(last_error());
        s->lagged.push_back(lagged);
      }
      data_events = s->seqs.size();
    }
    if (event == TOVI_SUB_EVENT_DATA && s->delay_ms.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms.load()));
    if (event == TOVI_SUB_EVENT_DATA && static_cast<int>(data_events) == s->close_after.load()) {
      tovi_sub_close(s->self.exchange(nullptr));
    }
  }
  std::size_t count(uint8_t event) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (auto e : events) n += e == event ? 1 : 0;
    return n;
  }
};

void fast_stream(tovi_sim::SimConfig& c) {
  c.stream_rate_hz = 1000;
  c.stream_payload_len = 64;
}

struct SubscriptionExports : ::testing::Test {
  void SetUp() override {
    ToviConnectOptions o = quick_options();
    ASSERT_EQ(connect_addr(glove.address(), alias, &o, &dev), TOVI_OK) << last_error();
  }
  void TearDown() override {
    if (dev != nullptr) {
      tovi_dev_disconnect(dev);
      tovi_dev_release(dev);
    }
  }
  tovi_testing::TempHome home;
  GloveSim glove{{}, unique("SUBGLV"), fast_stream};
  std::string alias = unique("subs");  // not the serial number
  ToviDevice* dev = nullptr;
};

TEST_F(SubscriptionExports, EverySampleOnceInOrderThenOneClosed) {
  Seen seen;
  ToviSubscription* sub = nullptr;
  ASSERT_EQ(tovi_sub_open(dev, "imu", &Seen::on_event, &seen, &sub), TOVI_OK) << last_error();
  std::this_thread::sleep_for(2s);
  tovi_sub_close(sub);
  seen.closed_returned = true;
  std::this_thread::sleep_for(50ms);

  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.after_close.load(), 0);
  ASSERT_GT(seen.seqs.size(), 1000u);
  for (std::size_t i = 1; i < seen.seqs.size(); ++i) {
    ASSERT_EQ(seen.seqs[i], seen.seqs[i - 1] + 1) << "at " << i;
  }
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.back(), TOVI_SUB_EVENT_CLOSED);
  std::size_t closed = 0;
  for (auto e : seen.events) closed += e == TOVI_SUB_EVENT_CLOSED ? 1 : 0;
  EXPECT_EQ(closed, 1u);
}

// The callback thread's last error at the closing event: what the thread had when the host
// closed the subscription, the stream's end when the device went.
TEST_F(SubscriptionExports, TheClosedOfAStreamEndSaysSoAndTheHostsCloseLeavesTheThreadsText) {
  struct Failing : Seen {
    // One failure of the callback's own on its thread, at the first message.
    static void on_event(uint8_t event, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                         void* user_data) {
      auto* s = static_cast<Failing*>(user_data);
      if (event == TOVI_SUB_EVENT_DATA && !s->failed.exchange(true)) {
        EXPECT_EQ(tovi_hand_enable(nullptr), TOVI_ERR_INVALID_ARG);
      }
      Seen::on_event(event, data, len, reserved, lagged, user_data);
    }
    std::atomic<bool> failed{false};
  };
  Failing host_closed;
  Seen plain;
  Seen device_gone;
  ToviSubscription* a = nullptr;
  ToviSubscription* b = nullptr;
  ToviSubscription* c = nullptr;
  ASSERT_EQ(tovi_sub_open(dev, "imu", &Failing::on_event, &host_closed, &a), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_sub_open(dev, "imu", &Seen::on_event, &plain, &b), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_sub_open(dev, "imu", &Seen::on_event, &device_gone, &c), TOVI_OK) << last_error();
  ASSERT_TRUE(tovi_testing::eventually([&] {
    return host_closed.count(TOVI_SUB_EVENT_DATA) > 0 && plain.count(TOVI_SUB_EVENT_DATA) > 0 &&
           device_gone.count(TOVI_SUB_EVENT_DATA) > 0;
  }));
  tovi_sub_close(a);
  tovi_sub_close(b);
  ASSERT_EQ(tovi_dev_disconnect(dev), TOVI_OK) << last_error();
  EXPECT_TRUE(tovi_testing::eventually([&] { return device_gone.count(TOVI_SUB_EVENT_CLOSED) == 1; }));
  tovi_sub_close(c);
  for (auto* s : {static_cast<Seen*>(&host_closed), &plain, &device_gone}) {
    EXPECT_EQ(s->count(TOVI_SUB_EVENT_CLOSED), 1u);
    EXPECT_EQ(s->count(TOVI_SUB_EVENT_ERROR), 0u);
    std::lock_guard lk(s->mu);
    ASSERT_FALSE(s->events.empty());
    EXPECT_EQ(s->events.back(), TOVI_SUB_EVENT_CLOSED);
  }
  // A lag (a thread held up for over 1024 messages) would have left its own text before the close.
  auto before_close = [](Seen& s, const std::string& otherwise) {
    return s.count(TOVI_SUB_EVENT_LAGGED) == 0 ? otherwise : s.texts[s.texts.size() - 2];
  };
  EXPECT_EQ(host_closed.texts.back(), before_close(host_closed, "tovi_hand_enable: NULL device"));
  EXPECT_EQ(plain.texts.back(), before_close(plain, ""));
  EXPECT_EQ(device_gone.texts.back(), "subscription stream disconnected");
}

TEST_F(SubscriptionExports, ASlowCallbackIsToldHowManyFramesItLost) {
  Seen seen;
  seen.delay_ms = 5;
  ToviSubscription* sub = nullptr;
  ASSERT_EQ(tovi_sub_open(dev, "imu", &Seen::on_event, &seen, &sub), TOVI_OK) << last_error();
  EXPECT_TRUE(tovi_testing::eventually([&] { return seen.count(TOVI_SUB_EVENT_LAGGED) > 0; }, 10s));
  tovi_sub_close(sub);
  std::lock_guard lk(seen.mu);
  std::size_t i = 0;
  for (auto e : seen.events) {
    if (e == TOVI_SUB_EVENT_DATA) continue;
    if (e == TOVI_SUB_EVENT_LAGGED) {
      EXPECT_GT(seen.lagged[i], 0u);
      EXPECT_EQ(seen.texts[i], "subscription lagged, skipped " + std::to_string(seen.lagged[i]) + " frame(s)");
    }
    ++i;
  }
}

TEST_F(SubscriptionExports, ClosingFromItsOwnCallbackDoesNotWaitForItself) {
  // The close returns inside the tenth data callback; nothing comes after it, not even a Closed.
  Seen seen;
  seen.close_after = 10;
  ToviSubscription* sub = nullptr;
  ASSERT_EQ(tovi_sub_open(dev, "imu", &Seen::on_event, &seen, &sub), TOVI_OK) << last_error();
  seen.self = sub;
  ASSERT_TRUE(tovi_testing::eventually([&] { return seen.self.load() == nullptr && seen.count(TOVI_SUB_EVENT_DATA) >= 10; }, 5s));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.seqs.size(), 10u);
  EXPECT_EQ(seen.events.size(), 10u);
  EXPECT_EQ(seen.events.back(), TOVI_SUB_EVENT_DATA);
}

// Many subscriptions of one busy topic: for each, every message that reached the host while it
// was open is either delivered or counted in a LAGGED event (the payload counts the frames). A
// message that no subscription got was lost on the way to the host (a datagram the kernel
// dropped on a loaded machine), which the library cannot tell anyone of.
struct Tally {
  uint64_t lagged = 0;
  std::vector<uint64_t> seqs;  // of the data events, in order
  static void on_event(uint8_t event, const uint8_t* data, size_t len, uint64_t, uint64_t lagged, void* user_data) {
    auto* t = static_cast<Tally*>(user_data);
    if (event == TOVI_SUB_EVENT_LAGGED) t->lagged += lagged;
    if (event != TOVI_SUB_EVENT_DATA || len < 8) return;
    uint64_t seq = 0;
    std::memcpy(&seq, data, 8);
    t->seqs.push_back(seq);
  }
};

TEST(SubscriptionFanout, AThousandSubscriptionsOfOneTopicAccountForEveryMessage) {
  tovi_testing::TempHome home;
  GloveSim glove({}, unique("FANGLV"), [](tovi_sim::SimConfig& c) { c.stream_rate_hz = 500; });
  ToviConnectOptions o = quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(glove.address(), unique("fan"), &o, &dev), TOVI_OK) << last_error();
  constexpr std::size_t kSubs = 1000;
  std::vector<Tally> tallies(kSubs);
  std::vector<ToviSubscription*> subs(kSubs, nullptr);
  const auto close_all = [&] {
    for (auto*& s : subs) tovi_sub_close(std::exchange(s, nullptr));
  };
  for (std::size_t i = 0; i < kSubs; ++i) {
    if (tovi_sub_open(dev, "imu", &Tally::on_event, &tallies[i], &subs[i]) != TOVI_OK) {
      ADD_FAILURE() << "subscription " << i << ": " << last_error();
      close_all();  // none of them may call into a tally once the test has gone
      tovi_dev_disconnect(dev);
      tovi_dev_release(dev);
      return;
    }
  }
  std::this_thread::sleep_for(3s);
  close_all();
  std::vector<uint64_t> arrived;
  for (const auto& t : tallies) arrived.insert(arrived.end(), t.seqs.begin(), t.seqs.end());
  std::sort(arrived.begin(), arrived.end());
  arrived.erase(std::unique(arrived.begin(), arrived.end()), arrived.end());
  std::size_t unaccounted = 0, silent = 0, disordered = 0;
  uint64_t delivered = 0, lagged = 0;
  for (const auto& t : tallies) {
    if (t.seqs.empty()) {
      ++silent;
      continue;
    }
    if (!std::is_sorted(t.seqs.begin(), t.seqs.end())) ++disordered;
    const auto reached = static_cast<uint64_t>(std::upper_bound(arrived.begin(), arrived.end(), t.seqs.back()) -
                                               std::lower_bound(arrived.begin(), arrived.end(), t.seqs.front()));
    if (t.seqs.size() + t.lagged < reached) ++unaccounted;
    delivered += t.seqs.size();
    lagged += t.lagged;
  }
  EXPECT_EQ(silent, 0u);
  EXPECT_EQ(disordered, 0u);
  EXPECT_EQ(unaccounted, 0u) << "subscriptions whose gaps were not all reported";
  RecordProperty("delivered", std::to_string(delivered));
  RecordProperty("lagged", std::to_string(lagged));
  RecordProperty("arrived", std::to_string(arrived.size()));
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

// Bytes the process has allocated and not freed (the sanitizer's count under ASan).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
  // The C runtime's heap, walked: the bytes of the blocks in use.
  std::size_t used = 0;
  _HEAPINFO h{};
  while (_heapwalk(&h) == _HEAPOK) {
    if (h._useflag == _USEDENTRY) used += h._size;
  }
  return used;
#else
  return mallinfo2().uordblks;
#endif
}

void ignore_event(uint8_t, const uint8_t*, size_t, uint64_t, uint64_t, void*) {}

// Opening and closing subscriptions leaves nothing behind: the heap stays within a bound over many
// cycles, for a topic that stays subscribed between them (the hub entry is shared) and for one
// whose device stream is opened and cancelled every cycle.
TEST(SubscriptionChurn, OpenAndCloseCyclesLeaveTheHeapFlat) {
  tovi_testing::TempHome home;
  GloveSim glove({}, unique("CHURN"), [](tovi_sim::SimConfig& c) {
    fast_stream(c);
    c.keep_log = false;  // the simulated device's own record of what it received would grow
  });
  // Thousands of cycles beside a fast stream: under wine on a busy machine the heartbeats wait
  // behind them, and at a third of a second a request the device was lost halfway.
  ToviConnectOptions o = streaming_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(glove.address(), unique("churn"), &o, &dev), TOVI_OK) << last_error();
  for (const bool shared_entry : {true, false}) {
    SCOPED_TRACE(shared_entry ? "entry kept open" : "entry opened every cycle");
    ToviSubscription* anchor = nullptr;
    if (shared_entry) {
      ASSERT_EQ(tovi_sub_open(dev, "imu", &ignore_event, nullptr, &anchor), TOVI_OK) << last_error();
    }
    constexpr int kCycles = 5000;
    auto cycle = [&](int n) {
      for (int i = 0; i < n; ++i) {
        ToviSubscription* sub = nullptr;
        ASSERT_EQ(tovi_sub_open(dev, "imu", &ignore_event, nullptr, &sub), TOVI_OK) << last_error();
        tovi_sub_close(sub);
      }
    };
    cycle(kCycles / 10);  // caches, pools and first-use state settle
    const auto before = static_cast<long long>(heap_in_use());
    cycle(kCycles);
    const auto growth = static_cast<long long>(heap_in_use()) - before;
    std::printf("heap growth over %d cycles: %lld bytes\n", kCycles, growth);
    // Other threads' work moves the count by up to some hundred kilobytes either way, whatever
    // the number of cycles; a structure kept for every ended stream (its channel of 1024 slots,
    // some kilobytes) would pass this bound many times over. The benchmark checks 100,000 cycles.
    EXPECT_LT(growth, 1024 * 1024);
    tovi_sub_close(anchor);
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

// The hub knows a device by its serial number; the host named it otherwise.
TEST(SubscriptionRate, GoesToTheDeviceUnderItsHubName) {
  tovi_testing::TempHome home;
  tovi_sim::ManagerGloveOptions mo;
  mo.device_type = 2;  // a kind whose "imu" takes rate control
  mo.extra.push_back({"rate/request", 0x02, 0x0224, false, {}});
  GloveSim glove(mo, unique("RATE"), [](tovi_sim::SimConfig& c) {
    fast_stream(c);
    c.set_reply_value = tovi_sim::postcard_varint(50);  // the rate the device applied
  });
  ToviDevice* dev = nullptr;
  ToviConnectOptions o = quick_options();
  ASSERT_EQ(connect_addr(glove.address(), unique("rate"), &o, &dev), TOVI_OK) << last_error();
  Seen seen;
  ToviSubscription* sub = nullptr;
  ASSERT_EQ(tovi_sub_open(dev, "imu", &Seen::on_event, &seen, &sub), TOVI_OK) << last_error();
  uint16_t granted = 0;
  EXPECT_EQ(tovi_sub_set_rate(sub, 50, &granted), TOVI_OK) << last_error();
  EXPECT_EQ(granted, 50);
  EXPECT_EQ(tovi_sub_set_rate(sub, 0, nullptr), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_sub_set_rate(nullptr, 0, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_sub_set_rate: NULL sub");
  tovi_sub_close(sub);
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

// An IMU record in postcard: header (seq, timestamp, frame id), then 37 doubles.
std::vector<uint8_t> imu_payload(uint64_t seq) {
  std::vector<uint8_t> b;
  auto var = [&](uint64_t v) {
    do {
      uint8_t byte = v & 0x7F;
      v >>= 7;
      if (v != 0) byte |= 0x80;
      b.push_back(byte);
    } while (v != 0);
  };
  var(seq);
  var(1000 + seq);
  var(4);
  for (char c : std::string("palm")) b.push_back(static_cast<uint8_t>(c));
  for (int i = 0; i < 37; ++i) {
    const double v = i;
    uint8_t r[8];
    std::memcpy(r, &v, 8);
    b.insert(b.end(), r, r + 8);
  }
  return b;
}

// A typed subscription: the raw callback hands each payload to the record's decoder, which
// calls the typed callback.
struct TypedSeen {
  std::mutex mu;
  std::vector<std::pair<uint8_t, int64_t>> calls;  // event, seq of the record (-1: none)
  std::vector<std::string> errors;
  static void on_imu(uint8_t event, const ToviImuData* msg, void* user_data) {
    auto* s = static_cast<TypedSeen*>(user_data);
    std::lock_guard lk(s->mu);
    s->calls.emplace_back(event, msg != nullptr ? static_cast<int64_t>(msg->header.seq) : -1);
    if (event == TOVI_SUB_EVENT_ERROR) s->errors.push_back(last_error());
  }
  static void trampoline(uint8_t event, const uint8_t* data, size_t len, uint64_t, uint64_t, void* user_data) {
    __tovi_decode_imu_data(event, data, len, &TypedSeen::on_imu, user_data);
  }
};

TEST(TypedSubscription, ACorruptPayloadGivesOneErrorThenData) {
  tovi_testing::TempHome home;
  GloveSim glove({}, unique("TYPED"), [](tovi_sim::SimConfig& c) {
    c.stream_rate_hz = 200;
    c.stream_payload = [](uint16_t, uint16_t, uint64_t n, uint64_t) {
      return n == 0 ? std::vector<uint8_t>{0xFF} : imu_payload(n);
    };
  });
  ToviDevice* dev = nullptr;
  ToviConnectOptions o = quick_options();
  ASSERT_EQ(connect_addr(glove.address(), unique("typed"), &o, &dev), TOVI_OK) << last_error();
  TypedSeen seen;
  ToviSubscription* sub = nullptr;
  ASSERT_EQ(tovi_sub_open(dev, "imu", &TypedSeen::trampoline, &seen, &sub), TOVI_OK) << last_error();
  ASSERT_TRUE(tovi_testing::eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.calls.size() >= 3;
  }));
  tovi_sub_close(sub);
  std::lock_guard lk(seen.mu);
  ASSERT_GE(seen.calls.size(), 3u);
  EXPECT_EQ(seen.calls[0], std::make_pair(uint8_t{TOVI_SUB_EVENT_ERROR}, int64_t{-1}));
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_FALSE(seen.errors[0].empty());
  EXPECT_EQ(seen.calls[1], std::make_pair(uint8_t{TOVI_SUB_EVENT_DATA}, int64_t{1}));
  EXPECT_EQ(seen.calls[2], std::make_pair(uint8_t{TOVI_SUB_EVENT_DATA}, int64_t{2}));
  EXPECT_EQ(seen.calls.back(), std::make_pair(uint8_t{TOVI_SUB_EVENT_CLOSED}, int64_t{-1}));
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

TEST_F(SubscriptionExports, PathsAreRouted) {
  Seen seen;
  ToviSubscription* sub = reinterpret_cast<ToviSubscription*>(0x1);
  struct Case {
    bool with_device;
    const char* path;
    ToviStatus status;
    const char* text;
  };
  const Case cases[] = {
      {false, "imu", TOVI_ERR_NOT_FOUND,
       "tovi_sub_open: path 'imu' not found in global topics, and no device handle was provided to look up "
       "device-scope topics"},
      {true, "debug/raw_dump", TOVI_ERR_NOT_FOUND,
       "tovi_sub_open: path 'debug/raw_dump' not found in device or global topics"},
      {true, "nothing/here", TOVI_ERR_NOT_FOUND,
       "tovi_sub_open: path 'nothing/here' not found in device or global topics"},
      {true, nullptr, TOVI_ERR_INVALID_ARG, "null string pointer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovi_sub_open(c.with_device ? dev : nullptr, c.path, &Seen::on_event, &seen, &sub), c.status);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(sub, reinterpret_cast<ToviSubscription*>(0x1));
  }
  EXPECT_EQ(tovi_sub_open(dev, "imu", &Seen::on_event, &seen, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_sub_open: NULL out_sub");
  EXPECT_EQ(tovi_sub_open(dev, "imu", nullptr, &seen, &sub), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_sub_open: NULL callback");
  tovi_sub_close(nullptr);
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(SubscriptionExports, FramesOfReferenceNeedADeviceThatProvidesThem) {
  // The glove here provides no "tf": nothing is listed, and the typed subscribe is refused
  // (its callback box is freed, which the leak check sees).
  ToviTopicInfo* t = nullptr;
  size_t n = 9;
  ASSERT_EQ(tovi_list_global_topics(&t, &n), TOVI_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_NE(t, nullptr) << "an empty list is count 0 with a pointer that is not NULL";
  tovi_topic_array_free(t, n);
  ToviSubscription* sub = nullptr;
  auto cb = [](uint8_t, const ToviFrameTransforms*, void*) {};
  EXPECT_EQ(tovi_subscribe_tf(cb, nullptr, &sub), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(),
            "tovi_sub_open: path 'tf' not found in global topics, and no device handle was provided to look up "
            "device-scope topics");
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(tovi_subscribe_tf_static(nullptr, nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_subscribe_tf_static: NULL out_sub");
  EXPECT_EQ(tovi_subscribe_tf(nullptr, nullptr, &sub), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_subscribe_tf: NULL callback");
}

}  // namespace

namespace {

using c_sim::left_hand;
using c_sim::right_hand;
using c_sim::with_palm_and_side;

struct Wrists {
  std::mutex mu;
  std::set<std::string> children;
  std::atomic<int> errors{0};
  static void on_frames(uint8_t event, const ToviFrameTransforms* frames, void* user_data) {
    auto* w = static_cast<Wrists*>(user_data);
    if (event != TOVI_SUB_EVENT_DATA || frames == nullptr) {
      if (event == TOVI_SUB_EVENT_ERROR) w->errors.fetch_add(1);
      return;
    }
    std::lock_guard lk(w->mu);
    for (size_t i = 0; i < frames->transforms_count; ++i) w->children.insert(frames->transforms[i].child_frame_id);
  }
  std::set<std::string> seen() {
    std::lock_guard lk(mu);
    return children;
  }
};

TEST(GlobalFrames, TwoGlovesAreListedOnceAndOneSubscriptionHearsBoth) {
  tovi_testing::TempHome home;
  GloveSim right(with_palm_and_side(), unique("TFR"), right_hand);
  GloveSim left(with_palm_and_side(), unique("TFL"), left_hand);
  ToviConnectOptions o = quick_options();
  ToviDevice* devs[2] = {nullptr, nullptr};
  ASSERT_EQ(connect_addr(right.address(), unique("tfr"), &o, &devs[0]), TOVI_OK) << last_error();
  ASSERT_EQ(connect_addr(left.address(), unique("tfl"), &o, &devs[1]), TOVI_OK) << last_error();

  ToviTopicInfo* topics = nullptr;
  size_t n = 0;
  ASSERT_EQ(tovi_list_global_topics(&topics, &n), TOVI_OK) << last_error();
  std::vector<std::string> tf_rows;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(topics[i].scope, 1u) << topics[i].path;
    if (std::string(topics[i].path) == "tf") tf_rows.push_back(topics[i].path);
  }
  tovi_topic_array_free(topics, n);
  EXPECT_EQ(tf_rows.size(), 1u);

  Wrists wrists;
  ToviSubscription* sub = nullptr;
  ASSERT_EQ(tovi_subscribe_tf(&Wrists::on_frames, &wrists, &sub), TOVI_OK) << last_error();
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(tovi_testing::eventually([&] { return wrists.seen().size() == 2; }, 10s));
  EXPECT_EQ(wrists.seen(), (std::set<std::string>{"l_wrist", "r_wrist"}));
  EXPECT_EQ(wrists.errors.load(), 0);

  // The merged stream has no single device whose rate could change.
  uint16_t granted = 77;
  EXPECT_EQ(tovi_sub_set_rate(sub, 50, &granted), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "tovi_sub_set_rate: rate control unavailable for global subscriptions");
  EXPECT_EQ(granted, 77u);
  tovi_sub_close(sub);
  for (auto* d : devs) {
    tovi_dev_disconnect(d);
    tovi_dev_release(d);
  }
}

}  // namespace
