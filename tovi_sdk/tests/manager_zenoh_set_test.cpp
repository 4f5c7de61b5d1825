// The Zenoh SET with retries against the simulated Zenoh device on 127.0.0.1: what is tried
// again (no reply, "Timeout") and what ends the request at once (a device's error reply).
#include <gtest/gtest.h>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_client/zenoh_backend/backend.hpp"
#include "tovi_client/zenoh_backend/proxy.hpp"
#include "tovi_sdk/manager/zenoh_set.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace {

namespace zb = tovi_client::zenoh_backend;
using tovi_client::ClientError;

// One case: the fault the simulated device plays, the retries allowed, and what must be seen on
// both sides of the link.
struct Row {
  const char* what;
  // Attempts beyond the first, so 1 allows two queries in all.
  std::uint32_t retries;
  unsigned silent_first;
  std::optional<std::string> error_reply;
  bool ok;
  // SET queries the device must have received, including those it left unanswered.
  std::size_t queries;
  // Expected "attempt" log lines. The first try logs none, so two queries give one line.
  std::size_t attempt_lines;
};

TEST(ZenohSetWithRetries, RetriesOnlyMissingReplies) {
  const Row rows[] = {
      {"answered at once", 0, 0, std::nullopt, true, 1, 0},
      {"no retries, no reply", 0, 1, std::nullopt, false, 1, 0},
      {"second attempt answered", 1, 1, std::nullopt, true, 2, 1},
      {"error reply ends it", 3, 0, std::string("busy"), false, 1, 0},
  };
  // Each row gets its own simulator, session and backend, so query counts start from zero.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tovi_sim::ZenohSimConfig cfg;
    // The dot matters: the key expected in the log below has it replaced, as "ZS_9".
    cfg.serial = "ZS.9";
    cfg.resources = {{"gain", {1}, 0, 0x03, "postcard"}};
    cfg.silent_first = row.silent_first;
    cfg.error_reply = row.error_reply;
    tovi_sim::ZenohSim sim(cfg);
    tovi_client::zenoh::Config z;
    z.mode = tovi_client::zenoh::Mode::Client;
    z.connect = {sim.endpoint()};
    auto session = std::make_shared<tovi_client::zenoh::Session>(tovi_client::zenoh::Session::open(z).value());
    auto proxy = zb::new_zenoh_proxy(session, cfg.serial);
    proxy.max_retries = row.retries;
    proxy.retry_policy = tovi_client::message::RetryPolicy::fixed(300);
    auto runtime = std::make_unique<tovi_core::rt::Runtime>(tovi_core::rt::Runtime::multi_thread("zset-test", 1));
    zb::ZenohBackend backend(proxy, std::move(runtime), zb::ZenohRole::ClientAttach);

    // Debug level is needed because the retry line is logged at DEBUG.
    tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
    const std::vector<std::uint8_t> value{7, 8};
    auto r = tovi_sdk::manager::zenoh_set_with_retries(backend, "gain", value);
    EXPECT_EQ(static_cast<bool>(r), row.ok) << (r ? "" : r.error().to_string());
    if (r) {
      EXPECT_EQ(*r, value);
    } else if (!row.error_reply) {
      // With silence and no retries left, the caller gets a timeout.
      EXPECT_EQ(r.error().kind(), ClientError::Kind::OperationTimeout);
    } else {
      EXPECT_NE(r.error().to_string().find("SET error: busy"), std::string::npos) << r.error().to_string();
    }
    std::size_t sets = 0;
    // Only queries with a payload count as a SET; others on the same key are ignored.
    for (const auto& q : sim.queries_on("gain")) sets += q.has_payload ? 1 : 0;
    EXPECT_EQ(sets, row.queries);
    EXPECT_EQ(logs.count_containing("Zenoh SET 'tovi/ZS_9/gain' attempt "), row.attempt_lines);
    // The text "2 of 2" fits a row with one retry; a row with more would need its own text.
    if (row.attempt_lines) {
      EXPECT_TRUE(logs.contains("DEBUG tovi_client::zenoh::proxy: Zenoh SET 'tovi/ZS_9/gain' attempt 2 of 2 (previous: no reply)"));
    }
    backend.close();
  }
}

}  // namespace
