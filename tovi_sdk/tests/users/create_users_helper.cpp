// Creates <count> users named "<prefix>-<i>" in the registry of $HOME; exit code 0 when all
// succeeded. Started several times at once by the registry test.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tovi_sdk/users/user_ops.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string prefix = argv[1];
  int count = std::atoi(argv[2]);
  tovi_sdk::users::UserOps ops;
  for (int i = 0; i < count; ++i) {
    auto u = ops.create_user(prefix + "-" + std::to_string(i), std::nullopt, std::nullopt);
    if (!u) {
      std::fprintf(stderr, "%s\n", u.error().to_string().c_str());
      return 1;
    }
  }
  return 0;
}
