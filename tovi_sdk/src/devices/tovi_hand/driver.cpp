/*
 * Keeps one driver slot for the hand and one for the tactile glove, and routes the list and open
 * calls to whatever each slot holds. A slot starts empty and gets a built-in fallback on first
 * use, which lists no devices and answers every open with a feature-unsupported error. Installing
 * a driver swaps the slot and hands back the old content. One mutex guards both slots but is held
 * only while a pointer is created, copied or swapped, so the driver calls themselves run outside
 * it.
 */
#include "tovi_sdk/devices/tovi_hand/driver.hpp"

#include <mutex>

namespace tovi_sdk::devices::tovi_hand {

namespace {

// The only drivers the shipped library has: nothing on the bus, nothing to open.
class BuiltinHandDriver final : public HandUsbDriver {
 public:
  DriverResult<std::vector<HandDeviceInfo>> list_devices() override { return std::vector<HandDeviceInfo>{}; }
  DriverResult<std::unique_ptr<HandSession>> open(const std::optional<std::string>&) override {
    return make_err(HandDriverError::feature_unsupported("ToviHand USB driver is not included in this build"));
  }
};

class BuiltinTactileDriver final : public TactileCdcDriver {
 public:
  DriverResult<std::vector<TactileGloveInfo>> list_gloves() override { return std::vector<TactileGloveInfo>{}; }
  DriverResult<std::unique_ptr<TactileSession>> open(const TactileGloveInfo&) override {
    return make_err(HandDriverError::feature_unsupported("tactile glove CDC driver is not included in this build"));
  }
};

std::mutex g_mu;
std::shared_ptr<HandUsbDriver> g_hand;
std::shared_ptr<TactileCdcDriver> g_tactile;

// Returns its own shared_ptr copy, so a driver that is replaced in the middle of a call stays
// alive until that call returns.
std::shared_ptr<HandUsbDriver> hand_driver() {
  std::lock_guard lk(g_mu);
  if (!g_hand) g_hand = std::make_shared<BuiltinHandDriver>();
  return g_hand;
}

std::shared_ptr<TactileCdcDriver> tactile_driver() {
  std::lock_guard lk(g_mu);
  if (!g_tactile) g_tactile = std::make_shared<BuiltinTactileDriver>();
  return g_tactile;
}

}  // namespace

// Passing null empties the slot, and the next lookup then creates a new built-in driver. The
// result is null if the slot was never filled.
std::shared_ptr<HandUsbDriver> install_hand_driver(std::shared_ptr<HandUsbDriver> d) {
  std::lock_guard lk(g_mu);
  auto prev = std::move(g_hand);
  g_hand = std::move(d);
  return prev;
}

std::shared_ptr<TactileCdcDriver> install_tactile_driver(std::shared_ptr<TactileCdcDriver> d) {
  std::lock_guard lk(g_mu);
  auto prev = std::move(g_tactile);
  g_tactile = std::move(d);
  return prev;
}

DriverResult<std::vector<HandDeviceInfo>> list_hand_devices() { return hand_driver()->list_devices(); }

DriverResult<std::unique_ptr<HandSession>> open_hand_driver(const std::optional<std::string>& path) {
  return hand_driver()->open(path);
}

DriverResult<std::vector<TactileGloveInfo>> list_tactile_gloves() { return tactile_driver()->list_gloves(); }

DriverResult<std::unique_ptr<TactileSession>> open_tactile_driver(const TactileGloveInfo& glove) {
  return tactile_driver()->open(glove);
}

}  // namespace tovi_sdk::devices::tovi_hand
