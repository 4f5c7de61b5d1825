/*
 * Finds a hub entry by exact device and topic name in the snapshot lists the hub returns, and puts
 * a deadline on a blocking receive by cancelling its token from a helper thread.
 */
#pragma once
// The hub tests' fixture: the simulated device and test tree (subscription_hub_sim.hpp), entry
// lookups and waits.
#include <gtest/gtest.h>

#include "tovi_testing/eventually.hpp"
#include "subscription_hub_sim.hpp"

namespace hub_test {

using tovi_testing::eventually;

inline std::optional<sh::EntrySnapshot> real_entry(const sh::SubscriptionHub& hub, const std::string& dev,
                                                   const std::string& topic) {
  for (auto& e : hub.real_entries()) {
    if (e.key.device == dev && e.key.topic == topic) return e;
  }
  return std::nullopt;
}
inline std::optional<sh::EntrySnapshot> virtual_entry(const sh::SubscriptionHub& hub, const std::string& dev,
                                                      const std::string& topic) {
  for (auto& e : hub.virtual_entries()) {
    if (e.key.device == dev && e.key.topic == topic) return e;
  }
  return std::nullopt;
}

// Receives with a deadline from a plain thread.
inline tovi_core::Result<sh::RawSample, tovi_core::rt::broadcast::RecvError> recv_for(
    sh::SampleReceiver& rx, std::chrono::milliseconds limit = 2000ms) {
  tovi_core::rt::CancellationToken stop;
  // Cancels the token once the limit passes, which ends a receive that got nothing. When the
  // receive returns first, the cancel after it ends this 1 ms polling loop; without it the join
  // would wait out the limit, 2 s by default.
  std::thread t([&] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stop.is_cancelled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    stop.cancel();
  });
  auto r = rx.blocking_recv(stop);
  stop.cancel();
  t.join();
  return r;
}

}  // namespace hub_test
