#pragma once
// The uploader: sends each queue file as one batch (oldest first) and deletes it once the
// service accepted it; backs off 5 s doubling to 600 s after a failed send. Without a key, or
// when the endpoint is unusable, it only keeps the queue within its size limit.
//
//   run_telemetry_queue(key, endpoint, no_upload, queue, [&](std::chrono::seconds d) {
//     return sleep_unless_stopped(d); });   // false ends the task
//
// The endpoint must be https, or http to a loopback host; batches go to "<endpoint>/batch/".
// Error texts never hold the key.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tovi_core/result.hpp"
#include "tovi_sdk/telemetry/queue.hpp"

namespace tovi_sdk::telemetry {

inline constexpr std::chrono::seconds UPLOAD_PAUSE{2};
inline constexpr std::chrono::seconds BACKOFF_FIRST{5};
inline constexpr std::chrono::seconds BACKOFF_CEILING{600};
inline constexpr const char* BATCH_PATH = "/batch/";

/// Version-8 uuid from SHA-256 over the four texts, each preceded by its u64 LE length.
std::string event_uuid(const QueuedTelemetryEvent& e);

/// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"; none when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

/// The upload body of one file's events.
std::string batch_body(const std::string& api_key, const std::vector<QueuedTelemetryEvent>& events,
                       std::chrono::system_clock::time_point now);

/// Checks the endpoint and returns the batch URL, or the reason it is refused.
tovi_core::Result<std::string, std::string> batch_url(std::string_view endpoint);

/// Posts one body; the error covers transport failures and refused batches.
using BatchSender = std::function<tovi_core::Result<void, std::string>(const std::string& body)>;
BatchSender curl_batch_sender(std::string url);

/// Sleeps for the given time; false when the task is to end.
using UploadSleep = std::function<bool(std::chrono::seconds)>;

/// One pass over the queue; true when a send failed.
bool upload_pass(const std::string& api_key, const TelemetryQueue& queue, const BatchSender& send);

void run_telemetry_queue(const std::string& api_key, const std::string& endpoint, bool no_upload,
                         const TelemetryQueue& queue, const UploadSleep& sleep,
                         const BatchSender& sender_override = {});

}  // namespace tovi_sdk::telemetry
