#pragma once
// Per-thread markers of the host callbacks that are running on this thread, so that an export
// can refuse work that would wait for the very thread it runs on (stopping a recording from its
// own watch callback, waiting for a calibration from its progress callback).
//
//   run_in_recording_context(rec.get(), [&] { host_callback(...); });
//   if (in_recording_callback()) return refuse("stop/free from a recording callback is not allowed");
//
//   CalibrationCallbackScope scope(session.get());   // enter now, leave on return or unwinding
//   host_progress_callback(...);
//
// The identities are the addresses of the shared states behind the handles; the markers see
// only the calling thread.

#include <utility>

namespace tovi_sdk_c {

// The recording whose watch callback runs on this thread, or nullptr.
const void* current_recording_marker() noexcept;
void set_recording_marker(const void* recording) noexcept;

// Runs callback with the marker set to `recording`, then restores the previous value (also
// when the callback unwinds), so a nested run gives the outer recording back.
template <class F>
decltype(auto) run_in_recording_context(const void* recording, F&& callback) {
  struct Restore {
    const void* saved;
    ~Restore() { set_recording_marker(saved); }
  } restore{current_recording_marker()};
  set_recording_marker(recording);
  return std::forward<F>(callback)();
}

bool in_recording_callback() noexcept;
bool is_recording_callback_of(const void* recording) noexcept;

// The calibration sessions whose progress callback runs on this thread, in entry order.
void enter_calibration_callback(const void* session);
// Removes the last occurrence; an absent session does nothing.
void leave_calibration_callback(const void* session) noexcept;
bool in_calibration_callback(const void* session) noexcept;

class CalibrationCallbackScope {
 public:
  explicit CalibrationCallbackScope(const void* session) : session_(session) { enter_calibration_callback(session); }
  ~CalibrationCallbackScope() { leave_calibration_callback(session_); }
  CalibrationCallbackScope(const CalibrationCallbackScope&) = delete;
  CalibrationCallbackScope& operator=(const CalibrationCallbackScope&) = delete;

 private:
  const void* session_;
};

}  // namespace tovi_sdk_c
