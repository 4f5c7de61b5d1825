#pragma once
// IoError: the error of every platform call. It is either an OS error (errno code) or a
// custom message. to_string() gives the text other modules append to their messages:
// "No such file or directory (os error 2)" for OS errors, the message itself otherwise.

#include <cerrno>
#include <string>
#include <system_error>

namespace tovi_core::platform {

struct IoError {
  int code = 0;         // errno value; 0 when the error does not come from the OS
  std::string message;  // the text when code == 0

  static IoError from_errno(int e) { return IoError{e, {}}; }
  // The error a std::error_code carries (std::filesystem, Asio): its errno value whatever the
  // system reports it in (on Windows the system category holds Windows and Winsock codes, not
  // errno values); a category of another kind keeps its own message.
  static IoError from_error_code(const std::error_code& ec);
  static IoError last_os_error() { return IoError{errno, {}}; }
  static IoError custom(std::string msg) { return IoError{0, std::move(msg)}; }

  std::string to_string() const;

  bool is_os_error() const { return code != 0; }
  bool not_found() const { return code == ENOENT; }
  bool already_exists() const { return code == EEXIST; }
  bool would_block() const { return code == EWOULDBLOCK; }
  bool timed_out() const { return code == ETIMEDOUT; }
  bool disk_full() const { return is_disk_full_code(code); }

  // ENOSPC, or a quota exceeded where the system has quotas.
  static bool is_disk_full_code(int e);
};

}  // namespace tovi_core::platform
