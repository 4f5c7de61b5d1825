#pragma once
// A benchmark's helper process (a peer, or a run measured on its own): this program started again
// with TOVI_BENCH_ROLE=<name> runs only that role, registered at namespace scope with
// TOVI_BENCH_ROLE(name), and ends with its status. It is a new process, never a fork: a child
// forked from a process with threads may find a lock one of them held at the fork, and wait for
// it for ever.
//
//   TOVI_BENCH_ROLE(echo) { std::printf("port %d\n", ...); ...; return 0; }  // parameters: getenv
//   auto p = tovi_bench::start_role("echo", {{"TOVI_BENCH_SIZE", "64"}});   // a ChildProcess
//   auto port = p->line_starting("port ");
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovi_testing/child_process.hpp"

namespace tovi_bench {

inline constexpr const char* kRoleVar = "TOVI_BENCH_ROLE";
inline constexpr const char* kRoleBenchmark = "tovi_bench_role";

// In the process started for `name`: its only benchmark runs `role` once and ends the process with
// its status (_exit: the role's threads are not wound down, as a peer killed at the end is not).
inline bool register_role(const char* name, int (*role)()) {
  const char* asked = std::getenv(kRoleVar);
  if (asked == nullptr || std::strcmp(asked, name) != 0) return false;
  benchmark::RegisterBenchmark(kRoleBenchmark, [role](benchmark::State& state) {
    for (auto _ : state) {
    }
    const int status = role();
    std::fflush(nullptr);
    ::_exit(status);
  })->Iterations(1);
  return true;
}

// The command that runs role `name` (with kRoleVar=name in its environment).
inline std::vector<std::string> role_command() {
  return {tovi_testing::self_exe(), std::string("--benchmark_filter=^") + kRoleBenchmark + "/"};
}

// Starts role `name` in a new copy of this program, with `env` added to its environment; its
// standard output is the ChildProcess's to read (its destructor kills it).
inline std::unique_ptr<tovi_testing::ChildProcess> start_role(const std::string& name,
                                                              std::vector<std::pair<std::string, std::string>> env = {}) {
  env.emplace_back(kRoleVar, name);
  return std::make_unique<tovi_testing::ChildProcess>(role_command(), std::move(env));
}

}  // namespace tovi_bench

#define TOVI_BENCH_ROLE(name)                                                                 \
  int tovi_bench_role_##name();                                                               \
  [[maybe_unused]] const bool tovi_bench_role_registered_##name =                             \
      tovi_bench::register_role(#name, &tovi_bench_role_##name);                              \
  int tovi_bench_role_##name()
