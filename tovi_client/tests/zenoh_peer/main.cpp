// A Zenoh node for the multi-process tests. Prints one line per event on
// stdout; exits when stdin closes (or after a one-shot put/get).
//   --mode peer|client|router --listen EP --connect EP --lease MS
//   --sub KEY --queryable KEY --silent KEY --token KEY --livsub KEY
//   --put KEY --size N --count N --get SELECTOR --timeout MS
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/zenoh/session.hpp"

using namespace tovi_client::zenoh;

namespace {
std::mutex g_out;
// Callbacks and main both print, so the lock keeps each line whole. The flush matters because
// stdout to a pipe is block buffered, and a waiting reader would otherwise see nothing.
void say(const std::string& line) {
  std::lock_guard lk(g_out);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
// 32-bit FNV-1a; the multiplication wraps modulo 2^32. Empty input returns the starting value,
// 2166136261.
uint32_t checksum(const Bytes& b) {
  uint32_t h = 2166136261u;
  for (uint8_t x : b) h = (h ^ x) * 16777619u;
  return h;
}
}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  std::vector<std::string> subs, qbls, silents, tokens, livsubs;
  std::string put_key, get_sel;
  size_t size = 5, count = 1;
  long timeout_ms = 2000;
  // Options are read as name and value pairs; the bound keeps argv[i + 1] within the arguments.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--mode") cfg.mode = v == "client" ? Mode::Client : v == "router" ? Mode::Router : Mode::Peer;
    else if (k == "--listen") cfg.listen.push_back(v);
    else if (k == "--connect") cfg.connect.push_back(v);
    else if (k == "--lease") cfg.lease = std::chrono::milliseconds(std::stol(v));
    else if (k == "--sub") subs.push_back(v);
    else if (k == "--queryable") qbls.push_back(v);
    else if (k == "--silent") silents.push_back(v);
    else if (k == "--token") tokens.push_back(v);
    else if (k == "--livsub") livsubs.push_back(v);
    else if (k == "--put") put_key = v;
    else if (k == "--size") size = std::stoul(v);
    else if (k == "--count") count = std::stoul(v);
    else if (k == "--get") get_sel = v;
    else if (k == "--timeout") timeout_ms = std::stol(v);
    else {
      // Goes to stderr, so stdout carries nothing but event lines. Exit code 2 marks bad usage, 1
      // a session that failed to open.
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  auto s = Session::open(cfg);
  if (!s) {
    say("ERROR " + s.error().message);
    return 1;
  }
  // These vectors keep the handles alive, since dropping a handle undeclares it. They come after
  // the session, so they are destroyed before it.
  std::vector<Subscriber> keep_subs;
  std::vector<Queryable> keep_qbls;
  std::vector<LivelinessToken> keep_tokens;
  std::mutex held_mu;
  std::vector<Query> held;
  for (auto& k : subs)
    keep_subs.push_back(std::move(s->declare_subscriber(k, [](const Sample& x) {
      // Size and checksum stand in for the content, which keeps the line short however large the
      // payload is.
      say(fmt::format("SAMPLE {} {} {} {}", x.key, x.kind == SampleKind::Put ? "PUT" : "DEL", x.payload.size(),
                      checksum(x.payload)));
    })).value());
  for (auto& k : livsubs)
    keep_subs.push_back(std::move(s->declare_liveliness_subscriber(
        k, [](const Sample& x) { say(fmt::format("LIV {} {}", x.kind == SampleKind::Put ? "PUT" : "DEL", x.key)); },
        true)).value());
  // The reply echoes what arrived: parameters "x=1" with a 3-byte payload give "reply:x=1:3".
  for (auto& k : qbls)
    keep_qbls.push_back(std::move(s->declare_queryable(k, [](const Query& q) {
      (void)q.reply(q.key(), fmt::format("reply:{}:{}", q.parameters(), q.payload().size()));
    })).value());
  for (auto& k : silents)
    keep_qbls.push_back(std::move(s->declare_queryable(k, [&](const Query& q) {
      // Storing a copy without replying keeps the query open, so the asking side gets no answer
      // from here. The lock is needed because main clears the same vector at exit.
      std::lock_guard lk(held_mu);
      held.push_back(q);
    })).value());
  for (auto& k : tokens) keep_tokens.push_back(std::move(s->declare_liveliness_token(k)).value());
  // Printed only after every declaration above has been made, so a parent process can wait for it.
  // It carries the first listening endpoint, or "-" when there is none.
  say("READY " + (s->listen_endpoints().empty() ? std::string("-") : s->listen_endpoints()[0]));

  if (!put_key.empty()) {
    Bytes payload(size);
    // The cast keeps the low byte: i = 0 gives 1, i = 1 gives 14, and i = 20 gives 261, stored as
    // 5. A receiver can rebuild the pattern from the size alone.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
    for (size_t i = 0; i < count; ++i) {
      (void)s->put(put_key, payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    say("PUT-DONE");
  }
  if (!get_sel.empty()) {
    GetOptions o;
    o.timeout = std::chrono::milliseconds(timeout_ms);
    // Replies are printed only once the whole collection has returned, not as they come in.
    auto r = s->get_collect(get_sel, o);
    if (r)
      for (auto& rep : *r) {
        if (rep.ok()) say(fmt::format("REPLY OK {} {}", rep.sample().key, rep.sample().payload_str()));
        else say(fmt::format("REPLY ERR {}", rep.error().payload_str()));
      }
    // Printed even when the get failed, so it marks the end of the output and not success.
    say("GET-DONE");
  }
  if (!put_key.empty() || !get_sel.empty()) {
    // Leaves outgoing messages a moment to drain before the session is destroyed. One-shot runs
    // return here without reading stdin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  std::string line;
  // Input lines are discarded; only end of file matters, so the node also ends when its parent
  // dies and the pipe closes.
  while (std::getline(std::cin, line)) {
  }
  {
    // Held queries are released while the session is still open, under the lock because a callback
    // may be adding another.
    std::lock_guard lk(held_mu);
    held.clear();
  }
  return 0;
}
