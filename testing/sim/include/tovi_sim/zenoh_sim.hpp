#pragma once
// A simulated device that speaks Zenoh on 127.0.0.1: a router session declaring
// "tovi/<segment>/@alive", answering resource queries, the capability summary and node pages
// (no flag, flag 1 JSON, flag 2 postcard, several summary pages) and time-sync probes on a
// skewed clock, publishing streams, with knobs for faults. Every query it sees is logged with
// its parameters and the requester's timeout.
//
//   tovi_sim::ZenohSim sim({.serial = "A.B", .resources = {{"imu", {1, 2}}}});
//   sim.endpoint();          // "tcp/127.0.0.1:<port>"
//   sim.queries();           // what it was asked
//
// Pages are written with the simulator's own small writers, not the library's codecs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/zenoh/session.hpp"

namespace tovi_sim {

struct ZenohSimResource {
  std::string path;
  std::vector<std::uint8_t> value;
  std::uint16_t schema_id = 0;
  std::uint8_t access = 0x07;      // get, set, sub
  std::string serde_format = "postcard";
};

struct ZenohSimConfig {
  std::string serial = "SIM1";     // its key segment is the serial with '.' as '_'
  std::string listen = "tcp/127.0.0.1:0";
  std::vector<std::string> connect;  // further nodes to link to (e.g. a test's router)
  std::vector<ZenohSimResource> resources;
  std::optional<std::uint8_t> flag;  // none: the summary lists the capability
  std::size_t summary_pages = 1;     // resources spread over this many summary replies
  std::uint8_t node_type_pages = 1;  // flag 1/2: node-type pages (total_count)
  std::uint8_t node_pages = 1;
  std::uint16_t device_id = 0x0005;
  std::string firmware_version = "1.2.3";
  std::optional<std::string> summary_serial;  // the summary's serial_number (default: serial)
  std::int64_t clock_skew_us = 0;
  bool scouting = false;             // answers multicast Scouts, as a device on a LAN does
  bool count_puts = false;           // subscribes to its resource keys and counts what hosts put there

  // Faults.
  unsigned silent_first = 0;                 // the first N resource queries get no reply
  bool silent = false;                       // resource queries never answered
  std::optional<std::string> error_reply;    // resource queries answered with this error
  bool capability_silent = false;            // no capability answer at all
  bool summary_plain_only = false;           // "kind=summary" unanswered, the plain key answered
  std::optional<std::pair<std::string, std::uint8_t>> wrong_index;  // (kind, requested index): answers index 0
  std::optional<std::size_t> probe_reply_len;  // time probe replies with this many bytes
  std::optional<std::string> apply_reply;      // time apply answered with this text (default "ok")
  std::vector<std::string> extra_tokens;       // further liveliness keys to declare

  // Each log line as it is logged (on the thread that logs it), beside log_lines().
  std::function<void(const std::string&)> on_line;
};

struct ZenohSimQuery {
  std::string key;
  std::string parameters;
  std::optional<std::uint64_t> timeout_ms;
  std::size_t payload_len = 0;
  bool has_payload = false;
};

class ZenohSim {
 public:
  explicit ZenohSim(ZenohSimConfig cfg);
  ~ZenohSim();
  ZenohSim(const ZenohSim&) = delete;
  ZenohSim& operator=(const ZenohSim&) = delete;

  // The bound listen endpoint, e.g. "tcp/127.0.0.1:41233".
  std::string endpoint() const;
  std::string segment() const;
  std::vector<ZenohSimQuery> queries() const;
  std::vector<ZenohSimQuery> queries_on(const std::string& key_suffix) const;
  void clear_queries();
  // The cumulative offset the last accepted apply carried.
  std::int64_t applied_offset() const { return applied_offset_.load(); }
  // With count_puts: how many samples hosts put on the resource key of `path`.
  std::uint64_t puts_on(const std::string& path) const;
  // Publishes one sample on the resource key of `path`.
  bool publish(const std::string& path, const std::vector<std::uint8_t>& payload);
  // Publishes `payload` `hz` times a second until stop_streams().
  void start_stream(const std::string& path, double hz, std::vector<std::uint8_t> payload);
  void stop_streams();
  tovi_client::zenoh::Session& session() { return *session_; }
  const ZenohSimConfig& config() const { return cfg_; }
  // Every line it logged ("query key=... params=... timeout_ms=... payload=N").
  std::vector<std::string> log_lines() const;

 private:
  void on_query(const tovi_client::zenoh::Query& q);
  void answer_capability(const tovi_client::zenoh::Query& q);
  void answer_time_sync(const tovi_client::zenoh::Query& q);
  void answer_resource(const tovi_client::zenoh::Query& q, const std::string& path);
  void hold(const tovi_client::zenoh::Query& q);

  ZenohSimConfig cfg_;
  std::string seg_;
  std::unique_ptr<tovi_client::zenoh::Session> session_;
  std::vector<tovi_client::zenoh::LivelinessToken> tokens_;
  std::vector<tovi_client::zenoh::Queryable> queryables_;
  std::optional<tovi_client::zenoh::Subscriber> puts_sub_;
  std::map<std::string, std::uint64_t> puts_;
  mutable std::mutex mu_;
  std::vector<ZenohSimQuery> log_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, tovi_client::zenoh::Query>> held_;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  unsigned resource_queries_ = 0;
  std::atomic<std::int64_t> applied_offset_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> streams_;
};

// tovi-sim --zenoh [...]: runs a ZenohSim until SIGINT/SIGTERM; prints "endpoint <e>" first and
// then one line per query.
int zenoh_sim_main(int argc, char** argv);

}  // namespace tovi_sim
