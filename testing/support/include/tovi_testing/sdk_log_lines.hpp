#pragma once
// Shape checks of SDK log-file lines: "[YYYY-MM-DDTHH:MM:SS <level5> tovi_sdk] <rest>".

#include <cstddef>
#include <string>
#include <string_view>

namespace tovi_testing {

// True when `line` is "[YYYY-MM-DDTHH:MM:SS <level5> tovi_sdk] <rest>".
inline bool is_sdk_line(std::string_view line, std::string_view level5, std::string_view rest) {
  constexpr std::string_view shape = "[dddd-dd-ddTdd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (line[i] < '0' || line[i] > '9') : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size()) == std::string(level5) + " tovi_sdk] " + std::string(rest);
}

// Whether some line of `text` (without its line feed) is such a line.
inline bool has_sdk_line(const std::string& text, std::string_view level5, std::string_view rest) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (is_sdk_line(std::string_view(text).substr(at, nl - at), level5, rest)) return true;
    at = nl + 1;
  }
  return false;
}

}  // namespace tovi_testing
