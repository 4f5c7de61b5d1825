// The parts of thread naming that are the same on every system.
#include "tovi_core/platform/thread.hpp"

#include "thread_detail.hpp"
#include "tovi_core/text.hpp"

namespace tovi_core::platform {

namespace {
thread_local std::string t_name;
constexpr std::size_t kOsNameMax = 15;  // Linux: 16 bytes with the NUL; Windows keeps the same part
}  // namespace

std::string_view os_thread_name_part(std::string_view name) {
  const auto nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  return text::truncate_utf8(name, kOsNameMax);
}

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  detail::set_os_thread_name(std::string(os_thread_name_part(name)));
}

const std::string& current_thread_name() { return t_name; }

}  // namespace tovi_core::platform
