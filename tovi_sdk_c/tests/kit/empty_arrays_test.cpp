// An export's own array comes back, when empty, as count 0 with a pointer that is not NULL (and
// must not be read); its free function takes it back. The scans run on the loopback interface
// only, against a port no device answers on, with the USB and Zenoh listings off.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tovi/tovi.h"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

struct Quiet {
  Quiet() {
    tovi_client::discovery::DiscoverySettings s;
    s.broadcast_address = "127.0.0.1";
    s.port = 9;  // discard: nothing answers
    s.udp_window = std::chrono::milliseconds(100);
    s.usb = false;
    s.zenoh = false;
    s.list_interfaces = [] {
      return std::optional(std::vector<tovi_client::discovery::LocalInterface>{{"lo", "127.0.0.1"}});
    };
    tovi_sdk::manager::SdkManager::global().set_discovery_settings(s);
  }
};

TEST(EmptyExportArrays, AreCountZeroWithAPointerThatIsNotNull) {
  tovi_testing::TempHome home;
  Quiet quiet;
  struct Case {
    const char* what;
    std::function<ToviStatus(void**, size_t*)> call;
    std::function<void(void*, size_t)> release;
  };
  const Case cases[] = {
      {"tovi_scan",
       [](void** p, size_t* n) { return tovi_scan(reinterpret_cast<ToviDiscovered**>(p), n); },
       [](void* p, size_t n) { tovi_discovered_free(static_cast<ToviDiscovered*>(p), n); }},
      {"tovi_scan_devices",
       [](void** p, size_t* n) { return tovi_scan_devices(nullptr, reinterpret_cast<ToviDiscoveredDevice**>(p), n); },
       [](void* p, size_t n) { tovi_discovered_device_free(static_cast<ToviDiscoveredDevice*>(p), n); }},
      {"tovi_list_global_topics",
       [](void** p, size_t* n) { return tovi_list_global_topics(reinterpret_cast<ToviTopicInfo**>(p), n); },
       [](void* p, size_t n) { tovi_topic_array_free(static_cast<ToviTopicInfo*>(p), n); }},
  };
  for (const auto& c : cases) {
    void* array = nullptr;
    size_t n = 7;
    ASSERT_EQ(c.call(&array, &n), TOVI_OK) << c.what << ": " << tovi_last_error();
    EXPECT_EQ(n, 0u) << c.what;
    EXPECT_NE(array, nullptr) << c.what;
    c.release(array, n);  // does nothing for count 0
    c.release(array, 0);  // and again
  }
}

}  // namespace
