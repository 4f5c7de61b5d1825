#include "tovi_core/platform/io_error.hpp"

#include <cstring>

#include <asio/error.hpp>
#include <fmt/format.h>

namespace tovi_core::platform {

namespace {
// strerror_r comes in a GNU (char*) and an XSI (int) flavour; take whichever we got.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pick(const char* p, const char*) { return p; }
}  // namespace

IoError IoError::from_error_code(const std::error_code& ec) {
  if (!ec) return IoError::custom("no error");
  // Here the system categories' values (the standard library's and Asio's own) are errno values.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category() ||
      &ec.category() == &asio::system_category()) {
    return from_errno(ec.value());
  }
  return custom(ec.message());
}

bool IoError::is_disk_full_code(int e) { return e == ENOSPC || e == EDQUOT; }

std::string IoError::to_string() const {
  if (code == 0) return message;
  char buf[256];
  buf[0] = '\0';
  const char* text = pick(::strerror_r(code, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return fmt::format("Unknown error {} (os error {})", code, code);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace tovi_core::platform
