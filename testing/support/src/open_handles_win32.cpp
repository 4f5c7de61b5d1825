#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tovi_testing/open_handles.hpp"

namespace tovi_testing {

namespace {

// ntdll's object query (looked up, not imported): class 2 is the object's type, a
// UNICODE_STRING at the start of the answer.
using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
struct TypeName {
  USHORT length;  // bytes
  USHORT maximum_length;
  PWSTR buffer;
};

QueryObject query_object() {
  static const auto f = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<QueryObject>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryObject")));
  }();
  return f;
}

std::string narrow(const wchar_t* w, int chars) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, chars, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, chars, s.data(), n, nullptr, nullptr);
  return s;
}

std::string type_of(HANDLE h) {
  const auto query = query_object();
  if (query == nullptr) return "handle";
  alignas(8) unsigned char buf[1024];
  ULONG got = 0;
  if (query(h, 2, buf, sizeof buf, &got) != 0) return "handle";
  const auto* name = reinterpret_cast<const TypeName*>(buf);
  if (name->buffer == nullptr || name->length == 0) return "handle";
  return narrow(name->buffer, name->length / 2);
}

}  // namespace

HandleCounts open_handles() {
  HandleCounts out;
  for (std::uintptr_t v = 4; v < 4u * 65536u; v += 4) {
    const HANDLE h = reinterpret_cast<HANDLE>(v);
    DWORD flags = 0;
    if (!::GetHandleInformation(h, &flags)) continue;
    ++out[type_of(h)];
  }
  return out;
}

}  // namespace tovi_testing
