#include "tovi_sdk/telemetry/upload.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/sha256.hpp"
#include "tovi_sdk/records/service_address.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk::telemetry {

using tovi_core::make_err;
using tovi_core::Result;

namespace {

constexpr const char* kTarget = "tovi_sdk::telemetry::queue";
constexpr const char* kLibName = "tovi-sdk-telemetry";

void put_len(tovi_core::platform::Sha256& h, const std::string& s) {
  std::uint8_t le[8];
  std::uint64_t n = s.size();
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(std::span<const std::uint8_t>(le));
  h.update(s);
}

int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  if (s->size() < 4096) s->append(data, std::min(len, 4096 - s->size()));
  return len;
}

}  // namespace

std::string event_uuid(const QueuedTelemetryEvent& e) {
  tovi_core::platform::Sha256 h;
  put_len(h, e.event);
  put_len(h, e.distinct_id);
  put_len(h, e.properties);
  put_len(h, e.timestamp);
  auto md = h.finish();
  md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x80);
  md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > kDays[mo - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + std::min(se, 59) - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

std::string batch_body(const std::string& api_key, const std::vector<QueuedTelemetryEvent>& events,
                       std::chrono::system_clock::time_point now) {
  BatchRequest req;
  req.api_key = api_key;
  req.batch.reserve(events.size());
  for (const QueuedTelemetryEvent& e : events) {
    BatchEvent b;
    b.api_key = api_key;
    b.uuid = event_uuid(e);
    b.event = e.event;
    b.distinct_id = e.distinct_id;
    auto props = json::parse(e.properties);
    json::Value obj = props && props->type == json::Value::Type::Object ? std::move(*props) : json::Value::object();
    obj.set("$lib", json::Value::string(kLibName));
    obj.set("$lib_version", json::Value::string(SOFTWARE_VERSION));
    b.properties = json::to_string(obj);
    if (const auto t = parse_rfc3339(e.timestamp); t && *t <= now + std::chrono::seconds(1)) b.timestamp = e.timestamp;
    req.batch.push_back(std::move(b));
  }
  return write_batch_request(req);
}

Result<std::string, std::string> batch_url(std::string_view endpoint) {
  if (auto ok = records::check_service_address(endpoint); !ok) return make_err(std::move(ok).error());
  std::string url(endpoint);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += BATCH_PATH;
  return url;
}

BatchSender curl_batch_sender(std::string url) {
  return [url = std::move(url)](const std::string& body) -> Result<void, std::string> {
    CURL* h = curl_easy_init();
    if (!h) return make_err(std::string("could not create an HTTP handle"));
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return make_err(std::string("transport error: ") + curl_easy_strerror(rc));
    if (status < 200 || status > 299) return make_err("the service refused the batch (HTTP " + std::to_string(status) + ")");
    return {};
  };
}

bool upload_pass(const std::string& api_key, const TelemetryQueue& queue, const BatchSender& send) {
  if (auto r = enforce_queue_size_limit(queue.dir()); !r) {
    TOVI_LOG_DEBUG(kTarget, "Telemetry: failed to enforce size limit: {}", r.error().to_string());
  }
  auto files = list_queue_files(queue.dir());
  if (!files) return false;
  for (const auto& path : *files) {
    auto events = read_queue_file(path);
    if (!events) {
      TOVI_LOG_DEBUG(kTarget, "Telemetry: failed to read queue file {}: {}", path.string(), events.error().to_string());
      (void)tovi_core::platform::remove_file(path);
      continue;
    }
    auto sent = send(batch_body(api_key, *events, std::chrono::system_clock::now()));
    if (!sent) {
      TOVI_LOG_DEBUG(kTarget, "Telemetry: failed to send batch: {}", sent.error());
      return true;
    }
    (void)tovi_core::platform::remove_file(path);
  }
  return false;
}

void run_telemetry_queue(const std::string& api_key, const std::string& endpoint, bool no_upload,
                         const TelemetryQueue& queue, const UploadSleep& sleep, const BatchSender& sender_override) {
  BatchSender send;
  if (!no_upload) {
    if (sender_override) {
      send = sender_override;
    } else if (auto url = batch_url(endpoint)) {
      send = curl_batch_sender(std::move(*url));
    } else {
      TOVI_LOG_WARN(kTarget, "Telemetry: failed to build analytics client: {}, disabling upload", url.error());
    }
  }
  if (!send) {
    while (sleep(UPLOAD_PAUSE)) {
      if (auto r = enforce_queue_size_limit(queue.dir()); !r) {
        TOVI_LOG_DEBUG(kTarget, "Telemetry: failed to enforce size limit: {}", r.error().to_string());
      }
    }
    return;
  }
  std::chrono::seconds backoff = BACKOFF_FIRST;
  bool no_pause = true;
  for (;;) {
    if (!no_pause && !sleep(UPLOAD_PAUSE)) return;
    no_pause = false;
    if (!upload_pass(api_key, queue, send)) {
      backoff = BACKOFF_FIRST;
      continue;
    }
    if (!sleep(backoff)) return;
    backoff = std::min(backoff * 2, BACKOFF_CEILING);
    no_pause = true;
  }
}

}  // namespace tovi_sdk::telemetry
