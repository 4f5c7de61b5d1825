/*
 * Starts telemetry for the process, builds events and brings them to the store. start_telemetry
 * sets the state up once: it settles an identity, picks a queue directory and launches a
 * collecting and an uploading thread. The track functions lead to one common routine, which
 * filters by device mode, adds a sequence number and the context, and then writes a file at once
 * or passes the event to the collector. Device contexts are keyed by serial and shared under a
 * reader-writer lock. Until the state is published, and with telemetry disabled, tracking does
 * nothing.
 */
#include "tovi_sdk/telemetry/telemetry.hpp"

#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/home.hpp"
#include "tovi_core/platform/random.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/telemetry/code_feeds.hpp"
#include "tovi_sdk/telemetry/collector.hpp"
#include "tovi_sdk/telemetry/connection_events.hpp"
#include "tovi_sdk/telemetry/upload.hpp"

#ifndef TOVI_TELEMETRY_PRIVACY_URL
#define TOVI_TELEMETRY_PRIVACY_URL "https://tovi.example/privacy"
#endif

namespace tovi_sdk::telemetry {

namespace fs = std::filesystem;
using tovi_core::platform::UniqueFd;

namespace {

constexpr const char* kTarget = "tovi_sdk::telemetry";
constexpr const char* kIdentityTarget = "tovi_sdk::telemetry::identity";
constexpr const char* kQueueTarget = "tovi_sdk::telemetry::queue";
constexpr const char* kContextTarget = "tovi_sdk::telemetry::context";
constexpr std::string_view kKeyPrefix = "tvk_";
constexpr std::uint64_t kStorageLimit = 1024 * 1024;
constexpr std::uint64_t kIdLimit = 4096;
constexpr const char* kValidSources[] = {"sdk", "studio", "cli", "app"};

// A regular file's bytes, at most `limit` of them; FIFOs and devices are refused without
// blocking.
std::optional<std::string> read_bounded_regular(const fs::path& path, std::uint64_t limit) {
  auto fd = tovi_core::platform::open_file(path, tovi_core::platform::kRead | tovi_core::platform::kNonBlocking);
  if (!fd) return std::nullopt;
  auto info = tovi_core::platform::file_info(fd->get());
  if (!info || !info->is_regular()) return std::nullopt;
  std::string out;
  if (!tovi_core::platform::read_to_end(fd->get(), out, limit) || out.size() > limit) return std::nullopt;
  return out;
}

std::string new_uuid() { return tovi_core::platform::Uuid::new_v4().hyphenated(); }

std::string privacy_notice() {
  std::string s = "\n\x1b[1mPrivacy Notice\x1b[0m\n";
  s += "Tovi SDK collects anonymous usage data to improve the product.\n";
  s += "No personal or sensitive information is collected.\n";
  s += std::string("Privacy Policy: ") + TOVI_TELEMETRY_PRIVACY_URL + "\n";
  s += "If your environment has information security requirements, you can disable telemetry (no collection, no "
       "local storage, no upload) for the current process by setting:\n";
  s += "TOVI_TELEMETRY_DISABLE=1 <your_command>\n";
  return s;
}

void show_notice_once(const fs::path& home) {
  const fs::path path = home / ".tovi" / "sdk" / "storage.json";
  // An unreadable, oversized or non-object file counts as empty and is then replaced; in a valid
  // one the other members are kept.
  json::Value obj = json::Value::object();
  if (auto text = read_bounded_regular(path, kStorageLimit)) {
    if (auto v = json::parse(*text); v && v->type == json::Value::Type::Object) obj = std::move(*v);
  }
  if (const json::Value* shown = obj.find("privacy_notice_shown");
      shown && shown->type == json::Value::Type::Bool && shown->boolean) {
    return;
  }
  // The notice goes to descriptor 2, standard error, so standard output is left to the program's
  // own data. If the mark cannot be saved, the notice appears again at the next start.
  const std::string notice = privacy_notice();
  (void)tovi_core::platform::write_all(2, std::as_bytes(std::span(notice.data(), notice.size())));
  obj.set("privacy_notice_shown", json::Value::from_bool(true));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)tovi_core::platform::write_file_atomic(path, json::to_string_pretty(obj));
}

// Tries the configured override, then the saved file, then makes a new id and saves it. Without a
// home directory, or when saving fails, the random id is not kept beyond this process.
std::string settle_identity(const TelemetryConfig& cfg, const std::optional<fs::path>& home) {
  if (cfg.telemetry_id_override) {
    const std::string_view t = tovi_core::text::trim(*cfg.telemetry_id_override);
    if (!t.empty()) return std::string(t);
  }
  if (!home) return new_uuid();
  const fs::path dir = *home / ".tovi" / "telemetry";
  const fs::path file = dir / "telemetry_id";
  if (auto text = read_bounded_regular(file, kIdLimit); text && tovi_core::text::is_utf8(*text)) {
    const std::string_view t = tovi_core::text::trim(*text);
    if (!t.empty()) return std::string(t);
  }
  const std::string id = new_uuid();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    TOVI_LOG_DEBUG(kIdentityTarget, "Telemetry: failed to create directory {}: {}", dir.string(), ec.message());
    return new_uuid();
  }
  if (auto w = tovi_core::platform::write_file_atomic(file, id); !w) {
    TOVI_LOG_DEBUG(kIdentityTarget, "Telemetry: failed to write telemetry_id to {}: {}", file.string(),
                   w.error().to_string());
    return new_uuid();
  }
  return id;
}

// Process-wide state. app and state are each set once under their own flag, published is the
// lock-free way to the state for readers, and contexts_mu guards contexts.
struct Process {
  std::once_flag app_once;
  std::optional<AppContext> app;
  std::once_flag state_once;
  std::unique_ptr<TelemetryState> state;
  std::atomic<const TelemetryState*> published{nullptr};
  // Shared by track and telemetry_build_envelope, so the numbers of both come from one series.
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint64_t> sync_fallback{0};
  tovi_core::platform::SharedMutex contexts_mu;
  std::map<std::string, DeviceTelemetryContext> contexts;
};
Process& process() {
  static Process* p = new Process();  // used by threads that may outlive static destruction
  return *p;
}

// Does the one-time start: notice, identity, queue directory, threads. If a thread cannot be
// started, event_sender stays empty and events are written by the calling thread instead, so the
// start as a whole still succeeds.
std::unique_ptr<TelemetryState> telemetry_init(const TelemetryConfig& cfg) {
  const std::optional<fs::path> home = tovi_core::platform::home_dir();
  if (cfg.show_privacy_notice && !cfg.api_key.empty() && home) show_notice_once(*home);
  auto state = std::make_unique<TelemetryState>();
  state->telemetry_id = settle_identity(cfg, home);
  // The checked name serves for the directory; events carry plat_source as configured, from the
  // AppContext set in start_telemetry.
  const std::string source = validate_plat_source(cfg.plat_source);
  TOVI_LOG_DEBUG(kTarget, "Telemetry init: source={}, env={}", source, cfg.environment);
  std::optional<fs::path> dir = telemetry_queue_dir(source);
  if (!dir) {
    dir = fallback_queue_dir(source);
    if (dir) TOVI_LOG_WARN(kTarget, "Telemetry: HOME unavailable, using fallback: {}", dir->string());
  }
  // Without a safe directory nothing is stored (an empty queue path refuses every write).
  auto queue = std::make_shared<const TelemetryQueue>(dir ? *dir : fs::path());
  auto channel = std::make_shared<EventChannel>(EVENT_CHANNEL_CAPACITY);
  // The worker reports through this promise whether the uploader could be started. The wait for it
  // ends after 5 seconds, and a timeout is treated like a failed start.
  std::promise<bool> ready;
  auto ready_f = ready.get_future();
  try {
    std::thread([key = cfg.api_key, endpoint = cfg.endpoint, queue, channel, ready = std::move(ready)]() mutable {
      tovi_core::platform::set_current_thread_name("telemetry-worker");
      std::thread uploader;
      try {
        uploader = std::thread([key, endpoint, queue] {
          tovi_core::platform::set_current_thread_name("telemetry-upload");
          run_telemetry_queue(key, endpoint, key.empty(), *queue, [](std::chrono::seconds d) {
            std::this_thread::sleep_for(d);
            return true;
          });
        });
        uploader.detach();
      } catch (const std::exception& e) {
        TOVI_LOG_WARN(kQueueTarget, "Telemetry: failed to create the telemetry task runtime: {}", e.what());
        // Without an uploader the worker ends too; the false answer keeps the channel from being
        // handed out with no one reading it.
        ready.set_value(false);
        return;
      }
      ready.set_value(true);
      collect_telemetry_events(*channel, *queue);
    }).detach();
    if (ready_f.wait_for(std::chrono::seconds(5)) == std::future_status::ready && ready_f.get()) {
      state->event_sender = channel;
    }
  } catch (const std::exception& e) {
    TOVI_LOG_WARN(kQueueTarget, "Telemetry: failed to spawn worker thread: {}", e.what());
  }
  state->environment = cfg.environment;
  state->session_id = new_uuid();
  state->store = std::move(queue);
  state->upload_enabled = !cfg.api_key.empty();
  return state;
}

// An unknown kind gives nullptr, and the callers then leave device_type out.
const char* device_type_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "glove";
    case 2: return "hand2";
    case 3: return "hand1";
    default: return nullptr;
  }
}

// The application context an event carries; an event without one says so.
const AppContext* event_app_context() {
  const AppContext* app = app_context();
  if (!app) TOVI_LOG_WARN(kContextTarget, "telemetry: AppContext 未定型，事件缺 plat_source / software_version");
  return app;
}

// AtOnce writes a file of its own on the calling thread, so the event is on disk when the call
// returns, unless the write failed. Collector queues it for a batch, which is cheaper for the
// caller but loses the event if the channel is full.
enum class Delivery { AtOnce, Collector };

void track(std::string_view name, std::string_view category, Delivery delivery, const json::Value* payload,
           const Serial& sn) {
  // The acquire load inside telemetry_state also makes app visible, since start_telemetry sets app
  // before it publishes the state.
  const TelemetryState* state = telemetry_state();
  if (!state) return;
  std::optional<DeviceTelemetryContext> ctx;
  if (sn) {
    ctx = telemetry_event_policy(*sn);
    // When the mode is known, events pass for modes 0 and 3 and are dropped for others; mode 1,
    // for example, ends here. A missing context or mode lets the event through.
    if (ctx && ctx->device_mode && *ctx->device_mode != 0 && *ctx->device_mode != 3) return;
  }
  // Taken after the mode test, so events dropped there leave no gap in the numbers. One refused by
  // a full channel does leave a gap.
  const std::uint64_t seq = process().seq.fetch_add(1);
  const AppContext* app = event_app_context();
  QueuedTelemetryEvent e{std::string(name), state->telemetry_id,
                         telemetry_properties_json(category, payload, ctx ? &*ctx : nullptr, *state, seq, app),
                         rfc3339_utc(std::chrono::system_clock::now())};
  // An event the channel refuses is not written to disk instead; those refused for lack of space
  // show up in telemetry_dropped_events.
  if (delivery == Delivery::Collector && state->event_sender) {
    (void)state->event_sender->try_send(std::move(e));
    return;
  }
  write_sync_telemetry_event(*state->store, e);
}

template <class P>
void track_record(std::string_view name, std::string_view category, Delivery d, const P& p, const Serial& sn) {
  const json::Value v = tovi_core::codec::to_json_value(p);
  track(name, category, d, &v, sn);
}

void install_connection_event_sink() {
  set_telemetry_event_sink([](const TelemetryEvent& e) {
    const Serial sn = e.serial.empty() ? Serial{} : Serial{e.serial};
    if (e.event == "behavior.connect_open") {
      // The connection record is copied into the device contexts before the event is tracked,
      // because track looks its device fields up there by serial.
      if (auto c = connection_context(e.serial)) {
        DeviceTelemetryContext ctx;
        ctx.device_side = c->device_side;
        // The sn sent with events is the digest made at registration; the serial itself is the
        // lookup key.
        ctx.sn = c->device_id;
        ctx.firmware_version = c->firmware_version;
        ctx.generation = c->sequence;
        ctx.device_mode = c->device_mode;
        ctx.device_kind = c->device_type;
        register_device_telemetry_context(e.serial, std::move(ctx));
      }
      track_connect_open(sn);
    } else if (const auto* close = std::get_if<ConnectClose>(&e.payload)) {
      track_connect_close(*close, sn);
    } else if (const auto* fail = std::get_if<HandshakeFail>(&e.payload)) {
      track_handshake_fail(*fail);
    }
  });
}

}  // namespace

// True for "1" and for "true" in any letter case, such as "TRUE"; other values, "yes" and "01"
// among them, are false, as is an unset variable. Letters are folded by hand, so the locale plays
// no part.
bool env_flag(const char* name) {
  const auto v = tovi_core::platform::env_var(name);
  if (!v) return false;
  const std::string_view s(*v);
  if (!tovi_core::text::is_utf8(s)) return false;
  if (s == "1") return true;
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != "true"[i]) return false;
  }
  return true;
}

bool is_valid_api_key(std::string_view key) {
  // 47 is the 4-character prefix plus 43 more characters, and the loop checks just those 43.
  if (key.size() != 47 || !key.starts_with(kKeyPrefix)) return false;
  for (char c : key.substr(kKeyPrefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

TelemetryConfig telemetry_config() {
  TelemetryConfig cfg;
  // Either switch yields a default config without reading a key. TOVI_TELEMETRY_DISABLE is tested
  // again in start_telemetry, where it stops the whole start.
  if (env_flag("TOVI_TELEMETRY_DISABLE") || env_flag("TOVI_TELEMETRY_NO_UPLOAD")) return cfg;
  const auto key_var = tovi_core::platform::env_var("TOVI_TELEMETRY_API_KEY");
  const auto endpoint_var = tovi_core::platform::env_var("TOVI_TELEMETRY_ENDPOINT");
  const char* key = key_var ? key_var->c_str() : nullptr;
  const char* endpoint = endpoint_var ? endpoint_var->c_str() : nullptr;
  if (key && *key) {
    if (is_valid_api_key(key)) {
      cfg.api_key = key;
      cfg.endpoint = endpoint ? endpoint : "";
    } else {
      TOVI_LOG_WARN(kTarget, "Telemetry: TOVI_TELEMETRY_API_KEY is not a project key, telemetry stays local");
    }
  }
  return cfg;
}

// Null until start_telemetry has set it. The pointer stays valid for the rest of the process, as
// the holder is not destroyed and app is set once.
const AppContext* app_context() {
  auto& p = process();
  return p.app ? &*p.app : nullptr;
}

// May be called repeatedly: call_once makes a concurrent caller wait for the first one to finish,
// and the cfg of later calls is ignored. The sdk_init event, however, is tracked on each call.
void start_telemetry(const TelemetryConfig& cfg) {
  if (env_flag("TOVI_TELEMETRY_DISABLE")) {
    TOVI_LOG_DEBUG(kTarget, "Telemetry disabled by TOVI_TELEMETRY_DISABLE");
    return;
  }
  auto& p = process();
  std::call_once(p.app_once, [&] { p.app = AppContext{cfg.plat_source, cfg.software_version}; });
  std::call_once(p.state_once, [&] {
    p.state = telemetry_init(cfg);
    // The release pairs with the acquire in telemetry_state: a thread that sees the pointer also
    // sees the filled-in state. It comes before the installs, so events arriving through the sink
    // find a state.
    p.published.store(p.state.get(), std::memory_order_release);
    install_code_telemetry();
    install_connection_event_sink();
  });
  track_sdk_init();
}

const TelemetryState* telemetry_state() { return process().published.load(std::memory_order_acquire); }

bool telemetry_upload_enabled() {
  const TelemetryState* s = telemetry_state();
  return s && s->upload_enabled;
}

// The result becomes a directory name in the queue path, so an unlisted value is replaced by "sdk"
// instead of getting a directory of its own.
std::string validate_plat_source(std::string_view source) {
  for (const char* v : kValidSources) {
    if (source == v) return std::string(source);
  }
  TOVI_LOG_WARN(kQueueTarget, "Telemetry: unregistered plat_source {}, queue falls back to {}{}",
                tovi_core::text::debug_str(source), "\"sdk\"", " (合法值见 VALID_PLAT_SOURCES 与飞书登记表)");
  return "sdk";
}

std::optional<fs::path> telemetry_queue_dir(std::string_view source) {
  auto home = tovi_core::platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tovi" / "telemetry" / tovi_core::platform::utf8_path(source) / "queue";
}

std::optional<fs::path> fallback_queue_dir(std::string_view source) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // Temporary directories are commonly shared between users, so the root carries user_tag() and
  // must pass ensure_private_dir. If it does not, there is no fallback and nothing is stored.
  const fs::path root = tmp / ("tovi-telemetry-" + tovi_core::platform::user_tag());
  if (!tovi_core::platform::ensure_private_dir(root)) return std::nullopt;
  return root / tovi_core::platform::utf8_path(source) / "queue";
}

const std::optional<std::string>& query_host_model() {
  // Looked up once, on the first call, and remembered even when there is no model text; the
  // initialisation of a local static is thread-safe.
  static const std::optional<std::string> model = []() -> std::optional<std::string> {
    auto text = tovi_core::platform::host_model_text();
    if (!text) return std::nullopt;
    const std::string lossy = tovi_core::text::from_utf8_lossy(*text);
    const std::string_view t = tovi_core::text::trim(lossy);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }();
  return model;
}

// Returns a copy, so the caller uses it without holding the lock and a later removal does not
// affect it.
std::optional<DeviceTelemetryContext> telemetry_event_policy(const std::string& serial) {
  auto& p = process();
  std::shared_lock lk(p.contexts_mu);
  auto it = p.contexts.find(serial);
  if (it == p.contexts.end()) return std::nullopt;
  return it->second;
}

void register_device_telemetry_context(const std::string& serial, DeviceTelemetryContext ctx) {
  // Also called by start_telemetry, so it must tolerate repeated calls. It runs before the lock is
  // taken, which keeps its work out of contexts_mu.
  install_code_telemetry();
  auto& p = process();
  std::unique_lock lk(p.contexts_mu);
  p.contexts.insert_or_assign(serial, std::move(ctx));
}

void remove_device_telemetry_context(const std::string& serial) {
  auto& p = process();
  std::unique_lock lk(p.contexts_mu);
  p.contexts.erase(serial);
}

// Builds the event as a value tree, to which telemetry_identity adds the members common to the
// process. telemetry_properties_json writes the same members straight to text, so a new member has
// to go into both routes.
json::Value telemetry_build_envelope(std::string_view category, const json::Value* payload,
                                     const DeviceTelemetryContext* ctx) {
  json::Value env = json::Value::object();
  if (payload && payload->type == json::Value::Type::Object && !payload->members.empty()) env.set("payload", *payload);
  env.set("event_type", json::Value::string(std::string(category)));
  env.set("seq", json::Value::from_u64(process().seq.fetch_add(1)));
  if (const AppContext* app = event_app_context()) {
    env.set("plat_source", json::Value::string(app->plat_source));
    env.set("software_version", json::Value::string(app->software_version));
  }
  if (ctx) {
    if (const char* name = device_type_name(ctx->device_kind)) env.set("device_type", json::Value::string(name));
    if (!ctx->device_side.empty()) env.set("device_side", json::Value::string(ctx->device_side));
    env.set("sn", json::Value::string(ctx->sn));
    if (!ctx->firmware_version.empty()) env.set("firmware_version", json::Value::string(ctx->firmware_version));
  }
  return env;
}

std::string telemetry_properties_json(std::string_view category, const json::Value* payload,
                                      const DeviceTelemetryContext* ctx, const TelemetryState& state,
                                      std::uint64_t seq, const AppContext* app) {
  // The members in key order, as the value tree keeps them.
  std::string out;
  out.reserve(384);
  bool first = true;
  // A text with nothing to escape (no control character, quote or backslash) is copied as it
  // is; anything else goes through the JSON writer.
  const auto put_text = [&](std::string_view v) {
    for (const char c : v) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
        json::write_string(v, out);
        return;
      }
    }
    out.push_back('"');
    out.append(v);
    out.push_back('"');
  };
  // Opens the object at the first member and writes commas from then on. env is written
  // unconditionally, so the closing brace has its partner.
  const auto key = [&](std::string_view k) {
    out.push_back(first ? '{' : ',');
    first = false;
    put_text(k);
    out.push_back(':');
  };
  const auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    put_text(v);
  };
  const char* device_type = ctx ? device_type_name(ctx->device_kind) : nullptr;
  if (ctx && !ctx->device_side.empty()) text("device_side", ctx->device_side);
  if (device_type) text("device_type", device_type);
  text("env", state.environment);
  text("event_type", category);
  if (ctx && !ctx->firmware_version.empty()) text("firmware_version", ctx->firmware_version);
  if (const auto& hw = query_host_model()) text("hardware", *hw);
  if (payload && payload->type == json::Value::Type::Object && !payload->members.empty()) {
    key("payload");
    out += json::to_string(*payload);
  }
  if (app) text("plat_source", app->plat_source);
  key("seq");
  out += std::to_string(seq);
  text("session_id", state.session_id);
  if (ctx) text("sn", ctx->sn);
  if (app) text("software_version", app->software_version);
  text("system", tovi_core::platform::system_name());
  out.push_back('}');
  return out;
}

QueuedTelemetryEvent telemetry_identity(const TelemetryState& state, std::string_view event, json::Value env) {
  auto add = [&](const char* key, std::string value) {
    // A member the envelope already has is kept; these values just fill gaps.
    if (!env.find(key)) env.set(key, json::Value::string(std::move(value)));
  };
  add("env", state.environment);
  add("system", std::string(tovi_core::platform::system_name()));
  if (const auto& hw = query_host_model()) add("hardware", *hw);
  add("session_id", state.session_id);
  return QueuedTelemetryEvent{std::string(event), state.telemetry_id, json::to_string(env),
                              rfc3339_utc(std::chrono::system_clock::now())};
}

std::string rfc3339_utc(std::int64_t secs, std::uint32_t nanos) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  (void)tovi_core::platform::utc_time(t, tm);
  std::string out;
  out.reserve(40);
  // Writes v with leading zeros to a fixed width. The buffer allows a width of up to 10, and
  // digits beyond the width would be cut off at the front.
  const auto digits = [&](unsigned v, int width) {
    char d[10];
    for (int i = width - 1; i >= 0; --i) {
      d[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out.append(d, static_cast<std::size_t>(width));
  };
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    digits(static_cast<unsigned>(year), 4);
    out.push_back('-');
    digits(static_cast<unsigned>(tm.tm_mon + 1), 2);
    out.push_back('-');
    digits(static_cast<unsigned>(tm.tm_mday), 2);
    out.push_back('T');
    digits(static_cast<unsigned>(tm.tm_hour), 2);
    out.push_back(':');
    digits(static_cast<unsigned>(tm.tm_min), 2);
    out.push_back(':');
    digits(static_cast<unsigned>(tm.tm_sec), 2);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    out += buf;
  }
  if (nanos != 0) {
    out.push_back('.');
    // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 120000000 ns gives .120,
    // 250000 gives .000250 and 1500 gives .000001500. Zero writes no fraction at all.
    if (nanos % 1000000 == 0) digits(nanos / 1000000, 3);
    else if (nanos % 1000 == 0) digits(nanos / 1000, 6);
    else digits(nanos, 9);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative rest. One nanosecond
  // before the epoch is 0 s and -1 ns, which becomes -1 s and 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return rfc3339_utc(secs, static_cast<std::uint32_t>(rem));
}

// Counts what the full channel refused; failed disk writes are not included. Zero before the start
// and when there is no channel.
std::uint64_t telemetry_dropped_events() {
  const TelemetryState* s = telemetry_state();
  return s && s->event_sender ? s->event_sender->dropped() : 0;
}

// Like the functions after it, this binds a record to its event name, category and delivery.
// Delivery decides what can go wrong: Collector events can be refused by a full channel, AtOnce
// events cost the caller a disk write.
void track_code_report(const CodeReport& p, const Serial& sn) {
  track_record("error.code_report", "error", Delivery::AtOnce, p, sn);
}
void track_mtbd_report(const MtbdReport& p, const Serial& sn) {
  track_record("error.mtbd_report", "error", Delivery::AtOnce, p, sn);
}
void track_mtbf_report(const MtbfReport& p, const Serial& sn) {
  track_record("error.mtbf_report", "error", Delivery::AtOnce, p, sn);
}
void track_connect_open(const Serial& sn) { track("behavior.connect_open", "behavior", Delivery::AtOnce, nullptr, sn); }
void track_connect_close(const ConnectClose& p, const Serial& sn) {
  track_record("behavior.connect_close", "behavior", Delivery::AtOnce, p, sn);
}
void track_params_update(const ParamsUpdate& p, const Serial& sn) {
  track_record("behavior.params_update", "behavior", Delivery::Collector, p, sn);
}
// No serial is passed, so the event has no device context and the mode test does not apply.
void track_handshake_fail(const HandshakeFail& p) {
  track_record("error.handshake_fail", "error", Delivery::AtOnce, p, {});
}
void track_ik_calibration(const IkCalibration& p, const Serial& sn) {
  track_record("data.ik_calibration", "data", Delivery::AtOnce, p, sn);
}
void track_device_selftest(const DeviceSelftest& p, const Serial& sn) {
  track_record("status.device_selftest", "status", Delivery::Collector, p, sn);
}
void track_joint_softlimit(const JointSoftLimit& p, const Serial& sn) {
  track_record("status.joint_softlimit", "status", Delivery::AtOnce, p, sn);
}
void track_code_count_report(const CodeCountReport& p, const Serial& sn) {
  track_record("error.code_count_report", "error", Delivery::AtOnce, p, sn);
}
void track_sdk_init() { track("behavior.sdk_init", "behavior", Delivery::Collector, nullptr, {}); }
void track_recording_stop(std::uint64_t duration_ms, const Serial& sn) {
  // The payload is a single number, so it is built directly as a JSON object and goes to track
  // without a record type.
  json::Value v = json::Value::object();
  v.set("duration_ms", json::Value::from_u64(duration_ms));
  track("data.recording_stop", "data", Delivery::Collector, &v, sn);
}

}  // namespace tovi_sdk::telemetry
