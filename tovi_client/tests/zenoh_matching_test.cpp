// Publishers' matching status and listeners (our subscribers and those a linked node declares),
// and express publications on the wire.
#include <gtest/gtest.h>

#include <thread>

#include "tovi_client/zenoh/session.hpp"
#include "zenoh_inbox.hpp"
#include "zenoh_raw_node.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;
using zenoh_test::frame_with;
using zenoh_test::Inbox;

namespace {

// Port 0 lets the system pick a free port, so callers read the real address from
// listen_endpoints(). A failed open throws, which fails the test at once.
Session listening() {
  Config c;
  c.listen = {"tcp/127.0.0.1:0"};
  auto s = Session::open(c);
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(s).value();
}

// Scope id 0 means the whole key travels as text, so no prefix has to be declared on the link
// first.
NetworkMessage declare(uint8_t kind, uint64_t id, const std::string& key) {
  return DeclareMsg{std::nullopt, Declaration{kind, id, WireExpr{0, key}}};
}

}  // namespace

TEST(ZenohMatching, LocalSubscribersChangeTheStatus) {
  Session s = listening();
  auto pub = s.declare_publisher("m/x");
  ASSERT_TRUE(pub);
  // Declared before the listener because the callback holds a reference to it: locals are
  // destroyed in reverse order, so the listener goes first.
  Inbox<bool> changes;
  auto listener = pub->declare_matching_listener([&](bool m) { changes.push(m); });
  ASSERT_TRUE(listener);
  EXPECT_FALSE(pub->matching_status().value());
  {
    auto other = s.declare_subscriber("m/y", [](const Sample&) {});
    EXPECT_FALSE(pub->matching_status().value());
    auto sub = s.declare_subscriber("m/*", [](const Sample&) {});
    EXPECT_TRUE(pub->matching_status().value());
    auto second = s.declare_subscriber("m/x", [](const Sample&) {});
    second->undeclare();
    EXPECT_TRUE(pub->matching_status().value());
  }
  // Leaving the block dropped the last matching subscriber handle, and that alone undeclares it.
  EXPECT_FALSE(pub->matching_status().value());
  ASSERT_TRUE(changes.wait_for_count(2, 1s));
  EXPECT_EQ(changes.items(), (std::vector<bool>{true, false}));
  // No call once the listener is gone.
  listener->undeclare();
  // This subscriber matches, so a listener still registered would add a third entry. The sleep
  // leaves time for a late call to show up.
  auto sub = s.declare_subscriber("m/x", [](const Sample&) {});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(changes.items().size(), 2u);
}

TEST(ZenohMatching, RemoteSubscriberMatchesAndExpressPushesCarryTheFlag) {
  Session s = listening();
  zenoh_test::Raw raw(zenoh_test::port_of(s.listen_endpoints().at(0)));
  raw.handshake(1024, 10000, WhatAmI::Peer);
  auto pub = s.declare_publisher("m/x", PublisherOptions{true});
  ASSERT_TRUE(pub);
  Inbox<bool> changes;
  auto listener = pub->declare_matching_listener([&](bool m) { changes.push(m); });
  ASSERT_TRUE(listener);

  // The declaration arrives asynchronously. Waiting for the callback ensures that the session
  // knows of the remote subscriber before anything is put.
  raw.send_batch(frame_with(0, declare(did::kSubscriber, 7, "m/**")));
  ASSERT_TRUE(changes.wait_for_count(1, 2s));
  EXPECT_TRUE(changes.items()[0]);
  EXPECT_TRUE(pub->matching_status().value());

  ASSERT_TRUE(pub->put("one"));
  auto plain = s.declare_publisher("m/x");
  ASSERT_TRUE(plain->put("two"));
  std::vector<std::optional<uint64_t>> qos;
  // Other message kinds may arrive in the same window, so only pushes are kept, in order: "one"
  // first, then "two".
  for (auto& m : raw.network_within(300ms))
    if (auto* p = std::get_if<PushMsg>(&m)) qos.push_back(p->qos);
  ASSERT_EQ(qos.size(), 2u);
  ASSERT_TRUE(qos[0]);
  // Masked because the qos value can hold other bits besides the express flag.
  EXPECT_EQ(*qos[0] & qos::kExpress, qos::kExpress);
  EXPECT_FALSE(qos[1]);

  // The undeclaration names the subscriber by its id, so 7 must equal the id declared above.
  raw.send_batch(frame_with(1, declare(did::kUSubscriber, 7, "m/**")));
  ASSERT_TRUE(changes.wait_for_count(2, 2s));
  EXPECT_FALSE(changes.items()[1]);
  EXPECT_FALSE(pub->matching_status().value());
}

TEST(ZenohMatching, LinkThatGoesAwayTakesItsSubscribersWithIt) {
  Session s = listening();
  auto pub = s.declare_publisher("m/x");
  Inbox<bool> changes;
  auto listener = pub->declare_matching_listener([&](bool m) { changes.push(m); });
  {
    Config c;
    c.connect = s.listen_endpoints();
    auto remote_node = Session::open(c);
    ASSERT_TRUE(remote_node);
    auto sub = remote_node->declare_subscriber("m/x", [](const Sample&) {});
    // Closing before the declaration has arrived could leave no change to observe at all.
    ASSERT_TRUE(changes.wait_for_count(1, 2s));
    // The subscriber is still declared here, so the change to false has to come from losing the
    // link.
    remote_node->close();
  }
  ASSERT_TRUE(changes.wait_for_count(2, 3s));
  EXPECT_EQ(changes.items(), (std::vector<bool>{true, false}));
}
