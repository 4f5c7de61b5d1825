// Round trips: puts -s bytes on test/ping and waits for the echo on test/pong, -n times after a
// warm-up of -w ms (one second by default); prints each round trip in microseconds and then the
// median. A pong program (ours, or another Zenoh implementation's) answers. With -W poll the main
// thread waits for each echo by polling a counter instead of sleeping on a condition variable, as
// some other implementations' ping programs do, so the figure leaves out waking this thread.
#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common.hpp"

int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "test/ping");
  if (a.size < 1 || a.size > (1 << 20) || a.count < 1) return std::fprintf(stderr, "bad -s or -n\n"), 2;
  auto s = example::open_or_exit(a);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t echoes = 0;
  std::atomic<std::uint64_t> polled{0};
  auto sub = s.declare_subscriber("test/pong", [&](const tovi_client::zenoh::Sample&) {
    if (a.poll) {
      polled.fetch_add(1, std::memory_order_release);
      return;
    }
    {
      std::lock_guard lk(mu);
      ++echoes;
    }
    cv.notify_one();
  });
  auto pub = s.declare_publisher(a.key);
  if (!sub || !pub) return std::fprintf(stderr, "declare failed\n"), 1;
  const tovi_client::zenoh::Bytes payload(static_cast<std::size_t>(a.size), 1);
  auto once = [&]() -> bool {
    if (a.poll) {
      const std::uint64_t before = polled.load(std::memory_order_acquire);
      (void)pub->put(payload);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (polled.load(std::memory_order_acquire) == before) {
        if (std::chrono::steady_clock::now() > give_up) return false;
      }
      return true;
    }
    std::unique_lock lk(mu);
    const std::uint64_t before = echoes;
    lk.unlock();
    (void)pub->put(payload);
    lk.lock();
    return cv.wait_for(lk, std::chrono::seconds(1), [&] { return echoes > before; });
  };
  const auto warm_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.warmup_ms);
  while (std::chrono::steady_clock::now() < warm_end) (void)once();
  std::vector<double> us;
  for (long i = 0; i < a.count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!once()) return std::fprintf(stderr, "no echo\n"), 1;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  for (double v : us) std::printf("%.1f\n", v);
  std::sort(us.begin(), us.end());
  std::printf("p50 %.1f us, p99 %.1f us over %zu round trips\n", us[us.size() / 2], us[us.size() * 99 / 100], us.size());
}
