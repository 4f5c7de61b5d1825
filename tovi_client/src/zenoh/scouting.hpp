#pragma once
// Multicast scouting: Scouts sent to the group for the kinds of node this one connects to, Hellos
// back from the nodes that answer, and (for routers and peers) Hellos sent in answer to other
// nodes' Scouts. Runs on the session's executor; owns its two sockets.

// A standard header first, see transport.hpp.
#include <cstddef>

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovi_client/zenoh/codec.hpp"
#include "tovi_core/result.hpp"

namespace tovi_client::zenoh::detail {

struct ScoutingOptions {
  std::string group = "224.0.0.224:7446";  // address:port of the multicast group
  std::string iface = "auto";               // "auto", an IPv4 address or an interface name
  unsigned ttl = 1;
  ZenohId zid;
  WhatAmI whatami = WhatAmI::Peer;
  uint8_t find = 0;     // kinds to scout for (what_bit), none: send no Scouts
  bool answer = false;  // answer Scouts for our kind with a Hello
  std::function<std::vector<std::string>()> locators;        // what a Hello names
  std::function<void(const HelloMsg&)> on_hello;              // a node of a kind we look for
};

class Scouting : public std::enable_shared_from_this<Scouting> {
 public:
  // Binds the sockets and joins the group; any failure is the error, and nothing runs.
  static tovi_core::Result<std::shared_ptr<Scouting>, std::string> start(const asio::any_io_executor& ex,
                                                                         ScoutingOptions opts);
  ~Scouting();
  void close();

  Scouting(const asio::any_io_executor& ex, ScoutingOptions opts);

 private:
  tovi_core::Result<void, std::string> open();
  void receive(asio::ip::udp::socket& s, std::shared_ptr<std::vector<uint8_t>> buf);
  void on_datagram(ByteView d, const asio::ip::udp::endpoint& from);
  void send_scout();
  void warn_bad(const asio::ip::udp::endpoint& from, const std::string& why);

  ScoutingOptions opts_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::endpoint group_;
  asio::ip::udp::socket mcast_;  // bound to the group's port: receives Scouts (when answering)
  asio::ip::udp::socket ucast_;  // sends Scouts and Hellos, receives the Hellos answering ours
  asio::steady_timer timer_;
  std::chrono::milliseconds period_{250};
  std::chrono::steady_clock::time_point last_warn_{};
  size_t unwarned_ = 0;
  bool closed_ = false;
};

}  // namespace tovi_client::zenoh::detail
