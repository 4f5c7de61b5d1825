// A thread-local object's destructor, run at its thread's exit, still sees the object's own state
// (under mingw-w64 the storage of thread-local variables was freed before it: the destructor read
// freed memory and freed what it found there).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kMagic = 0x1122334455667788ull;

std::atomic<int> g_sane{0};
std::atomic<int> g_torn{0};

struct Cache {
  std::vector<std::uint64_t> items;
  std::uint64_t magic = kMagic;
  ~Cache() {
    const bool ok = magic == kMagic && items.size() == 100 && items.front() == kMagic && items.back() == kMagic;
    (ok ? g_sane : g_torn).fetch_add(1);
    magic = 0;
  }
};
thread_local Cache t_cache;

}  // namespace

TEST(ThreadExit, AThreadLocalsDestructorSeesItsOwnState) {
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([] {
      t_cache.items.assign(100, kMagic);
      // Freed memory is soon reused: make the heap move before the thread ends.
      std::vector<std::unique_ptr<char[]>> churn;
      for (int k = 0; k < 64; ++k) churn.push_back(std::make_unique<char[]>(48));
    }).join();
  }
  EXPECT_EQ(g_torn.load(), 0);
  EXPECT_EQ(g_sane.load(), kThreads);
}
