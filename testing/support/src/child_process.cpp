#include "tovi_testing/child_process.hpp"

namespace tovi_testing {

ChildProcess::~ChildProcess() {
  stop(SIGKILL);
  if (out_) std::fclose(out_);
}

std::vector<std::string> ChildProcess::stop(int sig) {
  std::vector<std::string> rest;
  if (pid_ <= 0) return rest;
  signal(sig);
  while (auto l = line()) rest.push_back(*l);
  reap();
  return rest;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  return reap();
}

}  // namespace tovi_testing
