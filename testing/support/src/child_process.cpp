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

int run_test_in_new_process(const std::string& name, std::vector<std::pair<std::string, std::string>> env) {
  ChildProcess child({self_exe(), "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"}, std::move(env));
  while (auto l = child.line()) std::printf("%s\n", l->c_str());
  std::fflush(stdout);
  return child.wait();
}

}  // namespace tovi_testing
