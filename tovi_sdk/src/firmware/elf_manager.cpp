/*
 * Finds the ELF file for a firmware type and version, from a local cache or else from an HTTP
 * service. A fetch first looks for the cached file, then asks the service for its firmware list,
 * picks the matching id and downloads that file under a temporary name. Only a file whose log
 * table loads is renamed to its cache name. Both requests go through http_get, which hands the
 * body to a sink chosen by the caller and polls a cancellation token. The process-wide settings
 * sit behind a mutex, while a manager works on the settings it was created with.
 */
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_core/platform/system.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/home.hpp"
#include "tovi_core/platform/random.hpp"
#include "tovi_core/platform/tls_state.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/records/service_address.hpp"

namespace tovi_sdk::firmware {

namespace fs = std::filesystem;
using tovi_core::make_err;
using tovi_core::platform::IoError;

namespace {

constexpr std::string_view kTarget = "tovi_sdk::log::elf_manager";
// 4 << 20 is 4,194,304 bytes. The error text in fetch_firmware_elf spells this limit out as 4 MiB,
// so the two must change together.
constexpr std::uint64_t kMaxListBytes = 4ull << 20;

// Guards the object behind settings_slot(). That function returns a bare reference, so callers
// hold this lock for as long as they use it.
std::mutex g_settings_mu;
// Until the host sets them, the settings take the service from TOVI_FIRMWARE_ENDPOINT.
ElfManagerSettings& settings_slot() {
  static ElfManagerSettings* s = [] {
    auto* d = new ElfManagerSettings();
    if (auto e = tovi_core::platform::env_var(kFirmwareEndpointVar)) d->base_url = std::move(*e);
    return d;
  }();
  return *s;
}

void init_curl() {
  static std::once_flag once;
  // Global initialisation runs once even if several threads make their first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCloser {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

// One GET. The body goes to `sink`, which returns false to stop (too large, write failure).
struct Transfer {
  const tovi_core::rt::CancellationToken* cancel = nullptr;
  std::function<bool(const char*, std::size_t)> sink;
  bool sink_refused = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t->sink(data, len)) {
    t->sink_refused = true;
    return 0;  // makes curl fail the transfer
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes curl abort the transfer, which is how a cancelled token ends a request
  // already under way.
  return t->cancel->is_cancelled() ? 1 : 0;
}

struct GetResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

// The TLS library keeps per-thread state (its error queue) for the thread a transfer ran on. That
// thread is a pooled one that lives on for a while, so the state is given back when the transfer ends.
struct TlsThreadState {
  ~TlsThreadState() { tovi_core::platform::release_tls_thread_state(); }
};

// Runs one blocking GET and reports curl's result and the HTTP status separately. A 404 still
// gives CURLE_OK, and its body still goes to the sink, so callers must check both values.
GetResult http_get(const ElfManagerSettings& s, const std::string& url, Transfer& t) {
  init_curl();
  // Declared before the curl handle so that it is destroyed after it: the handle's cleanup may
  // still use TLS state on this thread.
  const TlsThreadState release_tls_state_at_end;
  GetResult out;
  std::unique_ptr<CURL, CurlCloser> c(curl_easy_init());
  if (!c) {
    out.code = CURLE_FAILED_INIT;
    out.error = "curl_easy_init failed";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
  // Redirects are not followed, so the request stays on the address the caller checked. A 302
  // comes back as the status, and fetch_firmware_elf treats it as a failure.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &t);
  // curl calls the progress function only when this option is 0; without it, cancellation would go
  // unnoticed.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");  // the service is addressed directly
  curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 1024L * 1024L);  // fewer, larger file writes
  out.code = curl_easy_perform(c.get());
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &out.status);
  // curl fills the buffer only when it has details, so the general text for the code stands in
  // otherwise. The text is set on success too; `code` is what tells success from failure.
  out.error = errbuf[0] ? errbuf : curl_easy_strerror(out.code);
  return out;
}

// Clamps before narrowing, so that 70000 becomes 65535 and does not wrap round to 4464.
std::uint16_t status16(long s) { return static_cast<std::uint16_t>(s < 0 ? 0 : s > 65535 ? 65535 : s); }

}  // namespace

ElfManagerSettings elf_manager_settings() {
  std::lock_guard lk(g_settings_mu);
  return settings_slot();
}

// Replaces the settings as a whole. Managers that already exist keep their own copy.
void set_elf_manager_settings(ElfManagerSettings s) {
  std::lock_guard lk(g_settings_mu);
  settings_slot() = std::move(s);
}

// Names that pass are used as path components and in file names. Separators are outside the
// allowed set, and "." and ".." are refused by name because they would point at a directory. The
// length limit counts bytes.
bool is_safe_name(std::string_view s) noexcept {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and would
  // not format as two hex digits. The two UTF-8 bytes C3 A9 become "%C3%A9", and a space becomes
  // "%20".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// An exception from the check counts as a refusal; letting it out of a noexcept function would end
// the process.
bool url_allowed(std::string_view url) noexcept {
  try {
    return records::check_service_address(url).ok();
  } catch (...) {
    return false;
  }
}

// Expects an object whose "data" array holds entries with a string "version", a string "id" and a
// boolean "has_elf". For version "1.2", the entry {"version":"1.2","id":"a7","has_elf":true} gives
// "a7". Versions are compared as exact text, so "1.2.0" does not match it.
tovi_core::Result<std::string, FirmwareElfError> read_firmware_list(std::string_view body, const std::string& type,
                                                                    const std::string& version) {
  auto json = tovi_core::codec::json::parse(body);
  if (!json) return make_err(FirmwareElfError::network_error("firmware list is not JSON: " + json.error().to_string()));
  using Type = tovi_core::codec::json::Value::Type;
  const auto* data = json->find("data");
  if (!data || data->type != Type::Array) return make_err(FirmwareElfError::no_published_firmware(type, version));
  const tovi_core::codec::json::Value* chosen = nullptr;
  for (const auto& item : data->items) {
    const auto* v = item.find("version");
    const auto* id = item.find("id");
    if (v && v->type == Type::String && v->text == version && id && id->type == Type::String) {
      // The first match wins. A later entry with the same version is not looked at, even if this
      // one has no ELF.
      chosen = &item;
      break;
    }
  }
  if (!chosen) return make_err(FirmwareElfError::no_published_firmware(type, version));
  const auto* has_elf = chosen->find("has_elf");
  // A missing or non-boolean value counts the same as false.
  if (!has_elf || has_elf->type != Type::Bool || !has_elf->boolean) {
    return make_err(FirmwareElfError::no_elf_file(type, version));
  }
  std::string id = chosen->find("id")->text;
  // The id comes from the service and goes into the path of the next request, so it must meet the
  // same name rule as the type and version.
  if (!is_safe_name(id)) {
    TOVI_LOG_WARN(kTarget, "refusing firmware id {}: only 1 to 64 of [A-Za-z0-9._-] are allowed",
                  tovi_core::text::debug_str(id));
    return make_err(FirmwareElfError::network_error("firmware id refused"));
  }
  return id;
}

ElfManager ElfManager::create(ElfManagerSettings s) {
  if (s.cache_dir.empty()) {
    auto home = tovi_core::platform::home_dir();
    s.cache_dir = (home ? *home : fs::path(".")) / ".tovi" / "elf";
  }
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  std::error_code ec;
  fs::create_directories(s.cache_dir, ec);
  return ElfManager(std::move(s));
}

// Despite being const, this creates the type's directory. A failure to do so is not reported here;
// it shows up when the temporary file is created. Type "abc" and version "1.2" give
// abc/zozuro-abc-v1.2.elf under the cache directory. An empty result means a name was refused.
std::optional<fs::path> ElfManager::elf_cache_path(std::string_view type, std::string_view version) const {
  if (!is_safe_name(type) || !is_safe_name(version)) return std::nullopt;
  const fs::path dir = s_.cache_dir / tovi_core::platform::utf8_path(type);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / tovi_core::platform::utf8_path(fmt::format("zozuro-{}-v{}.elf", type, version));
}

// An empty optional means the fetch was cancelled; any other outcome, good or bad, is inside the
// Result. The call blocks for up to two requests.
std::optional<tovi_core::Result<fs::path, FirmwareElfError>> ElfManager::fetch_firmware_elf(
    const std::string& type, const std::string& version, const tovi_core::rt::CancellationToken& cancel) const {
  using R = tovi_core::Result<fs::path, FirmwareElfError>;
  auto path = elf_cache_path(type, version);
  if (!path) {
    TOVI_LOG_WARN(kTarget, "refusing firmware type {} / version {}: only 1 to 64 of [A-Za-z0-9._-] are allowed",
                  tovi_core::text::debug_str(type), tovi_core::text::debug_str(version));
    return R(make_err(FirmwareElfError::no_published_firmware(type, version)));
  }
  std::error_code ec;
  // The cache is tried before the service settings are looked at, so a cached file is found even
  // with no service configured.
  if (fs::is_regular_file(*path, ec)) return R(*path);
  if (s_.base_url.empty()) {
    TOVI_LOG_DEBUG(kTarget, "no firmware service configured; ELF for {} v{} not fetched", type, version);
    return R(make_err(FirmwareElfError::not_configured()));
  }
  if (!url_allowed(s_.base_url)) {
    TOVI_LOG_WARN(kTarget, "refusing firmware service {}: plain HTTP only to the loopback interface",
                  tovi_core::text::debug_str(s_.base_url));
    return R(make_err(FirmwareElfError::network_error("firmware service URL refused")));
  }
  TOVI_LOG_INFO(kTarget, "Downloading ELF for {} v{}...", type, version);

  // The firmware list.
  std::string body;
  Transfer list{&cancel, [&](const char* d, std::size_t n) {
                  if (body.size() + n > kMaxListBytes) return false;
                  body.append(d, n);
                  return true;
                }};
  auto got = http_get(s_, fmt::format("{}/v1/firmwares?sn={}", s_.base_url, percent_encode(type)), list);
  // Checked before the curl code, because a cancelled transfer also ends with an error code and
  // would otherwise be reported as a network error.
  if (cancel.is_cancelled()) return std::nullopt;
  if (got.code != CURLE_OK) {
    TOVI_LOG_DEBUG(kTarget, "firmware list request failed: {}", got.error);
    return R(make_err(FirmwareElfError::network_error(list.sink_refused ? "firmware list larger than 4 MiB" : got.error)));
  }
  if (got.status < 200 || got.status > 299) {
    return R(make_err(FirmwareElfError::elf_not_available(type, version, status16(got.status))));
  }
  auto listed = read_firmware_list(body, type, version);
  if (!listed) return R(make_err(std::move(listed).error()));
  const std::string id = std::move(listed).value();

  // The file, into an exclusive temporary file beside its cache name.
  std::array<std::uint8_t, 8> rnd{};
  (void)tovi_core::platform::random_bytes(rnd);
  std::string suffix;
  for (auto b : rnd) suffix += fmt::format("{:02x}", b);
  // The temporary file shares the target's directory, so the final rename stays on one file system
  // and does not turn into a copy.
  const fs::path tmp = path->parent_path() / tovi_core::platform::utf8_path(fmt::format(
      ".{}.{}.tmp", tovi_core::platform::path_text(path->filename()), suffix));
  auto fd = tovi_core::platform::create_exclusive(tmp, 0644);
  if (!fd) return R(make_err(FirmwareElfError::io_error(tmp, fd.error())));
  // Until `keep` is set, leaving the function by any path tries to delete the temporary file.
  struct TmpGuard {
    fs::path p;
    bool keep = false;
    ~TmpGuard() {
      if (!keep) {
        std::error_code e;
        fs::remove(p, e);
      }
    }
  } guard{tmp};
  std::uint64_t written = 0;
  std::optional<IoError> write_error;
  bool too_large = false;
  Transfer file{&cancel, [&](const char* d, std::size_t n) {
                  // `written` counts complete earlier chunks, so the chunk that would cross the
                  // limit is refused whole. A file of exactly max_elf_bytes is accepted.
                  if (written + n > s_.max_elf_bytes) {
                    too_large = true;
                    return false;
                  }
                  auto w = tovi_core::platform::write_all(fd->get(), std::as_bytes(std::span(d, n)));
                  if (!w) {
                    write_error = w.error();
                    return false;
                  }
                  written += n;
                  return true;
                }};
  got = http_get(s_, fmt::format("{}/v1/firmwares/{}/elf", s_.base_url, percent_encode(id)), file);
  if (cancel.is_cancelled()) return std::nullopt;
  // Comes before the curl code check: a failed disk write stops the sink, which makes curl fail as
  // well, and the disk error is the real cause.
  if (write_error) return R(make_err(FirmwareElfError::io_error(tmp, *write_error)));
  if (got.code != CURLE_OK) {
    TOVI_LOG_DEBUG(kTarget, "ELF request failed: {}", got.error);
    return R(make_err(FirmwareElfError::network_error(too_large ? "ELF file larger than the size limit" : got.error)));
  }
  // The body of an error reply has been written to the temporary file by now; returning here keeps
  // it out of the cache.
  if (got.status < 200 || got.status > 299) return R(make_err(FirmwareElfError::elf_download_failed(id, status16(got.status))));
  // No fsync: a file torn by a crash fails its table check when next loaded, and the capture
  // then drops it so that it is downloaded again.
  fd->reset();
  // The loaded table is thrown away; this only tests that the file can be decoded before it gets
  // its cache name.
  if (auto table = load_device_log_table(tmp); !table) return R(make_err(FirmwareElfError::parse_elf(table.error().to_string())));
  if (auto moved = tovi_core::platform::rename_replace(tmp, *path); !moved) {
    return R(make_err(FirmwareElfError::io_error(*path, std::move(moved).error())));
  }
  guard.keep = true;
  TOVI_LOG_INFO(kTarget, "ELF downloaded to {}", path->string());
  return R(*path);
}

}  // namespace tovi_sdk::firmware
