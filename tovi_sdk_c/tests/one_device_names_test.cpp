// One device under several names through the C interface: concurrent connects of one simulated
// glove on 127.0.0.1, a connect beside another name's disconnect, and connects to a device the
// process holds (a live handle, a released one).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using c_sim::connect_addr;
using c_sim::GloveSim;
using c_sim::last_error;
using c_sim::unique;

// Concurrent hosts make the device see HELLOs retransmitted while another session is open; the
// simulated glove answers each as a new host (a real glove serves several sessions).
void many_hosts(tovi_sim::SimConfig& c) { c.reject_retransmitted_hello = false; }

// Options that leave the concurrent handshakes room on a busy machine.
ToviConnectOptions patient_options() {
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  o.zenoh_fallback = 0;
  o.auto_time_sync = 0;
  return o;
}

// The end events (CLOSED or ERROR) a subscription's callback saw.
struct Ends {
  std::atomic<int> ends{0};
  static void on_event(uint8_t event, const uint8_t*, size_t, uint64_t, uint64_t, void* user_data) {
    if (event == TOVI_SUB_EVENT_CLOSED || event == TOVI_SUB_EVENT_ERROR) {
      static_cast<Ends*>(user_data)->ends.fetch_add(1);
    }
  }
};

struct Attempt {
  std::string name;
  ToviStatus status = TOVI_OK;
  std::string error;
  ToviDevice* dev = nullptr;
};

struct OneDeviceNames : ::testing::Test {
  tovi_testing::TempHome home;
  GloveSim glove{{}, unique("ONEDEV"), many_hosts};
};

// Eight threads connect the glove at once under eight names, round after round: one of them
// gets the device, every other is refused with the name that has it, and the winner's
// disconnect ends no subscription but its own.
TEST_F(OneDeviceNames, ConcurrentConnectsUnderEightNamesHaveOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  const ToviConnectOptions o = patient_options();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Attempt> attempts(kThreads);
    for (int i = 0; i < kThreads; ++i) attempts[i].name = unique("c" + std::to_string(i) + "r");
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        Attempt& a = attempts[i];
        a.status = connect_addr(glove.address(), a.name, &o, &a.dev);
        if (a.status != TOVI_OK) a.error = last_error();
      });
    }
    for (auto& t : threads) t.join();

    std::vector<Attempt*> winners;
    for (auto& a : attempts) {
      if (a.status == TOVI_OK) winners.push_back(&a);
    }
    ASSERT_FALSE(winners.empty()) << "round " << round << ": " << attempts[0].error;
    EXPECT_EQ(winners.size(), 1u) << "round " << round;
    const std::string expected = "Unsupported operation: device " + glove.serial + " is already connected as '" +
                                 winners.front()->name + "'";
    for (const auto& a : attempts) {
      if (a.status == TOVI_OK) continue;
      EXPECT_EQ(a.status, TOVI_ERR_UNSUPPORTED) << "round " << round << " " << a.name << ": " << a.error;
      if (winners.size() == 1) {
        EXPECT_EQ(a.error, expected) << "round " << round;
      }
    }

    // Each winner holds a subscription; the first one's disconnect ends only its own.
    std::vector<Ends> ends(winners.size());
    std::vector<ToviSubscription*> subs(winners.size(), nullptr);
    for (std::size_t w = 0; w < winners.size(); ++w) {
      EXPECT_EQ(tovi_sub_open(winners[w]->dev, "imu", &Ends::on_event, &ends[w], &subs[w]), TOVI_OK) << last_error();
    }
    EXPECT_EQ(tovi_dev_disconnect(winners.front()->dev), TOVI_OK) << last_error();
    if (subs.front() != nullptr) {
      EXPECT_TRUE(tovi_testing::eventually([&] { return ends.front().ends.load() > 0; }, 10s))
          << "the disconnected device's subscription did not end";
    }
    for (std::size_t w = 1; w < winners.size(); ++w) {
      EXPECT_EQ(ends[w].ends.load(), 0) << "round " << round << ": " << winners[w]->name
                                        << "'s subscription ended with another name's disconnect";
      EXPECT_EQ(tovi_dev_is_connected(winners[w]->dev), 1);
    }
    for (auto* s : subs) tovi_sub_close(s);
    for (auto* w : winners) {
      tovi_dev_disconnect(w->dev);
      tovi_dev_release(w->dev);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// One thread connects the glove as one name, disconnects and releases it, again and again;
// another connects it as a second name and subscribes at once. Every connect that succeeds
// gives a device that is connected and whose topic opens.
TEST_F(OneDeviceNames, AConnectBesideAnotherNamesDisconnectGivesAUsableDevice) {
  // A refusal while the other name holds the glove comes at once from the process's own records,
  // so the second name tries until it has connected kWins times (or the deadline), not a fixed
  // number of times that a run of refusals could use up.
  constexpr int kWins = 50;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const ToviConnectOptions o = patient_options();
  const std::string ra = unique("ra"), rb = unique("rb");
  std::atomic<bool> b_done{false};
  std::atomic<int> a_ok{0};
  std::thread a([&] {
    while (!b_done.load()) {
      ToviDevice* dev = nullptr;
      if (connect_addr(glove.address(), ra, &o, &dev) != TOVI_OK) continue;
      a_ok.fetch_add(1);
      tovi_dev_disconnect(dev);
      tovi_dev_release(dev);
    }
  });
  std::vector<std::string> faults;
  int b_ok = 0;
  for (int i = 0; b_ok < kWins && std::chrono::steady_clock::now() < deadline; ++i) {
    ToviDevice* dev = nullptr;
    const ToviStatus s = connect_addr(glove.address(), rb, &o, &dev);
    if (s != TOVI_OK) {
      const std::string e = last_error();
      if (e.find("is already connected as '" + ra + "'") == std::string::npos) faults.push_back("connect: " + e);
      std::this_thread::yield();
      continue;
    }
    ++b_ok;
    if (tovi_dev_is_connected(dev) != 1) faults.push_back("connect " + std::to_string(i) + ": not connected");
    ToviSubscription* sub = nullptr;
    Ends ends;
    if (tovi_sub_open(dev, "imu", &Ends::on_event, &ends, &sub) != TOVI_OK) {
      faults.push_back("subscribe after connect " + std::to_string(i) + ": " + last_error());
    }
    tovi_sub_close(sub);
    tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
  b_done.store(true);
  a.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  EXPECT_GT(b_ok, 0);
  EXPECT_GT(a_ok.load(), 0);
}

// A device that serves one host, as devices and tovi-sim do.
void one_host(tovi_sim::SimConfig& c) { c.one_session = true; }

// A connect to the address of a device this process holds is answered from the process's own
// records, with no word to the device (which would refuse a second session): under another name
// while the first handle lives, and after that handle is released while connected (the device
// stays connected under its name until the process ends) under the same name and another one.
TEST_F(OneDeviceNames, AReleasedConnectedHandleKeepsItsNameAndDevice) {
  GloveSim device({}, unique("ONEHOST"), one_host);
  const ToviConnectOptions o = patient_options();
  const std::string first = unique("first");
  const std::string taken =
      "Unsupported operation: device " + device.serial + " is already connected as '" + first + "'";
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(device.address(), first, &o, &dev), TOVI_OK) << last_error();
  const std::size_t hellos = device.sim->count_received(tovi_core::link::msg::HELLO);

  ToviDevice* beside = nullptr;
  EXPECT_EQ(connect_addr(device.address(), unique("beside"), &o, &beside), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(beside, nullptr);
  EXPECT_EQ(last_error(), taken);
  EXPECT_EQ(tovi_dev_is_connected(dev), 1);
  tovi_dev_release(dev);

  ToviDevice* again = nullptr;
  EXPECT_EQ(connect_addr(device.address(), first, &o, &again), TOVI_ERR_INTERNAL);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(last_error(), "Internal error: Protocol error: Alias '" + first + "' already in use by a connected device");

  ToviDevice* other = nullptr;
  EXPECT_EQ(connect_addr(device.address(), unique("second"), &o, &other), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(last_error(), taken);
  EXPECT_EQ(device.sim->count_received(tovi_core::link::msg::HELLO), hellos) << "the device was asked again";
}

}  // namespace
