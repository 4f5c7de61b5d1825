// Sends one query ("key?parameters", optional -p payload) and prints the replies.
#include "common.hpp"

// Opens a session from the command line, collects the replies to one query and prints them. A
// query that fails as a whole exits with 1, whereas an error reply is printed and counted like the
// others.
int main(int argc, char** argv) {
  auto a = example::parse(argc, argv, "demo/example/**");
  auto s = example::open_or_exit(a);
  tovi_client::zenoh::GetOptions o;
  // Without a positive -t the timeout in GetOptions stays as it is.
  if (a.ms > 0) o.timeout = std::chrono::milliseconds(a.ms);
  if (!a.payload.empty()) o.payload = tovi_client::zenoh::Bytes(a.payload.begin(), a.payload.end());
  auto r = s.get_collect(a.key, o);
  if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
  for (auto& rep : *r) {
    if (rep.ok())
      std::printf("reply %s: %.*s\n", rep.sample().key.c_str(), static_cast<int>(rep.sample().payload.size()),
                  reinterpret_cast<const char*>(rep.sample().payload.data()));
    else
      std::printf("error reply: %.*s\n", static_cast<int>(rep.error().payload.size()),
                  reinterpret_cast<const char*>(rep.error().payload.data()));
  }
  std::printf("%zu replies\n", r->size());
}
