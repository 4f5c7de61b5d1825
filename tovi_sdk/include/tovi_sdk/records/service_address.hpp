#pragma once
// The check of every service address the library is given (telemetry's ingestion endpoint, the
// firmware server): https, or plain http to a loopback host; no user information, query or
// fragment; only printable URL characters.
//
//   if (auto ok = check_service_address(url); !ok) refuse(ok.error());   // the reason, as text

#include <string>
#include <string_view>

#include "tovi_core/result.hpp"

namespace tovi_sdk::records {

/// Nothing for an address the library may talk to, else the reason it is refused.
tovi_core::Result<void, std::string> check_service_address(std::string_view endpoint);

}  // namespace tovi_sdk::records
