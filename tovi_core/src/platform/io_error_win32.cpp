#include "tovi_core/platform/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "win32.hpp"

namespace tovi_core::platform {

namespace {

// The C runtime of Windows knows texts only for the classic errno values; these are the POSIX
// values the platform layer also reports.
const char* extra_text(int code) {
  switch (code) {
    case EADDRINUSE: return "Address in use";
    case EADDRNOTAVAIL: return "Address not available";
    case EAFNOSUPPORT: return "Address family not supported";
    case ECONNABORTED: return "Connection aborted";
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset";
    case EHOSTUNREACH: return "Host unreachable";
    case EINPROGRESS: return "Operation in progress";
    case EISCONN: return "Already connected";
    case ELOOP: return "Too many levels of symbolic links";
    case ENOBUFS: return "No buffer space available";
    case EMSGSIZE: return "Message too large";
    case ENETDOWN: return "Network down";
    case ENETUNREACH: return "Network unreachable";
    case ENOTCONN: return "Not connected";
    case ENOTSOCK: return "Not a socket";
    case ENOTSUP: return "Not supported";
    case EOPNOTSUPP: return "Operation not supported";
    case ETIMEDOUT: return "Timed out";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: return nullptr;
  }
}

}  // namespace

IoError IoError::from_error_code(const std::error_code& ec) {
  if (!ec) return IoError::custom("no error");
  if (ec.category() == std::generic_category()) return from_errno(ec.value());
  // The system categories (the standard library's and Asio's own) hold Windows and Winsock codes.
  if (ec.category() == std::system_category() || &ec.category() == &asio::system_category()) return win32::from_error(static_cast<DWORD>(ec.value()));
  return custom(ec.message());
}

bool IoError::is_disk_full_code(int e) { return e == ENOSPC; }

std::string IoError::to_string() const {
  if (code == 0) return message;
  if (const char* t = extra_text(code)) return fmt::format("{} (os error {})", t, code);
  char buf[256];
  buf[0] = '\0';
  if (::strerror_s(buf, sizeof buf, code) != 0 || buf[0] == '\0') {
    return fmt::format("Unknown error {} (os error {})", code, code);
  }
  return fmt::format("{} (os error {})", buf, code);
}

namespace win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int errno_from(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_MOD_NOT_FOUND: return ENOENT;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING: return EWOULDBLOCK;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    case ERROR_TOO_MANY_LINKS: return EMLINK;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT: return ETIMEDOUT;
    case ERROR_BUSY:
    case ERROR_DEVICE_IN_USE: return EBUSY;
    case ERROR_OPERATION_ABORTED: return EINTR;
    // How a queued socket operation fails (a receive on a UDP socket whose datagram the peer's
    // system refused completes with the first two; wine gives the first, Windows the second).
    case ERROR_CONNECTION_REFUSED:
    case ERROR_PORT_UNREACHABLE: return ECONNREFUSED;
    case ERROR_NETNAME_DELETED: return ECONNRESET;
    case ERROR_HOST_UNREACHABLE: return EHOSTUNREACH;
    case ERROR_NETWORK_UNREACHABLE: return ENETUNREACH;
    // Windows Sockets
    case WSAEINTR: return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS:
    case WSAEALREADY: return EINPROGRESS;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET:
    case WSAENETRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN:
    case WSAESHUTDOWN: return ENOTCONN;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN: return EHOSTUNREACH;
    default: return 0;
  }
}

std::string error_text(DWORD e) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("Windows error {}", e);
  return text;
}

IoError from_error(DWORD e) {
  if (const int code = errno_from(e); code != 0) return IoError::from_errno(code);
  return IoError::custom(fmt::format("{} (os error {})", error_text(e), e));
}

}  // namespace win32

}  // namespace tovi_core::platform
