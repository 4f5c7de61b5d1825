#include "tovi_sim/zenoh_sim.hpp"

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace tovi_sim {

namespace z = tovi_client::zenoh;

namespace {

// ---- the simulator's own writers ------------------------------------------------------------

std::string json_str(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void pstr(std::vector<std::uint8_t>& out, const std::string& s) {
  varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}


std::string param(const std::string& params, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= params.size()) {
    const std::size_t amp = params.find('&', pos);
    const std::string pair = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

ZenohSim::ZenohSim(ZenohSimConfig cfg) : cfg_(std::move(cfg)) {
  seg_ = cfg_.serial;
  for (char& c : seg_)
    if (c == '.') c = '_';
  for (const auto& r : cfg_.resources) values_[r.path] = r.value;
  z::Config c;
  c.mode = z::Mode::Router;
  c.listen = {cfg_.listen};
  c.connect = cfg_.connect;
  c.lease = std::chrono::milliseconds(3000);
  c.multicast_scouting = cfg_.scouting;
  auto s = z::Session::open(c);
  if (!s) throw std::runtime_error("zenoh sim: " + s.error().message);
  session_ = std::make_unique<z::Session>(std::move(s).value());
  // '@' chunks are verbatim: "**" does not reach them, so the service keys have queryables of their own.
  for (const char* k : {"**", "@capability", "@time_sync"}) {
    auto q = session_->declare_queryable(fmt::format("tovi/{}/{}", seg_, k), [this](const z::Query& query) { on_query(query); });
    if (!q) throw std::runtime_error("zenoh sim: " + q.error().message);
    queryables_.push_back(std::move(q).value());
  }
  if (cfg_.count_puts) {
    const std::string prefix = fmt::format("tovi/{}/", seg_);
    auto sub = session_->declare_subscriber(prefix + "**", [this, prefix](const z::Sample& s) {
      if (s.kind != z::SampleKind::Put || s.key.rfind(prefix, 0) != 0) return;
      std::lock_guard lk(mu_);
      ++puts_[s.key.substr(prefix.size())];
    });
    if (!sub) throw std::runtime_error("zenoh sim: " + sub.error().message);
    puts_sub_ = std::move(sub).value();
  }
  std::vector<std::string> keys{fmt::format("tovi/{}/@alive", seg_)};
  keys.insert(keys.end(), cfg_.extra_tokens.begin(), cfg_.extra_tokens.end());
  for (const auto& k : keys) {
    auto t = session_->declare_liveliness_token(k);
    if (!t) throw std::runtime_error("zenoh sim: " + t.error().message);
    tokens_.push_back(std::move(t).value());
  }
}

ZenohSim::~ZenohSim() {
  stop_streams();
  puts_sub_.reset();
  tokens_.clear();
  queryables_.clear();
  {
    std::lock_guard lk(mu_);
    held_.clear();
  }
  session_->close();
}

std::string ZenohSim::endpoint() const {
  auto l = session_->listen_endpoints();
  return l.empty() ? std::string() : l.front();
}
std::string ZenohSim::segment() const { return seg_; }

std::vector<ZenohSimQuery> ZenohSim::queries() const {
  std::lock_guard lk(mu_);
  return log_;
}
std::vector<ZenohSimQuery> ZenohSim::queries_on(const std::string& suffix) const {
  std::vector<ZenohSimQuery> out;
  for (auto& q : queries())
    if (q.key == fmt::format("tovi/{}/{}", seg_, suffix)) out.push_back(q);
  return out;
}
void ZenohSim::clear_queries() {
  std::lock_guard lk(mu_);
  log_.clear();
}
std::vector<std::string> ZenohSim::log_lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::uint64_t ZenohSim::puts_on(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = puts_.find(path);
  return it == puts_.end() ? 0 : it->second;
}

bool ZenohSim::publish(const std::string& path, const std::vector<std::uint8_t>& payload) {
  return session_->put(fmt::format("tovi/{}/{}", seg_, path), z::ByteView(payload.data(), payload.size())).ok();
}

void ZenohSim::start_stream(const std::string& path, double hz, std::vector<std::uint8_t> payload) {
  stop_.store(false);
  streams_.emplace_back([this, path, hz, payload = std::move(payload)] {
    const auto period = std::chrono::duration<double>(1.0 / hz);
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      (void)publish(path, payload);
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  });
}

void ZenohSim::stop_streams() {
  stop_.store(true);
  for (auto& t : streams_) t.join();
  streams_.clear();
}

void ZenohSim::on_query(const z::Query& q) {
  ZenohSimQuery e{q.key(), q.parameters(), q.timeout_ms(), q.payload().size(), q.has_payload()};
  const std::string line = fmt::format("query key={} params={} timeout_ms={} payload={}", e.key, e.parameters,
                                       e.timeout_ms ? std::to_string(*e.timeout_ms) : std::string("none"),
                                       e.payload_len);
  {
    std::lock_guard lk(mu_);
    log_.push_back(e);
    lines_.push_back(line);
  }
  // Before the answer: whoever reads the line after the answer came finds it there.
  if (cfg_.on_line) cfg_.on_line(line);
  const std::string prefix = fmt::format("tovi/{}/", seg_);
  if (q.key().rfind(prefix, 0) != 0) return;
  const std::string rest = q.key().substr(prefix.size());
  if (rest == "@capability") answer_capability(q);
  else if (rest == "@time_sync") answer_time_sync(q);
  else if (!rest.empty() && rest.front() != '@') answer_resource(q, rest);
}

// A query left unanswered is kept until its requester's timeout has passed, so that it ends
// there and not at once (the last copy of a query sends its end).
void ZenohSim::hold(const z::Query& q) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  std::erase_if(held_, [&](const auto& h) { return h.first <= now; });
  held_.emplace_back(now + std::chrono::milliseconds(q.timeout_ms().value_or(10000) + 500), q);
}

void ZenohSim::answer_resource(const z::Query& q, const std::string& path) {
  unsigned n;
  {
    std::lock_guard lk(mu_);
    n = resource_queries_++;
  }
  if (cfg_.silent || n < cfg_.silent_first) return hold(q);
  if (cfg_.error_reply) {
    (void)q.reply_err(*cfg_.error_reply);
    return;
  }
  std::vector<std::uint8_t> value;
  {
    std::lock_guard lk(mu_);
    auto it = values_.find(path);
    if (it == values_.end()) {
      (void)q.reply_err(std::string("not_found: ") + path);
      return;
    }
    if (q.has_payload()) it->second = q.payload();
    value = it->second;
  }
  (void)q.reply(q.key(), z::ByteView(value.data(), value.size()));
}

void ZenohSim::answer_time_sync(const z::Query& q) {
  const auto& p = q.payload();
  if (p.size() == 5 && std::string(p.begin(), p.end()) == "probe") {
    // The device's clock: skewed, corrected by the last offset it accepted.
    const std::uint64_t t2 = static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_us()) + cfg_.clock_skew_us +
                                                        applied_offset_.load());
    std::vector<std::uint8_t> out;
    le64(out, t2);
    le64(out, t2 + 5);
    if (cfg_.probe_reply_len) out.resize(*cfg_.probe_reply_len);
    (void)q.reply(q.key(), z::ByteView(out.data(), out.size()));
    return;
  }
  if (p.size() == 8) {
    const std::string answer = cfg_.apply_reply.value_or("ok");
    if (answer == "ok") {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | p[static_cast<std::size_t>(i)];
      applied_offset_.store(static_cast<std::int64_t>(v));
    }
    (void)q.reply(q.key(), answer);
    return;
  }
  (void)q.reply_err("bad time-sync request");
}

void ZenohSim::answer_capability(const z::Query& q) {
  if (cfg_.capability_silent) return hold(q);
  const std::string kind = param(q.parameters(), "kind");
  const std::string sn = cfg_.summary_serial.value_or(cfg_.serial);
  if (kind.empty() || kind == "summary") {
    if (kind == "summary" && cfg_.summary_plain_only) return hold(q);
    const std::size_t pages = std::max<std::size_t>(1, cfg_.summary_pages);
    for (std::size_t p = 0; p < pages; ++p) {
      std::string page = "{";
      if (p == 0) {
        page += fmt::format("\"device_id\":{},\"firmware_version\":{},\"serial_number\":{},\"uptime_s\":42", cfg_.device_id,
                            json_str(cfg_.firmware_version), json_str(sn));
        if (cfg_.flag) page += fmt::format(",\"flag\":{}", *cfg_.flag);
        page += ",";
      }
      page += "\"resources\":[";
      bool first = true;
      for (std::size_t i = p; i < cfg_.resources.size(); i += pages) {
        const auto& r = cfg_.resources[i];
        if (!first) page += ",";
        first = false;
        page += fmt::format(
            "{{\"path\":{},\"schema_id\":{},\"can_get\":{},\"can_set\":{},\"can_sub\":{},\"can_pub\":{},\"serde_format\":{}}}",
            json_str(r.path), r.schema_id, (r.access & 1) ? "true" : "false", (r.access & 2) ? "true" : "false",
            (r.access & 4) ? "true" : "false", (r.access & 8) ? "true" : "false", json_str(r.serde_format));
      }
      page += "]}";
      (void)q.reply(q.key(), page);
    }
    return;
  }
  const std::string index_text = param(q.parameters(), "index");
  unsigned index = 0;
  try {
    index = static_cast<unsigned>(std::stoul(index_text));
  } catch (...) {
    (void)q.reply_err("bad index");
    return;
  }
  std::uint8_t reported = static_cast<std::uint8_t>(index);
  if (cfg_.wrong_index && cfg_.wrong_index->first == kind && cfg_.wrong_index->second == index) reported = 0;
  const bool json = cfg_.flag == 1;
  if (kind == "node_types") {
    const unsigned pages = std::max<unsigned>(1, cfg_.node_type_pages);
    if (index >= pages) {
      (void)q.reply_err("no such page");
      return;
    }
    // One node type (1) whose resources are spread over the pages; ids from 1.
    std::vector<std::size_t> mine;
    for (std::size_t i = index; i < cfg_.resources.size(); i += pages) mine.push_back(i);
    if (json) {
      std::string page = fmt::format("{{\"current_index\":{},\"total_count\":{},\"node_types\":[{{\"type_id\":1,\"resources\":[",
                                     reported, pages);
      for (std::size_t k = 0; k < mine.size(); ++k) {
        const auto& r = cfg_.resources[mine[k]];
        page += fmt::format("{}{{\"resource_id\":{},\"path\":{},\"access\":{},\"schema_id\":{}}}", k ? "," : "", mine[k] + 1,
                            json_str(r.path), r.access, r.schema_id);
      }
      page += "]}]}";
      (void)q.reply(q.key(), page);
    } else {
      std::vector<std::uint8_t> out;
      varint(out, 0);  // request id
      out.push_back(static_cast<std::uint8_t>(pages));
      out.push_back(reported);
      varint(out, 1);
      out.push_back(1);  // type id
      varint(out, mine.size());
      for (std::size_t i : mine) {
        const auto& r = cfg_.resources[i];
        varint(out, i + 1);
        pstr(out, r.path);
        out.push_back(r.access);
        varint(out, r.schema_id);
        varint(out, 2);  // default priority
        out.push_back(0);  // internal
      }
      (void)q.reply(q.key(), z::ByteView(out.data(), out.size()));
    }
    return;
  }
  if (kind == "nodes") {
    const unsigned pages = std::max<unsigned>(1, cfg_.node_pages);
    if (index >= pages) {
      (void)q.reply_err("no such page");
      return;
    }
    const bool with_node = index == 0;  // one node, empty path, type 1: full paths are the resource paths
    if (json) {
      (void)q.reply(q.key(), fmt::format("{{\"current_index\":{},\"total_count\":{},\"nodes\":[{}]}}", reported, pages,
                                         with_node ? "{\"node_id\":1,\"type_id\":1,\"path\":\"\"}" : ""));
    } else {
      std::vector<std::uint8_t> out;
      varint(out, 0);
      out.push_back(static_cast<std::uint8_t>(pages));
      out.push_back(reported);
      varint(out, with_node ? 1 : 0);
      if (with_node) {
        varint(out, 1);
        out.push_back(1);
        pstr(out, "");
      }
      (void)q.reply(q.key(), z::ByteView(out.data(), out.size()));
    }
    return;
  }
  (void)q.reply_err("unknown kind");
}

// ---- the executable's --zenoh mode ---------------------------------------------------------------

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int zenoh_sim_main(int argc, char** argv) {
  ZenohSimConfig cfg;
  std::vector<std::tuple<std::string, double, std::size_t>> streams;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
        return argv[++i];
      };
      if (a == "--zenoh") continue;
      if (a == "--listen") cfg.listen = next();
      else if (a == "--connect") cfg.connect.push_back(next());
      else if (a == "--serial") cfg.serial = next();
      else if (a == "--summary-serial") cfg.summary_serial = next();
      else if (a == "--flag") cfg.flag = static_cast<std::uint8_t>(std::stoul(next()));
      else if (a == "--summary-pages") cfg.summary_pages = std::stoul(next());
      else if (a == "--node-type-pages") cfg.node_type_pages = static_cast<std::uint8_t>(std::stoul(next()));
      else if (a == "--skew-us") cfg.clock_skew_us = std::stoll(next());
      else if (a == "--silent-first") cfg.silent_first = static_cast<unsigned>(std::stoul(next()));
      else if (a == "--silent") cfg.silent = true;
      else if (a == "--error-reply") cfg.error_reply = next();
      else if (a == "--capability-silent") cfg.capability_silent = true;
      else if (a == "--summary-plain-only") cfg.summary_plain_only = true;
      else if (a == "--resource") {  // PATH:VALUE, the value's bytes as written
        const std::string v = next();
        const auto c = v.find(':');
        if (c == std::string::npos) throw std::invalid_argument("--resource PATH:VALUE");
        const std::string value = v.substr(c + 1);
        cfg.resources.push_back({v.substr(0, c), std::vector<std::uint8_t>(value.begin(), value.end())});
      } else if (a == "--stream") {  // PATH:HZ:BYTES
        const std::string v = next();
        const auto c1 = v.find(':'), c2 = v.find(':', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) throw std::invalid_argument("--stream PATH:HZ:BYTES");
        streams.emplace_back(v.substr(0, c1), std::stod(v.substr(c1 + 1, c2 - c1 - 1)), std::stoul(v.substr(c2 + 1)));
        cfg.resources.push_back({v.substr(0, c1), {}});
      } else {
        std::fprintf(stderr,
                     "usage: tovi-sim --zenoh [--listen EP] [--connect EP] [--serial SN] [--summary-serial SN] [--flag 1|2] "
                     "[--summary-pages N] [--node-type-pages N] [--skew-us N] [--silent-first N] [--silent] "
                     "[--error-reply TEXT] [--capability-silent] [--summary-plain-only] [--resource PATH:VALUE] "
                     "[--stream PATH:HZ:BYTES]\n");
        return 2;
      }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#ifdef SIGBREAK
    std::signal(SIGBREAK, on_signal);  // Windows: the Ctrl+Break a test sends to end the program
#endif
    // Each line goes out as it is logged, after the endpoint line: a process ended without a
    // chance to print (Windows ends a program without a console at once) has printed every line
    // of what it answered.
    std::mutex out_mu;
    bool endpoint_out = false;
    std::vector<std::string> early;
    cfg.on_line = [&](const std::string& l) {
      std::lock_guard lk(out_mu);
      if (!endpoint_out) {
        early.push_back(l);
        return;
      }
      std::printf("%s\n", l.c_str());
      std::fflush(stdout);
    };
    ZenohSim sim(cfg);
    {
      std::lock_guard lk(out_mu);
      std::printf("endpoint %s\n", sim.endpoint().c_str());
      for (const auto& l : early) std::printf("%s\n", l.c_str());
      endpoint_out = true;
      std::fflush(stdout);
    }
    for (auto& [path, hz, n] : streams) sim.start_stream(path, hz, std::vector<std::uint8_t>(n, 0xAB));
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovi-sim: %s\n", e.what());
    return 1;
  }
}

}  // namespace tovi_sim
