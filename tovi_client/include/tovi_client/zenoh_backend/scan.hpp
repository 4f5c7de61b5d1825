#pragma once
// Finding devices over Zenoh: a liveliness query for "tovi/*/@alive" on the shared session, one
// record per token. The guarded forms run on a thread of their own, at most one in the whole
// process, and give up after 8 s; they never fail (an empty list, with a log line).
//
//   auto found = zenoh_leg();             // DiscoveredDevice "zenoh://<segment>"
//   auto listed = zenoh_scan_guarded();   // ScannedDevice with the serial number each device reports
//
// Tokens whose serial segment is not one literal key chunk are skipped.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tovi_client/records/discovery.hpp"
#include "tovi_client/zenoh_backend/session.hpp"

namespace tovi_client::zenoh_backend {

std::vector<DiscoveredDevice> zenoh_leg();
std::vector<discovery::ScannedDevice> zenoh_scan_guarded();

std::vector<DiscoveredDevice> scan_zenoh();
std::vector<discovery::ScannedDevice> scan_zenoh_devices();
// The "serial_number" text of the capability summary on `key`, within `wait`.
std::optional<std::string> query_serial_number(const zenoh::Session& session, const std::string& key,
                                               std::chrono::milliseconds wait = std::chrono::seconds(1));

// How long a guarded scan waits for its thread (8 s); tests shorten it.
void set_guarded_scan_wait(std::chrono::milliseconds wait);

}  // namespace tovi_client::zenoh_backend
