// The parts of thread naming that are the same on every system.
#include "tovi_core/platform/thread.hpp"

#include <type_traits>

#include "thread_detail.hpp"
#include "tovi_core/text.hpp"

namespace tovi_core::platform {

namespace {
constexpr std::size_t kOsNameMax = 15;  // Linux: 16 bytes with the NUL; Windows keeps the same part
// The full name lives in the thread's own storage, not on the heap: a thread still running when
// the process exits never runs its thread-local destructors, and a heap name would then be
// reported as leaked.
constexpr std::size_t kFullNameMax = 127;
struct FullName {
  char text[kFullNameMax + 1];
  std::size_t size;
};
static_assert(std::is_trivially_destructible_v<FullName>);  // thread_exit.hpp
thread_local FullName t_name{};
}  // namespace

std::string_view os_thread_name_part(std::string_view name) {
  const auto nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  return text::truncate_utf8(name, kOsNameMax);
}

void set_current_thread_name(std::string_view name) {
  const auto kept = text::truncate_utf8(name, kFullNameMax);
  kept.copy(t_name.text, kept.size());
  t_name.size = kept.size();
  detail::set_os_thread_name(std::string(os_thread_name_part(name)));
}

std::string_view current_thread_name() { return {t_name.text, t_name.size}; }

}  // namespace tovi_core::platform
