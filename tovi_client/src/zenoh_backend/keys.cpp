#include "tovi_client/zenoh_backend/keys.hpp"

#include <fmt/format.h>

#include "tovi_client/records/discovery.hpp"

namespace tovi_client::zenoh_backend {

std::string sanitize_key_segment(std::string_view text) { return discovery::sanitize_key_segment(text); }

namespace {
std::string service(std::string_view serial, std::string_view name) { return fmt::format("tovi/{}/{}", serial, name); }

// Splits on '/', empty segments counted; stops after `max` + 1 segments (more means "too many").
template <std::size_t N>
std::size_t split(std::string_view key, std::string_view (&out)[N]) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    if (n == N) return N + 1;
    out[n++] = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) return n;
    start = slash + 1;
  }
}
}  // namespace

std::string alive_key(std::string_view serial) { return service(serial, "@alive"); }
std::string status_key(std::string_view serial) { return service(serial, "@status"); }
std::string capability_key(std::string_view serial) { return service(serial, "@capability"); }
std::string time_sync_key(std::string_view serial) { return service(serial, "@time_sync"); }
std::string node_wildcard_key(std::string_view serial) { return service(serial, "@node/*"); }
std::string node_key(std::string_view serial, std::uint32_t id) { return fmt::format("tovi/{}/@node/{}", serial, id); }

std::string resource_key(std::string_view serial, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("tovi/{}/{}", serial, path);
}

std::optional<std::string> parse_alive_key(std::string_view key) {
  std::string_view seg[3];
  if (split(key, seg) != 3 || seg[0] != "tovi" || seg[2] != "@alive") return std::nullopt;
  return std::string(seg[1]);
}

std::optional<std::uint32_t> parse_node_key(std::string_view key) {
  std::string_view seg[4];
  if (split(key, seg) != 4 || seg[0] != "tovi" || seg[2] != "@node") return std::nullopt;
  std::string_view id = seg[3];
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string_view> selector_parameter(std::string_view parameters, std::string_view name) {
  while (true) {
    const std::size_t amp = parameters.find('&');
    const std::string_view pair = parameters.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    parameters.remove_prefix(amp + 1);
  }
}

bool is_literal_segment(std::string_view segment) {
  return !segment.empty() && segment.find_first_of("/*$?#") == std::string_view::npos;
}

std::optional<std::string> literal_key_error(std::string_view key) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string_view chunk = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (chunk.empty()) return fmt::format("key '{}' has an empty chunk", key);
    if (chunk.find_first_of("*$?#") != std::string_view::npos)
      return fmt::format("key '{}' is not literal: chunk '{}' holds a wildcard or reserved character", key, chunk);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

}  // namespace tovi_client::zenoh_backend
