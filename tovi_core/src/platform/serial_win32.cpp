// Serial ports on Windows: the COM port interfaces of SetupAPI with their USB ids and serial from
// the Configuration Manager, opened through the communications API.
#include "tovi_core/platform/serial.hpp"

#include "win32.hpp"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cerrno>
#include <chrono>
#include <cwchar>

namespace tovi_core::platform {

namespace {

// The device interface class of COM ports, {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The four hex digits after `key` ("VID_", "PID_") in a hardware or instance id.
std::optional<std::uint16_t> hex_after(std::wstring_view id, std::wstring_view key) {
  for (std::size_t at = 0; (at = id.find(key, at)) != std::wstring_view::npos; at += key.size()) {
    if (at + key.size() + 4 > id.size()) break;
    std::uint16_t v = 0;
    bool ok = true;
    for (std::size_t k = 0; k < 4; ++k) {
      const wchar_t c = id[at + key.size() + k];
      const int d = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
      if (d < 0) {
        ok = false;
        break;
      }
      v = static_cast<std::uint16_t>(v << 4 | d);
    }
    if (ok) return v;
  }
  return std::nullopt;
}

std::wstring instance_id(DEVINST dev) {
  wchar_t buf[MAX_DEVICE_ID_LEN + 1] = {};
  if (::CM_Get_Device_IDW(dev, buf, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return buf;
}

// The USB ids and serial of the device behind a port: the first instance id, walking up from the
// port, that names a vendor and product. Its last part is the serial number unless the system
// made one up (such ids hold '&').
void fill_usb(DEVINST dev, SerialPortInfo& info) {
  for (int depth = 0; depth < 4; ++depth) {
    const std::wstring id = instance_id(dev);
    if (id.rfind(L"USB\\", 0) == 0 || id.rfind(L"usb\\", 0) == 0) {
      const auto vid = hex_after(id, L"VID_"), pid = hex_after(id, L"PID_");
      if (vid && pid) {
        info.usb = true;
        info.vid = *vid;
        info.pid = *pid;
        // An interface of a composite device ("MI_xx") has the device itself as its parent.
        if (id.find(L"&MI_") == std::wstring::npos) {
          const auto slash = id.rfind(L'\\');
          const std::wstring serial = slash == std::wstring::npos ? std::wstring() : id.substr(slash + 1);
          if (!serial.empty() && serial.find(L'&') == std::wstring::npos) info.serial_number = win32::narrow(serial);
          return;
        }
      }
    }
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, dev, 0) != CR_SUCCESS) return;
    dev = parent;
  }
}

std::wstring device_path(const std::string& name) {
  const std::wstring w = win32::widen(name);
  if (w.rfind(L"\\\\.\\", 0) == 0) return w;
  return L"\\\\.\\" + w;
}

// "COM3" for "\\.\COM3" or "com3".
std::wstring plain_name(const std::string& name) {
  std::wstring w = win32::widen(name);
  if (w.rfind(L"\\\\.\\", 0) == 0) w = w.substr(4);
  return w;
}

IoError open_error(DWORD e) {
  // A COM port is never shared: one that is open elsewhere is busy, as a locked port on POSIX.
  if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) return IoError::from_errno(EWOULDBLOCK);
  return win32::from_error(e);
}

}  // namespace

Result<std::vector<SerialPortInfo>, IoError> list_serial_ports() {
  std::vector<SerialPortInfo> out;
  HDEVINFO set = ::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return make_err(win32::last_error());
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!::SetupDiEnumDeviceInfo(set, i, &dev)) break;
    HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    wchar_t port[64] = {};
    DWORD size = sizeof port - sizeof(wchar_t), type = 0;
    const LSTATUS rc = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ || port[0] == L'\0') continue;
    SerialPortInfo info;
    info.name = win32::narrow(port);
    fill_usb(dev.DevInst, info);
    out.push_back(std::move(info));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return out;
}

std::optional<std::string> serial_port_usb_serial(const std::string& name) {
  auto list = list_serial_ports();
  if (!list) return std::nullopt;
  const std::wstring want = plain_name(name);
  for (auto& p : *list) {
    if (::_wcsicmp(win32::widen(p.name).c_str(), want.c_str()) == 0) return p.usb ? p.serial_number : std::nullopt;
  }
  return std::nullopt;
}

Result<NativeSerial, IoError> open_serial_port(const std::string& name, unsigned baud, bool) {
  HANDLE h = ::CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_err(open_error(::GetLastError()));
  auto fail = [h] {
    const IoError e = win32::last_error();
    ::CloseHandle(h);
    return make_err(e);
  };
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return fail();
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;  // held up while open, as a POSIX open does
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(h, &dcb)) return fail();
  // Reads wait for the first byte, then return what has come (the way a socket reads); writes
  // end when everything is out.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 1;
  if (!::SetCommTimeouts(h, &t)) return fail();
  if (!::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) return fail();
  return h;
}

void close_serial_port(NativeSerial h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

namespace {

// One overlapped transfer, waited for up to timeout_ms and cancelled after that.
Result<std::size_t, IoError> transfer(HANDLE h, bool write, void* data, DWORD size, int timeout_ms) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return make_err(win32::last_error());
  DWORD done = 0;
  const BOOL ok = write ? ::WriteFile(h, data, size, &done, &ov) : ::ReadFile(h, data, size, &done, &ov);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (!ok && err == ERROR_IO_PENDING) {
    const DWORD w = ::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    err = ::GetOverlappedResult(h, &ov, &done, TRUE) ? ERROR_SUCCESS : ::GetLastError();
    if (err == ERROR_OPERATION_ABORTED) err = ERROR_SUCCESS;  // the wait ended first: what came is kept
  }
  ::CloseHandle(ov.hEvent);
  if (err != ERROR_SUCCESS) return make_err(win32::from_error(err));
  return static_cast<std::size_t>(done);
}

}  // namespace

Result<void, IoError> serial_write_all(NativeSerial h, std::span<const std::byte> data, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t off = 0;
  while (off < data.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_err(IoError::from_errno(ETIMEDOUT));
    auto n = transfer(h, true, const_cast<std::byte*>(data.data() + off),
                      static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20)), static_cast<int>(left.count()));
    if (!n) return make_err(std::move(n).error());
    off += *n;
  }
  return {};
}

Result<std::size_t, IoError> serial_read(NativeSerial h, std::span<std::byte> out, int timeout_ms) {
  return transfer(h, false, out.data(), static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 20)), timeout_ms);
}

Result<void, IoError> serial_drain(NativeSerial h) {
  if (!::FlushFileBuffers(h)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED) return {};
    return make_err(win32::from_error(e));
  }
  return {};
}

}  // namespace tovi_core::platform
