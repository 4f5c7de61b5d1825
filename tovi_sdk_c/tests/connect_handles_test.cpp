// Connecting, disconnecting and releasing devices again and again gives back what each round
// took: the process's open handles (descriptors off Windows) stay where the first rounds left
// them, with simulated gloves on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/open_handles.hpp"

namespace {

struct Rounds {
  const char* name;
  int gloves;
  int rounds;
};

class ConnectHandles : public ::testing::TestWithParam<Rounds> {
 protected:
  tovi_testing::TempHome home;
};

TEST_P(ConnectHandles, LeaveNoHandlesBehind) {
  const Rounds& p = GetParam();
  std::vector<std::unique_ptr<c_sim::GloveSim>> gloves;
  for (int i = 0; i < p.gloves; ++i) gloves.push_back(std::make_unique<c_sim::GloveSim>());
  const ToviConnectOptions o = c_sim::quick_options();
  auto round = [&](int r) {
    std::vector<ToviDevice*> devices;
    for (int i = 0; i < p.gloves; ++i) {
      ToviDevice* dev = nullptr;
      const ToviStatus st = c_sim::connect_addr(gloves[i]->address(), "handles" + std::to_string(i), &o, &dev);
      if (st != TOVI_OK) {
        ADD_FAILURE() << "round " << r << ", glove " << i << ": " << c_sim::last_error();
        break;
      }
      devices.push_back(dev);
    }
    for (ToviDevice* dev : devices) {
      EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK) << "round " << r << ": " << c_sim::last_error();
      tovi_dev_release(dev);
    }
    return devices.size() == gloves.size();
  };
  // The first rounds make what the process keeps (runtimes, the hub, the logger's state). A
  // dropped runtime shuts down in the background, so the count is taken once it stops falling.
  ASSERT_TRUE(round(0));
  ASSERT_TRUE(round(1));
  tovi_testing::HandleCounts before = tovi_testing::open_handles();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const tovi_testing::HandleCounts now = tovi_testing::open_handles();
    const bool falling = tovi_testing::total(now) < tovi_testing::total(before);
    before = now;
    if (!falling) break;
  }
  for (int r = 2; r < p.rounds + 2; ++r) ASSERT_TRUE(round(r));
  // Flat within a few: the process keeps a few more of what it makes once (wine: an event or
  // four, after 200 rounds as after 800), and a blocking-pool thread stays 10 s after its job
  // before it ends. A round that kept one handle would leave 50 to 200 more.
  tovi_testing::HandleCounts after;
  const bool flat = tovi_testing::eventually(
      [&] {
        after = tovi_testing::open_handles();
        return tovi_testing::total(after) <= tovi_testing::total(before) + 8;
      },
      std::chrono::seconds(15));
  std::printf("%d rounds of %d connects: %d open before, %d after (%s)\n", p.rounds, p.gloves,
              tovi_testing::total(before), tovi_testing::total(after), tovi_testing::handle_changes(before, after).c_str());
  EXPECT_TRUE(flat) << p.rounds << " rounds of " << p.gloves << " connects: " << tovi_testing::total(before) << " -> "
                    << tovi_testing::total(after) << " open (" << tovi_testing::handle_changes(before, after) << ")";
}

INSTANTIATE_TEST_SUITE_P(Rounds, ConnectHandles,
                         ::testing::Values(Rounds{"one_glove", 1, 200}, Rounds{"four_gloves", 4, 50}),
                         [](const ::testing::TestParamInfo<Rounds>& i) { return std::string(i.param.name); });

}  // namespace
