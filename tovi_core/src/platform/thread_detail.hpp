#pragma once
// Shared between thread.cpp and the per-system thread files.
#include <string>

namespace tovi_core::platform::detail {

// Gives the calling thread's OS name (already cut to the part the OS gets); failure leaves the
// old name.
void set_os_thread_name(const std::string& name);

}  // namespace tovi_core::platform::detail
