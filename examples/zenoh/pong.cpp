// Echoes every sample on test/ping back on test/pong (for -t ms, or until interrupted).
#include "common.hpp"

int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "test/ping");
  auto s = example::open_or_exit(a);
  auto pub = s.declare_publisher("test/pong");
  if (!pub) return std::fprintf(stderr, "%s\n", pub.error().message.c_str()), 1;
  auto& p = *pub;
  auto sub = s.declare_subscriber(a.key, [&p](const tovi_client::zenoh::Sample& x) { (void)p.put(x.payload); });
  if (!sub) return std::fprintf(stderr, "%s\n", sub.error().message.c_str()), 1;
  example::run_until_signal(a.ms);
}
