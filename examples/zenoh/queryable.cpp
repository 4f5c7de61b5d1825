// Answers queries on a key expression with a fixed payload until interrupted.
#include "common.hpp"

int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "demo/example/queryable", "Reply from tovi");
  auto s = example::open_or_exit(a);
  const std::string key = a.key, payload = a.payload;
  auto q = s.declare_queryable(key, [key, payload](const tovi_client::zenoh::Query& q) {
    std::printf("query %s (payload %zu bytes)\n", q.selector().c_str(), q.payload().size());
    std::fflush(stdout);
    // Reply on the queried key when it is concrete, else on our own key.
    const bool concrete = q.key().find('*') == std::string::npos;
    (void)q.reply(concrete ? q.key() : key, payload);
  });
  if (!q) return std::fprintf(stderr, "%s\n", q.error().message.c_str()), 1;
  example::run_until_signal(a.ms);
}
