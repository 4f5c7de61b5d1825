// The test support's own mechanisms where the systems differ: removing a test's directory while
// the library still holds files in it open, and listing this process's threads by name.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/kept_to_processors.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = tovi_core::platform;
using namespace std::chrono_literals;

bool present(const fs::path& p) { return static_cast<bool>(platform::path_info(p, false)); }

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A tree as a test leaves it: nested directories, a read-only file, and files the library still
// holds open (as its logs are, shared for deletion), one of them still being written.
TEST(RemoveTree, RemovesATreeWhoseFilesAreStillOpenWithinItsBudget) {
  tovi_testing::TempDir outside;  // a directory a link in the tree names: it stays
  write(outside.path() / "kept.txt", "kept");
  fs::path root;
  std::vector<platform::UniqueFd> open;
  {
    auto dir = platform::PrivateTempDir::create("tovi-remove-tree-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    root = dir->release();
  }
  fs::create_directories(root / "logs" / "deep");
  for (const char* name : {"logs/sdk.log", "logs/deep/device.log", "top.bin"}) {
    auto fd = platform::open_file(root / name, platform::kWrite | platform::kCreate | platform::kAppend);
    ASSERT_TRUE(fd) << name << ": " << fd.error().to_string();
    ASSERT_TRUE(platform::write_all(fd->get(), std::string_view("line\n")));
    open.push_back(std::move(fd).value());
  }
  write(root / "logs" / "read-only.txt", "x");
  ASSERT_TRUE(platform::set_mode(root / "logs" / "read-only.txt", 0444));
  const bool linked = tovi_testing::make_symlink(outside.path(), root / "outside", true);

  const auto t0 = std::chrono::steady_clock::now();
  const auto stayed = tovi_testing::remove_tree(root, 3s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(stayed.empty()) << stayed.front();
  EXPECT_FALSE(present(root));
  EXPECT_LT(took, 2s) << "open files held the removal back";
  // The open files can still be written (a logger that has not closed yet does not fail).
  for (auto& fd : open) EXPECT_TRUE(platform::write_all(fd.get(), std::string_view("more\n")));
  open.clear();
  // A link is removed itself, never what it names.
  if (linked) {
    EXPECT_EQ(tovi_testing::read_all(outside.path() / "kept.txt"), "kept");
  }
}

TEST(RemoveTree, NothingThereIsNothingToDo) {
  tovi_testing::TempDir dir;
  EXPECT_TRUE(tovi_testing::remove_tree(dir.path() / "never-made", 100ms).empty());
}

// A file held open without sharing its deletion (std::ofstream on Windows) cannot go while it is
// open: the removal gives up after its budget and says what stayed, and succeeds once it closes.
// POSIX removes it at once.
TEST(RemoveTree, WhatCannotGoYetIsReportedAfterTheBudgetNotWaitedForEver) {
  tovi_testing::TempDir dir;
  const fs::path root = dir.path() / "tree";
  fs::create_directories(root / "sub");
  auto held = std::make_unique<std::ofstream>(root / "sub" / "held.txt");
  *held << "held" << std::flush;
  const auto t0 = std::chrono::steady_clock::now();
  const auto stayed = tovi_testing::remove_tree(root, 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s);
#ifdef _WIN32
  ASSERT_FALSE(stayed.empty());
  EXPECT_NE(stayed.front().find("held.txt"), std::string::npos) << stayed.front();
  EXPECT_TRUE(present(root / "sub" / "held.txt"));
  held.reset();
  EXPECT_TRUE(tovi_testing::remove_tree(root, 3s).empty());
#else
  EXPECT_TRUE(stayed.empty()) << stayed.front();
  held.reset();
#endif
  EXPECT_FALSE(present(root));
}

// The threads of this process by the names the OS keeps (the first 15 bytes), while they run and
// after they end.
TEST(ThreadNames, ListsThisProcesssThreadsByTheirOsNames) {
  EXPECT_EQ(tovi_testing::threads_named("tovi-support-"), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> named{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      platform::set_current_thread_name("tovi-support-test-worker");
      ++named;
      while (!stop) std::this_thread::sleep_for(1ms);
    });
  }
  ASSERT_TRUE(tovi_testing::eventually([&] { return named == 3; }));
  EXPECT_EQ(tovi_testing::threads_named("tovi-support-"), 3);
  int full = 0;
  for (const auto& n : tovi_testing::thread_names()) full += n == "tovi-support-te" ? 1 : 0;
  EXPECT_EQ(full, 3);
  EXPECT_EQ(tovi_testing::threads_named(""), static_cast<int>(tovi_testing::thread_names().size()));
  EXPECT_GE(tovi_testing::thread_names().size(), 4u);  // and this one
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(tovi_testing::threads_named("tovi-support-"), 0);
}

// Two threads kept to one processor that need 50 and 150 ms of it: while one runs the other
// waits, so the second to end waited about 50 ms (less what the first ran before the second began
// to count); neither waited longer than it was not running, and the process's threads together
// waited at least what each counted for itself.
TEST(ProcessorWait, CountsTheTimeThreadsWaitForAProcessor) {
  if (!tovi_testing::thread_stats_available()) GTEST_SKIP() << "the system keeps no account of waits";
#if defined(__linux__)
  struct Counted {
    std::chrono::nanoseconds waited{}, not_running{};
  };
  const tovi_testing::ProcessorWait waited;
  Counted own[2];
  std::atomic<int> done{0};
  std::atomic<bool> go{false}, leave{false};
  tovi_testing::KeptToProcessors kept(1);  // the threads started now run on one processor
  ASSERT_TRUE(kept.ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const std::int64_t needs = i == 0 ? 50'000'000 : 150'000'000;
      while (!go) std::this_thread::sleep_for(1ms);
      const auto w0 = tovi_testing::thread_processor_wait();
      const auto t0 = std::chrono::steady_clock::now();
      const std::int64_t c0 = platform::current_thread_cpu_ns();
      std::int64_t ran = 0;
      while (ran < needs) ran = platform::current_thread_cpu_ns() - c0;
      own[i].waited = tovi_testing::thread_processor_wait() - w0;
      own[i].not_running = std::chrono::steady_clock::now() - t0 - std::chrono::nanoseconds(ran);
      ++done;
      while (!leave) std::this_thread::sleep_for(1ms);
    });
  }
  go = true;
  const bool both = tovi_testing::eventually([&] { return done == 2; }, 60s);
  const auto all = waited.so_far();  // both threads still there
  leave = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(both);
  for (const auto& c : own) EXPECT_LE(c.waited, c.not_running + 2ms);
  EXPECT_GE(own[1].waited, 40ms);
  EXPECT_GE(all, own[0].waited + own[1].waited);
#endif
}

TEST(ThreadNames, TheMainThreadsNameIsTheOneTheOsHoldsForIt) {
  // Tests run on the thread that runs main.
  EXPECT_EQ(tovi_testing::main_thread_name(), platform::os_thread_name());
}

}  // namespace
