// Creates <count> users named "<prefix>-<i>" in the registry of $HOME; exit code 0 when all
// succeeded. Started several times at once by the registry test. A create that gave up waiting
// for the registry lock (about 2 s, which seven other creators hold in turn on a loaded machine)
// is tried again: it changed nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tovi_sdk/users/user_ops.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string prefix = argv[1];
  int count = std::atoi(argv[2]);
  tovi_sdk::users::UserOps ops;
  const auto lock_timed_out = [](const auto& r) {
    return !r && r.error().to_string().find("timed out acquiring SDK user registry lock") != std::string::npos;
  };
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + "-" + std::to_string(i);
    auto u = ops.create_user(name, std::nullopt, std::nullopt);
    for (int again = 0; again < 30 && lock_timed_out(u); ++again) u = ops.create_user(name, std::nullopt, std::nullopt);
    if (!u) {
      std::fprintf(stderr, "%s\n", u.error().to_string().c_str());
      return 1;
    }
  }
  return 0;
}
