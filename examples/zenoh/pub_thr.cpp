// Publishes -s byte samples on a key as fast as it can for -t ms (default 10 s) and prints the
// rate once a second, for throughput comparisons with other Zenoh implementations by hand.
#include <atomic>
#include <vector>

#include "common.hpp"

int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "test/thr");
  if (a.ms < 0) a.ms = 10000;
  if (a.size < 1 || a.size > (1 << 20)) return std::fprintf(stderr, "-s must be 1 to 1048576\n"), 2;
  auto s = example::open_or_exit(a);
  auto pub = s.declare_publisher(a.key);
  if (!pub) return std::fprintf(stderr, "%s\n", pub.error().message.c_str()), 1;
  const tovi_client::zenoh::Bytes payload(static_cast<std::size_t>(a.size), 1);
  std::signal(SIGINT, [](int) { example::g_stop = 1; });
  const auto start = std::chrono::steady_clock::now();
  auto mark = start;
  std::uint64_t n = 0, at_mark = 0;
  while (!example::g_stop && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(a.ms)) {
    for (int i = 0; i < 256; ++i) (void)pub->put(payload);
    n += 256;
    const auto now = std::chrono::steady_clock::now();
    if (now - mark >= std::chrono::seconds(1)) {
      const double secs = std::chrono::duration<double>(now - mark).count();
      std::printf("%.0f msg/s sent\n", static_cast<double>(n - at_mark) / secs);
      std::fflush(stdout);
      mark = now;
      at_mark = n;
    }
  }
}
