// Thread names and CPU time, random bytes, UUIDs and interface addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "tovi_core/platform/net.hpp"
#include "tovi_core/platform/random.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_testing/kept_to_processors.hpp"
#include "tovi_core/platform/thread_exit.hpp"

namespace platform = tovi_core::platform;

namespace {

TEST(ThreadName, FullNameKeptOsNameCut) {
  struct Case {
    std::string name;
    std::string os;
  };
  const Case cases[] = {
      {"tovi-recording-monitor", "tovi-recording-"},
      {"tovi-bridge", "tovi-bridge"},
      {"caliber-ik-3", "caliber-ik-3"},
      {"exactly15bytes!", "exactly15bytes!"},
      // 5 + 3 * 3 = 14 bytes; the next character would end at 17, so it is left out.
      {"tovi-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5", "tovi-\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {std::string("nul\0after", 9), "nul"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string full, os;
    std::thread t([&] {
      platform::set_current_thread_name(c.name);
      full = platform::current_thread_name();
      os = platform::os_thread_name();
    });
    t.join();
    EXPECT_EQ(full, c.name);
    EXPECT_EQ(os, c.os) << c.name;
    EXPECT_EQ(platform::os_thread_name_part(c.name), c.os);
  }
}

TEST(ThreadName, AVeryLongNameKeepsItsFirst127Bytes) {
  // 126 ASCII bytes, then a 3-byte character that would end at 129: it is left out whole.
  const std::string name = std::string(126, 'n') + "\xE6\x97\xA5" + "tail";
  std::string full;
  std::thread t([&] {
    platform::set_current_thread_name(std::string(300, 'x'));
    platform::set_current_thread_name(name);
    full = platform::current_thread_name();
  });
  t.join();
  EXPECT_EQ(full, std::string(126, 'n'));
}

TEST(ThreadName, PerThread) {
  std::string seen_in_other;
  std::thread named([&] { platform::set_current_thread_name("tovi-log-writer"); });
  named.join();
  std::thread other([&] { seen_in_other = platform::current_thread_name(); });
  other.join();
  EXPECT_EQ(seen_in_other, "");
}

// A thread-local object's destructor runs on the object as the thread left it, in every thread
// (on Windows the emulated TLS once freed the storage first, and the destructors wrote to freed
// heap blocks).
struct TlsProbe {
  static constexpr std::uint32_t kAlive = 0xC0FFEE;
  std::uint32_t magic = kAlive;
  std::string text = std::string(64, 'x');
  ~TlsProbe();
};
std::atomic<int> g_intact{0}, g_broken{0};
TlsProbe::~TlsProbe() {
  (magic == kAlive && text == std::string(64, 'x') ? g_intact : g_broken).fetch_add(1);
  magic = 0;
}
thread_local TlsProbe t_probe;

TEST(ThreadLocal, DestructorsSeeTheirObjectAtThreadExit) {
  constexpr int kThreads = 64;
  for (int round = 0; round < kThreads / 8; ++round) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([] { t_probe.text[0] = 'x'; });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(g_broken.load(), 0);
  EXPECT_EQ(g_intact.load(), kThreads);
}

// Threads in a ring hand a turn on through one word, each asleep on it until its turn: no wake
// is lost between a sleeper's last look and its sleep (MinGW's std::atomic wait lost some, and
// then every thread slept for good).
TEST(AddressWait, NoHandOffIsLost) {
  constexpr std::uint32_t kThreads = 3;
  constexpr int kRounds = 30000;
  struct Shared {
    std::atomic<std::uint32_t> turn{0};
    std::atomic<std::uint32_t> finished{0};
  };
  auto shared = std::make_shared<Shared>();
  auto player = [shared](std::uint32_t me) {
    for (int i = 0; i < kRounds; ++i) {
      for (std::uint32_t t; (t = shared->turn.load(std::memory_order_acquire)) != me;)
        platform::wait_on_word(shared->turn, t);
      shared->turn.store((me + 1) % kThreads, std::memory_order_release);
      platform::wake_all_on_word(shared->turn);
    }
    shared->finished.fetch_add(1);
  };
  std::vector<std::thread> ring;
  for (std::uint32_t i = 0; i < kThreads; ++i) ring.emplace_back(player, i);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shared->finished.load() < kThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool all = shared->finished.load() == kThreads;
  for (auto& t : ring) {
    if (all) t.join();
    else t.detach();  // asleep for good: left to the process's end
  }
  EXPECT_TRUE(all) << "a wake was lost; the threads sleep";
}

TEST(ThreadCpuTime, CountsWorkNotWaiting) {
  const std::int64_t t0 = platform::current_thread_cpu_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::int64_t t1 = platform::current_thread_cpu_ns();
  // A clock that counts in ticks (Windows, wine: 10 to 16 ms) may charge the tick the thread woke
  // in; the 30 ms asleep are never counted.
  constexpr std::int64_t kOneTickAtMost = 20'000'000;
  EXPECT_LT(t1 - t0, kOneTickAtMost) << "asleep for 30 ms";
  // Busy until 20 ms of CPU time have passed: never more CPU than wall-clock time, give or take
  // one step of the clock (a system that counts CPU time in ticks, as Windows does, may count
  // the tick under way at once).
  const auto start = std::chrono::steady_clock::now();
  std::int64_t used = 0;
  std::int64_t step = 0;
  while (used < 20'000'000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    const std::int64_t now = platform::current_thread_cpu_ns() - t1;
    if (now > used && (step == 0 || now - used < step)) step = now - used;
    used = now;
  }
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(used, 20'000'000);
  EXPECT_LE(used, wall.count() + std::max<std::int64_t>(step, 1'000'000));
  // Another thread's work is not this thread's.
  const std::int64_t t3 = platform::current_thread_cpu_ns();
  std::thread([] {
    const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    while (std::chrono::steady_clock::now() < stop) {
    }
  }).join();
  EXPECT_LT(platform::current_thread_cpu_ns() - t3, kOneTickAtMost) << "another thread's 30 ms";
}

#if defined(__linux__)
// A thread that may run on some processors only counts those, and a thread it starts inherits them.
TEST(UsableCpus, FollowTheThreadsAffinity) {
  const unsigned all = platform::usable_cpu_count();
  ASSERT_GE(all, 1u);
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    tovi_testing::KeptToProcessors kept(n);
    if (!kept.ok()) continue;  // a machine with fewer processors
    EXPECT_EQ(platform::usable_cpu_count(), static_cast<unsigned>(n));
    unsigned child = 0;
    std::thread([&] { child = platform::usable_cpu_count(); }).join();
    EXPECT_EQ(child, static_cast<unsigned>(n));
  }
  EXPECT_EQ(platform::usable_cpu_count(), all);
}
#elif defined(_WIN32)
// A process that may run on one processor of several counts that one.
TEST(UsableCpus, FollowTheProcessAffinity) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  const unsigned all = platform::usable_cpu_count();
  ASSERT_GE(all, 1u);
  const DWORD_PTR lowest = process & (~process + 1);
  if (lowest == process) GTEST_SKIP() << "one processor only";
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest));
  const unsigned one = platform::usable_cpu_count();
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process));
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(platform::usable_cpu_count(), all);
}
#endif

TEST(WaitOnWord, WakeAllWakesEverySleeper) {
  std::atomic<std::uint32_t> word{0};
  std::atomic<int> awake{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 8; ++i) {
    sleepers.emplace_back([&] {
      while (word.load(std::memory_order_acquire) == 0) platform::wait_on_word(word, 0);
      ++awake;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  word.store(1, std::memory_order_release);
  platform::wake_all_on_word(word);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(awake.load(), 8);
}

// What the objects of thread_owned saw when they were destroyed.
struct Ends {
  std::mutex mu;
  std::vector<std::string> seen;  // "<owner>:<intact|freed>"
};
Ends g_ends;

struct Owned {
  static constexpr std::uint64_t kAlive = 0x0DDC0FFEE0DDF00Dull;
  std::uint64_t magic = kAlive;
  std::string owner = "none";
  ~Owned() {
    std::lock_guard lk(g_ends.mu);
    g_ends.seen.push_back(owner + (magic == kAlive ? ":intact" : ":freed"));
    magic = 0;
  }
};
thread_local Owned* t_owned = nullptr;

// A thread's own object is destroyed once, when its thread ends, while its memory is still its
// own; the calls registered for a thread's end run last-registered first.
TEST(ThreadOwned, DestroyedIntactOnceWhenItsThreadEnds) {
  {
    std::lock_guard lk(g_ends.mu);
    g_ends.seen.clear();
  }
  platform::thread_owned(t_owned).owner = "main";
  for (int i = 0; i < 3; ++i) {
    std::thread([i] {
      Owned& o = platform::thread_owned(t_owned);
      EXPECT_EQ(&platform::thread_owned(t_owned), &o);  // made once per thread
      EXPECT_EQ(o.owner, "none");
      o.owner = "thread" + std::to_string(i);
    }).join();
  }
  std::thread([] {}).join();  // a thread that never asks makes none
  std::vector<int> order;
  std::thread([&] {
    platform::at_thread_exit([](void* v) { static_cast<std::vector<int>*>(v)->push_back(1); }, &order);
    platform::at_thread_exit([](void* v) { static_cast<std::vector<int>*>(v)->push_back(2); }, &order);
  }).join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  std::lock_guard lk(g_ends.mu);
  EXPECT_EQ(g_ends.seen, (std::vector<std::string>{"thread0:intact", "thread1:intact", "thread2:intact"}));
  EXPECT_EQ(platform::thread_owned(t_owned).owner, "main");  // still there
}

// A call at a thread's end may use the thread's own objects and register more calls: the object
// it meets is intact (one destroyed before is made anew, its slot null again), and the calls it
// registers run, after it, while the thread still ends.
thread_local Owned* t_late = nullptr;
TEST(ThreadOwned, ACallAtTheThreadsEndMayMakeAndRegisterMore) {
  {
    std::lock_guard lk(g_ends.mu);
    g_ends.seen.clear();
  }
  std::vector<std::string> order;
  std::thread([&] {
    platform::at_thread_exit(
        [](void* v) {
          auto& order = *static_cast<std::vector<std::string>*>(v);
          // Destroyed before this call ran (registered later): made anew, and destroyed again.
          order.push_back(t_late == nullptr ? "late:gone" : "late:" + t_late->owner);
          platform::thread_owned(t_late).owner = "again";
          platform::at_thread_exit([](void* w) { static_cast<std::vector<std::string>*>(w)->push_back("more"); }, v);
        },
        &order);
    platform::thread_owned(t_late).owner = "first";
  }).join();
  EXPECT_EQ(order, (std::vector<std::string>{"late:gone", "more"}));
  std::lock_guard lk(g_ends.mu);
  EXPECT_EQ(g_ends.seen, (std::vector<std::string>{"first:intact", "again:intact"}));
}

TEST(Random, BytesVary) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(platform::random_bytes(a).ok());
  ASSERT_TRUE(platform::random_bytes(b).ok());
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(platform::random_bytes(std::span<std::uint8_t>()).ok());
  EXPECT_NE(platform::random_u64(), platform::random_u64());
}

TEST(Random, UuidV4) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto u = platform::Uuid::new_v4();
    EXPECT_EQ(u.version(), 4u);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    const std::string h = u.hyphenated();
    ASSERT_EQ(h.size(), 36u);
    for (std::size_t k = 0; k < h.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(h[k], '-');
      else EXPECT_TRUE((h[k] >= '0' && h[k] <= '9') || (h[k] >= 'a' && h[k] <= 'f')) << h;
    }
    EXPECT_EQ(h[14], '4');
    EXPECT_EQ(u.simple().size(), 32u);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 500u);

  platform::Uuid fixed;
  for (int i = 0; i < 16; ++i) fixed.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(fixed.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(fixed.simple(), "00112233445566778899aabbccddeeff");
}

TEST(Interfaces, LoopbackIsListed) {
  auto r = platform::ipv4_interfaces();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const platform::InterfaceAddress* lo = nullptr;
  for (const auto& a : *r) {
    EXPECT_FALSE(a.name.empty());
    if (a.address == platform::Ipv4Addr{{127, 0, 0, 1}}) lo = &a;
    if (a.broadcast) {
      EXPECT_TRUE(a.supports_broadcast());
    }
  }
  ASSERT_NE(lo, nullptr) << "no 127.0.0.1 interface";
  EXPECT_TRUE(lo->is_loopback());
  EXPECT_EQ(lo->netmask.to_string(), "255.0.0.0");
  EXPECT_FALSE(lo->broadcast.has_value());
}

TEST(Interfaces, AddressText) {
  platform::Ipv4Addr a{{192, 168, 1, 255}};
  EXPECT_EQ(a.to_string(), "192.168.1.255");
  EXPECT_EQ(a.to_u32(), 0xC0A801FFu);
}

}  // namespace
