// Prints every sample on a key expression until interrupted (or -t ms).
#include "common.hpp"

int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "demo/example/**");
  auto s = example::open_or_exit(a);
  auto sub = s.declare_subscriber(a.key, [](const tovi_client::zenoh::Sample& x) {
    std::printf("%s %s: %.*s\n", x.kind == tovi_client::zenoh::SampleKind::Put ? "PUT" : "DELETE", x.key.c_str(),
                static_cast<int>(x.payload.size()), reinterpret_cast<const char*>(x.payload.data()));
    std::fflush(stdout);
  });
  if (!sub) return std::fprintf(stderr, "%s\n", sub.error().message.c_str()), 1;
  example::run_until_signal(a.ms);
}
