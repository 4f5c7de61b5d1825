// Liveliness: first argument is the action.
//   liveliness token -k KEY      declare a token until interrupted
//   liveliness sub   -k KEY      print tokens appearing/disappearing (with history)
//   liveliness get   -k KEY      list the tokens alive now
#include <cstring>

#include "common.hpp"

// Runs one of three liveliness actions on a session opened from the remaining options. token and
// sub hold their declaration in a local variable while run_until_signal blocks, for -t
// milliseconds or, by default, until SIGINT or SIGTERM; get prints one list and ends.
int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(argc < 2 ? stderr : stdout, "usage: %s token|sub|get [-k KEY] [options of the other examples]\n",
                 argv[0]);
    return argc < 2 ? 2 : 0;
  }
  const std::string action = argv[1];
  // Drops the action from the arguments: for "liveliness sub -k a", parse receives the program
  // name followed by "-k a", so its loop starts at the first option.
  argv[1] = argv[0];
  auto a = example::parse(argc - 1, argv + 1, action == "token" ? "demo/example/alive" : "demo/example/**");
  auto s = example::open_or_exit(a);
  if (action == "token") {
    auto t = s.declare_liveliness_token(a.key);
    if (!t) return std::fprintf(stderr, "%s\n", t.error().message.c_str()), 1;
    std::printf("token %s declared\n", a.key.c_str());
    std::fflush(stdout);
    example::run_until_signal(a.ms);
  } else if (action == "sub") {
    auto sub = s.declare_liveliness_subscriber(
        a.key,
        [](const tovi_client::zenoh::Sample& x) {
          std::printf("%s %s\n", x.kind == tovi_client::zenoh::SampleKind::Put ? "ALIVE" : "DROPPED", x.key.c_str());
          std::fflush(stdout);
        },
        true);
    if (!sub) return std::fprintf(stderr, "%s\n", sub.error().message.c_str()), 1;
    example::run_until_signal(a.ms);
  } else if (action == "get") {
    // parse leaves ms at -1 when -t is absent, which selects 3000 ms here.
    auto r = s.liveliness_get_collect(a.key, std::chrono::milliseconds(a.ms > 0 ? a.ms : 3000));
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    for (auto& rep : *r)
      if (rep.ok()) std::printf("alive %s\n", rep.sample().key.c_str());
    std::printf("%zu tokens\n", r->size());
  } else {
    std::fprintf(stderr, "unknown action %s\n", action.c_str());
    return 2;
  }
}
