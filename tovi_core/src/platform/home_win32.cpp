#include "tovi_core/platform/home.hpp"

#include "win32.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>

namespace tovi_core::platform {

namespace {

// The variable read as wide text, so that a profile such as C:\Users\Zoë stays intact.
std::optional<std::filesystem::path> from_env(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  value.resize(got);
  if (!is_absolute_home(win32::narrow(value))) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> from_known_folder() {
  PWSTR p = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && p != nullptr && is_absolute_home(win32::narrow(p))) out = std::filesystem::path(p);
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace

bool is_absolute_home(std::string_view value) { return is_windows_absolute_path(value); }

std::optional<std::filesystem::path> home_dir() {
  if (auto p = from_env(L"USERPROFILE")) return p;
  if (auto p = from_env(L"HOME")) return p;
  return from_known_folder();
}

}  // namespace tovi_core::platform
