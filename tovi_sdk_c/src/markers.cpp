#include "markers.hpp"

#include <algorithm>
#include <vector>

namespace tovi_sdk_c {
namespace {

thread_local const void* t_recording = nullptr;
thread_local std::vector<const void*> t_calibrations;

}  // namespace

const void* current_recording_marker() noexcept { return t_recording; }
void set_recording_marker(const void* recording) noexcept { t_recording = recording; }
bool in_recording_callback() noexcept { return t_recording != nullptr; }
bool is_recording_callback_of(const void* recording) noexcept {
  return recording != nullptr && t_recording == recording;
}

void enter_calibration_callback(const void* session) { t_calibrations.push_back(session); }

void leave_calibration_callback(const void* session) noexcept {
  auto it = std::find(t_calibrations.rbegin(), t_calibrations.rend(), session);
  if (it != t_calibrations.rend()) t_calibrations.erase(std::next(it).base());
}

bool in_calibration_callback(const void* session) noexcept {
  return std::find(t_calibrations.begin(), t_calibrations.end(), session) != t_calibrations.end();
}

}  // namespace tovi_sdk_c
