#include "markers.hpp"

#include <algorithm>
#include <vector>

#include "tovi_core/platform/thread_exit.hpp"

namespace tovi_sdk_c {
namespace {

thread_local const void* t_recording = nullptr;
// The calibration sessions whose callbacks this thread is in (made on the first callback).
thread_local std::vector<const void*>* t_calibrations = nullptr;

}  // namespace

const void* current_recording_marker() noexcept { return t_recording; }
void set_recording_marker(const void* recording) noexcept { t_recording = recording; }
bool in_recording_callback() noexcept { return t_recording != nullptr; }
bool is_recording_callback_of(const void* recording) noexcept {
  return recording != nullptr && t_recording == recording;
}

void enter_calibration_callback(const void* session) {
  tovi_core::platform::thread_owned(t_calibrations).push_back(session);
}

void leave_calibration_callback(const void* session) noexcept {
  if (t_calibrations == nullptr) return;
  auto& in = *t_calibrations;
  auto it = std::find(in.rbegin(), in.rend(), session);
  if (it != in.rend()) in.erase(std::next(it).base());
}

bool in_calibration_callback(const void* session) noexcept {
  return t_calibrations != nullptr &&
         std::find(t_calibrations->begin(), t_calibrations->end(), session) != t_calibrations->end();
}

}  // namespace tovi_sdk_c
