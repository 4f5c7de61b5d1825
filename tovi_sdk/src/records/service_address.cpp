/*
 * Checks that a service endpoint is an https URL, or plain http to a loopback host, without user
 * information, query or fragment. The text is narrowed in steps, from scheme to authority to host,
 * and the first broken rule decides the error.
 */
#include "tovi_sdk/records/service_address.hpp"

#include <algorithm>

using tovi_core::make_err;

namespace tovi_sdk::records {

namespace {

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // The <= lets a trailing dot yield an empty last part, so "127.0.0.1." is refused.
  while (i <= host.size()) {
    const std::size_t dot = std::min(host.find('.', i), host.size());
    const std::string_view p = host.substr(i, dot - i);
    // Length and digits are tested before std::stoi, which therefore cannot throw here.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(p)) > 255) {
      return false;
    }
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace

tovi_core::Result<void, std::string> check_service_address(std::string_view endpoint) {
  for (char c : endpoint) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\' || c == '"') {
      return make_err(std::string("the endpoint holds characters outside a URL"));
    }
  }
  std::string_view rest;
  bool https = false;
  if (endpoint.starts_with("https://")) {
    https = true;
    rest = endpoint.substr(8);
  } else if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else {
    return make_err(std::string("the endpoint is not an https address"));
  }
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return make_err(std::string("the endpoint holds user information"));
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // Without a closing bracket, npos + 1 wraps to 0, leaving an empty host that is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return make_err(std::string("the endpoint has no host"));
  if (!https && !loopback_host(host)) return make_err(std::string("plain http is only allowed to a loopback host"));
  if (rest.find_first_of("?#") != std::string_view::npos) return make_err(std::string("the endpoint holds a query"));
  return {};
}

}  // namespace tovi_sdk::records
