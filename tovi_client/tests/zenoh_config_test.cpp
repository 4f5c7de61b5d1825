/*
 * Feeds Config::insert_json5 with pairs of key and JSON5 text and checks the fields they set,
 * without opening a session. One Config goes through all the steps, so their order matters: the
 * mode set last decides which listen list is in effect, and the refused insertions at the end run
 * against the values accepted before them.
 */
#include <gtest/gtest.h>

#include "tovi_client/zenoh/session.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;

TEST(ZenohConfig, InsertionsByKey) {
  Config c;
  ASSERT_TRUE(c.insert_json5("listen/endpoints", "{ router: [\"tcp/127.0.0.1:0\"], peer: ['tcp/127.0.0.1:1'], client: [] }"));
  // No mode has been inserted yet, so the peer list is chosen by default.
  EXPECT_EQ(c.effective_listen(), std::vector<std::string>{"tcp/127.0.0.1:1"});
  ASSERT_TRUE(c.insert_json5("mode", "\"router\""));
  EXPECT_EQ(c.mode, Mode::Router);
  // The lists of all modes are kept and the choice is made on reading, so a mode inserted after
  // the endpoints still takes effect.
  EXPECT_EQ(c.effective_listen(), std::vector<std::string>{"tcp/127.0.0.1:0"});
  ASSERT_TRUE(c.insert_json5("mode", "'client'"));
  EXPECT_TRUE(c.effective_listen().empty());
  ASSERT_TRUE(c.insert_json5("listen/endpoints", "[]"));
  // The trailing comma is valid JSON5.
  ASSERT_TRUE(c.insert_json5("connect/endpoints", R"(["udp/127.0.0.1:7447","tcp/127.0.0.1:7447",])"));
  EXPECT_EQ(c.connect.size(), 2u);
  ASSERT_TRUE(c.insert_json5("transport/link/tx/lease", "5000"));
  EXPECT_EQ(c.lease, 5000ms);
  ASSERT_TRUE(c.insert_json5("transport/unicast/open_timeout", "2000"));
  // Space before the value and a comment after it are accepted.
  ASSERT_TRUE(c.insert_json5("transport/unicast/accept_timeout", " 2000 // ms"));
  EXPECT_EQ(c.accept_timeout, 2000ms);
  ASSERT_TRUE(c.insert_json5("transport/unicast/lowlatency", "true"));
  ASSERT_TRUE(c.insert_json5("transport/unicast/qos/enabled", "false"));
  EXPECT_FALSE(c.qos);
  ASSERT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
  ASSERT_TRUE(c.insert_json5("scouting/multicast/address", "\"239.1.2.3:7446\""));
  EXPECT_EQ(c.multicast_address, "239.1.2.3:7446");
  ASSERT_TRUE(c.insert_json5("scouting/multicast/autoconnect", "[\"router\"]"));
  ASSERT_TRUE(c.insert_json5("scouting/gossip/autoconnect", "[\"router\"]"));
  ASSERT_TRUE(c.insert_json5("scouting/multicast/interface", "\"lo\""));
  EXPECT_EQ(c.multicast_interface, "lo");
  ASSERT_TRUE(c.insert_json5("scouting/multicast/listen", "false"));
  EXPECT_EQ(c.multicast_listen, false);
  ASSERT_TRUE(c.insert_json5("scouting/multicast/ttl", "4"));
  EXPECT_EQ(c.multicast_ttl, 4u);
  ASSERT_TRUE(c.insert_json5("scouting/timeout", "1500"));
  EXPECT_EQ(c.scouting_timeout, 1500ms);
  ASSERT_TRUE(c.insert_json5("scouting/delay", "250"));
  EXPECT_EQ(c.scouting_delay, 250ms);

  struct Bad {
    const char* key;
    const char* value;
  } bad[] = {
      {"mode", "\"mesh\""},
      {"mode", "router"},
      {"transport/link/tx/lease", "-1"},
      {"transport/link/tx/lease", "\"3000\""},
      {"connect/endpoints", "[1]"},
      {"connect/endpoints", "[\"a\""},
      {"listen/endpoints", "{ satellite: [] }"},
      {"scouting/multicast/enabled", "1"},
      {"scouting/multicast/autoconnect", "[\"satellite\"]"},
      {"scouting/multicast/ttl", "0"},
      {"scouting/multicast/ttl", "256"},
      {"scouting/multicast/interface", "7"},
      {"scouting/timeout", "0"},
      {"scouting/delay", "-5"},
      {"no/such/key", "true"},
      {"mode", "\"peer\" x"},
      {"connect/endpoints", "[[[[[[[[[[[]]]]]]]]]]]"},
  };
  // Among the refusals are a bare word where a string is needed, a number in quotes, an unclosed
  // array, text after a complete value and deep nesting. For the ttl, 0 and 256 lie just outside
  // the range of one byte without zero.
  for (auto& b : bad) {
    auto r = c.insert_json5(b.key, b.value);
    EXPECT_FALSE(r) << b.key << " = " << b.value;
    // error() may be read only when the insertion failed.
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  // The list tried both -1 and a quoted 3000 for the lease, and the 5000 set earlier must still
  // stand.
  EXPECT_EQ(c.lease, 5000ms);  // failed insertions change nothing
}
