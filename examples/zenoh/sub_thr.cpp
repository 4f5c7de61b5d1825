// Counts the samples arriving on a key and prints their rate once a second, for -t ms (default
// 15 s), for throughput comparisons with other Zenoh implementations by hand.
#include <atomic>

#include "common.hpp"

int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "test/thr");
  if (a.ms < 0) a.ms = 15000;
  auto s = example::open_or_exit(a);
  std::atomic<std::uint64_t> n{0};
  auto sub = s.declare_subscriber(a.key, [&](const tovi_client::zenoh::Sample&) { n.fetch_add(1, std::memory_order_relaxed); });
  if (!sub) return std::fprintf(stderr, "%s\n", sub.error().message.c_str()), 1;
  std::signal(SIGINT, [](int) { example::g_stop = 1; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.ms);
  auto mark = std::chrono::steady_clock::now();
  while (!example::g_stop && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t got = n.exchange(0);
    if (got) std::printf("%.0f msg/s received\n", static_cast<double>(got) / std::chrono::duration<double>(now - mark).count());
    std::fflush(stdout);
    mark = now;
  }
}
