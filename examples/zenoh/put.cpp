// Publishes a payload on a key once a second (5 times, or for -t ms).
#include <fmt/format.h>

#include "common.hpp"

int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "demo/example/put", "Put from tovi");
  auto s = example::open_or_exit(a);
  auto pub = s.declare_publisher(a.key);
  if (!pub) return std::fprintf(stderr, "%s\n", pub.error().message.c_str()), 1;
  const int n = a.ms < 0 ? 5 : static_cast<int>(a.ms / 1000 + 1);
  for (int i = 0; i < n && !example::g_stop; ++i) {
    const std::string text = fmt::format("[{}] {}", i, a.payload);
    std::printf("put %s: %s\n", a.key.c_str(), text.c_str());
    std::fflush(stdout);
    (void)pub->put(text);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
