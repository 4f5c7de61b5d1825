// Session configurations, the scouting-address override, the lease and the default endpoint test.
#include <gtest/gtest.h>

#include <atomic>

#include "tovi_core/platform/system.hpp"
#include "tovi_core/text.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sim/log_capture.hpp"

#include "../src/zenoh_backend/internal.hpp"

namespace zb = tovi_client::zenoh_backend;
using tovi_client::zenoh::Mode;

namespace {
// A program's own static initialiser sets the hook before main (a benchmark did, and crashed
// while the hook's storage was not made yet). It only counts the configurations it sees.
std::atomic<int> g_hook_calls{0};
const bool kHookSetBeforeMain = [] {
  zb::detail::set_base_config_hook([](tovi_client::zenoh::Config&) { g_hook_calls.fetch_add(1); });
  return true;
}();
}  // namespace

TEST(ZenohConfig, AHookSetByAStaticInitialiserApplies) {
  ASSERT_TRUE(kHookSetBeforeMain);
  const int before = g_hook_calls.load();
  ASSERT_TRUE(zb::base_config());
  EXPECT_EQ(g_hook_calls.load(), before + 1);
}

TEST(ZenohConfig, BaseListensOnLoopbackOnlyWithTheTransportSettings) {
  auto c = zb::base_config();
  ASSERT_TRUE(c) << c.error().to_string();
  for (int m : {0, 1}) ASSERT_EQ(c->listen_for_mode[m], (std::vector<std::string>{"tcp/127.0.0.1:0"})) << m;
  EXPECT_EQ(c->listen_for_mode[2], std::vector<std::string>{});
  EXPECT_TRUE(c->lowlatency);
  EXPECT_FALSE(c->qos);
  EXPECT_EQ(c->open_timeout.count(), 2000);
  EXPECT_EQ(c->accept_timeout.count(), 2000);
  EXPECT_EQ(c->mode, Mode::Peer);  // no mode set: the implementation's default
  EXPECT_FALSE(zb::listen_on_lan());
  EXPECT_TRUE(c->hello_loopback_only);  // Hellos name loopback locators only
  EXPECT_EQ(zb::safe_listen_endpoint("tcp/0.0.0.0:0"), "tcp/127.0.0.1:0");
  EXPECT_EQ(zb::safe_listen_endpoint("tcp/10.0.0.5:7448"), "tcp/10.0.0.5:7448");  // explicit: as given
}

TEST(ZenohConfig, LeaseIsReadAtEachBuildAndZeroKeepsIt) {
  const auto before = zb::zenoh_lease_ms();
  zb::set_zenoh_lease_ms(5000);
  auto c = zb::base_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lease.count(), 5000);
  zb::set_zenoh_lease_ms(0);
  EXPECT_EQ(zb::zenoh_lease_ms(), 5000u);
  auto d = zb::base_config();
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->lease.count(), 5000);
  zb::set_zenoh_lease_ms(before);
}

TEST(ZenohConfig, ClientAttachAndRouterForms) {
  auto client = zb::client_config(std::string("tcp/127.0.0.1:7447"), false);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->multicast_scouting);
  EXPECT_EQ(client->connect, (std::vector<std::string>{"tcp/127.0.0.1:7447"}));
  auto attach = zb::attach_config(std::nullopt);
  ASSERT_TRUE(attach);
  EXPECT_TRUE(attach->multicast_scouting);
  EXPECT_TRUE(attach->connect.empty());
  EXPECT_EQ(attach->multicast_autoconnect, std::vector<std::string>{"router"});
  EXPECT_EQ(attach->gossip_autoconnect, std::vector<std::string>{"router"});

  auto bare = zb::router_config(std::nullopt, {}, true);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->mode, Mode::Router);
  EXPECT_TRUE(bare->effective_listen().empty());
  EXPECT_TRUE(bare->connect.empty());
  auto two = zb::router_config(std::string("tcp/127.0.0.1:0"), {"udp/10.0.0.5:7447", "tcp/10.0.0.5:7447"}, false);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->effective_listen(), std::vector<std::string>{"tcp/127.0.0.1:0"});
  EXPECT_EQ(two->connect, (std::vector<std::string>{"udp/10.0.0.5:7447", "tcp/10.0.0.5:7447"}));
  EXPECT_FALSE(two->multicast_scouting);
  auto addr = zb::apply_scouting_address(zb::router_config(std::nullopt, {}, true), std::string("239.1.2.3:7446"));
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->multicast_address, std::optional<std::string>("239.1.2.3:7446"));
}

// A setting's parse: the value it gives and the one log line it writes (none for nullptr).
struct SettingCase {
  std::optional<std::string> value;
  std::optional<std::string> result;
  const char* log;
};
template <class Parse, std::size_t N>
void check_setting_cases(Parse parse, const SettingCase (&cases)[N]) {
  for (const auto& c : cases) {
    tovi_sim::LogCapture logs;
    EXPECT_EQ(parse(c.value), c.result) << c.value.value_or("<unset>");
    if (c.log) EXPECT_TRUE(logs.contains(c.log)) << c.log;
    else EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(ZenohConfig, ScoutingOverrideAcceptsOnlyMulticastSocketAddresses) {
  const SettingCase cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"  ", std::nullopt, nullptr},
      {" 239.1.2.3:7446 \t", "239.1.2.3:7446", "multicast scouting address overridden to 239.1.2.3:7446 via TOVI_ZENOH_SCOUTING_ADDRESS"},
      {"[ff02::1]:7446", "[ff02::1]:7446", "overridden to [ff02::1]:7446"},
      {"10.0.0.1:7446", std::nullopt, "TOVI_ZENOH_SCOUTING_ADDRESS=10.0.0.1:7446 is not a multicast group address; falling back"},
      {"239.1.2.3", std::nullopt, "TOVI_ZENOH_SCOUTING_ADDRESS=239.1.2.3 is not a valid ip:port ("},
      {"239.1.2.3:70000", std::nullopt, "is not a valid ip:port"},
      {"[fe80::1]:7446", std::nullopt, "is not a multicast group address"},
      {"host:7446", std::nullopt, "is not a valid ip:port"},
  };
  check_setting_cases(zb::parse_scouting_override, cases);
}

TEST(ZenohConfig, ScoutingInterfaceTakesANameOrAnIpv4Address) {
  const SettingCase cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {" \t", std::nullopt, nullptr},
      {" lo ", "lo", "multicast scouting kept on interface lo via TOVI_ZENOH_SCOUTING_INTERFACE"},
      {"127.0.0.1", "127.0.0.1", "kept on interface 127.0.0.1"},
      {"enp0s31f6.100", "enp0s31f6.100", "kept on interface enp0s31f6.100"},
      {"eth0:1", std::nullopt, "TOVI_ZENOH_SCOUTING_INTERFACE=eth0:1 is not an interface name or IPv4 address"},
      {"../lo", std::nullopt, "is not an interface name or IPv4 address"},
      {"a very long name", std::nullopt, "is not an interface name or IPv4 address"},
      {"sixteen-chars-xx", std::nullopt, "is not an interface name or IPv4 address"},
  };
  check_setting_cases(zb::parse_scouting_interface, cases);
  // The interface reaches every configuration; the base asks for scouting, which the client and
  // router forms set as they are told.
  auto base = zb::base_config();
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->multicast_scouting);
  EXPECT_EQ(base->multicast_interface, zb::scouting_interface_override().value_or("auto"));
  auto quiet = zb::client_config(std::nullopt, false);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->multicast_scouting);
}

TEST(ZenohConfig, DefaultEndpointsAndTheRouterEndpointList) {
  EXPECT_TRUE(zb::is_default_zenoh_endpoint(std::string("udp/10.0.0.5:7447")));
  EXPECT_TRUE(zb::is_default_zenoh_endpoint(std::string("10.0.0.5:7447")));
  for (const char* e : {"tcp/10.0.0.5:7447", "udp/10.0.0.5:7448", "udp/10.0.0.5", "zenoh://A_B", "10.0.0.5:07447x"})
    EXPECT_FALSE(zb::is_default_zenoh_endpoint(std::string(e))) << e;
  EXPECT_FALSE(zb::is_default_zenoh_endpoint(std::nullopt));

  using L = std::optional<std::vector<std::string>>;
  EXPECT_EQ(zb::router_endpoint_list(std::nullopt, "udp"), L());
  EXPECT_EQ(zb::router_endpoint_list(std::string("192.168.1.20:7447"), "udp"), L({"udp/192.168.1.20:7447"}));
  EXPECT_EQ(zb::router_endpoint_list(std::string("192.168.1.20:7447"), "tcp"), L({"tcp/192.168.1.20:7447"}));
  EXPECT_EQ(zb::router_endpoint_list(std::string("zenoh://A_B"), "udp"), L(std::vector<std::string>{}));
  // A prefixed endpoint loses its prefix before the protocol goes in front.
  EXPECT_EQ(zb::router_endpoint_list(std::string("udp/10.0.0.5:7447"), "udp"), L({"udp/10.0.0.5:7447"}));
  EXPECT_EQ(zb::router_endpoint_list(std::string("udp/10.0.0.5:7447"), "tcp"), L({"tcp/10.0.0.5:7447"}));
}

TEST(ZenohConfig, ProtocolVariableFallsBackToUdpUnlessValidText) {
  const struct {
    const char* value;  // nullptr: unset
    const char* proto;
  } cases[] = {{nullptr, "udp"}, {"tcp", "tcp"}, {"quic", "quic"}, {"\xff\xfe", "udp"}, {"tc\xc3", "udp"}};
  for (const auto& c : cases) {
#ifdef _WIN32
    // Windows keeps the environment as UTF-16: bytes that are no UTF-8 cannot be put there.
    if (c.value && !tovi_core::text::is_utf8(c.value)) continue;
#endif
    if (c.value)
      tovi_core::platform::set_env_var("TOVI_ZENOH_PROTO", c.value);
    else
      tovi_core::platform::unset_env_var("TOVI_ZENOH_PROTO");
    EXPECT_EQ(zb::zenoh_proto(), c.proto) << (c.value ? c.value : "unset");
  }
  tovi_core::platform::unset_env_var("TOVI_ZENOH_PROTO");
}

TEST(ZenohConfig, BridgeRuntimeIsMadeOnce) {
  auto a = zb::bridge_runtime();
  auto b = zb::bridge_runtime();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->name(), "tovi-bridge");
}
