// The glove calibration session: the procedure "calibrate" on a worker thread of its own, its
// progress delivered to the host's callback, its outcome taken once by wait or try_finish. The
// session's end asks the procedure to stop and joins the worker.
//
// Locks: the state lock (outcome, consumed, done signal), the cancel lock (the run's token),
// the callback lock (held for one whole delivery) and the session's worker slot. No path holds
// two of them, except a callback that cancels: callback lock, then cancel lock.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "calibration_records.hpp"
#include "devices.hpp"
#include "export.hpp"
#include "handle.hpp"
#include "markers.hpp"
#include "tovi/tovi.h"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_sdk_c {
namespace {

namespace rt = tovi_core::rt;
using tovi_sdk::device::ExecuteFeedback;
using tovi_sdk::device::ExecuteRequest;
using tovi_sdk::device::TypedValue;

constexpr double kDefaultTimeoutS = 900.0;
constexpr std::string_view kAlreadyConsumed = "calibration result already consumed";

struct GloveCalibrationShared {
  std::mutex state_mu;
  std::optional<GloveCalibrationOutcome> outcome;
  bool consumed = false;
  std::condition_variable done_signal;

  std::mutex cancel_mu;
  std::optional<rt::CancellationToken> cancel_token;
  std::atomic<bool> cancel_requested{false};

  std::mutex callback_lock;
  std::atomic<bool> callbacks_enabled{true};
};

// Asks the run to stop; before the run has its token, the registration applies it.
void request_calibration_cancel(GloveCalibrationShared& s) {
  std::lock_guard lk(s.cancel_mu);
  s.cancel_requested.store(true);
  if (s.cancel_token) s.cancel_token->cancel();
}

void register_cancel_token(GloveCalibrationShared& s, const rt::CancellationToken& token) {
  std::lock_guard lk(s.cancel_mu);
  if (s.cancel_requested.load()) token.cancel();
  s.cancel_token = token;
}

void deliver_calibration_progress(GloveCalibrationShared& s, ToviGloveCalibrationProgressCallback callback,
                                  void* user_data, const ExecuteFeedback& feedback) {
  if (!s.callbacks_enabled.load()) return;
  std::lock_guard lk(s.callback_lock);
  if (!s.callbacks_enabled.load()) return;
  CalibrationCallbackScope scope(&s);
  auto record = build_calibration_progress(feedback);
  if (!record) {
    TOVI_LOG_WARN("tovi_sdk_c::glove_calibration", "Failed to convert calibration feedback for C callback: {}",
                  status_name(record.error()));
    return;
  }
  callback(&(*record)->record, user_data);
}

// The worker's side of one run.
struct WorkerState {
  std::shared_ptr<GloveCalibrationShared> shared;
  tovi_sdk::device::ToviDevice device;
  rt::Handle runtime;
  rt::Duration timeout;
  ToviGloveCalibrationProgressCallback callback;
  void* user_data;
  bool skip_constraints;
};

rt::Instant deadline_after(rt::Duration timeout) {
  const auto now = rt::Clock::now();
  if (timeout > rt::Instant::max() - now) return now + std::chrono::seconds(946080000);
  return now + timeout;
}

rt::Task<GloveCalibrationOutcome> run_glove_calibration(const WorkerState& w) {
  ExecuteRequest req(w.device, "calibrate");
  register_cancel_token(*w.shared, req.cancel_token());
  if (w.skip_constraints) req.params["skip_constraints"] = TypedValue::from_bool(true);
  if (w.callback != nullptr) {
    req.on_feedback = [shared = w.shared, cb = w.callback, ud = w.user_data](ExecuteFeedback f) {
      deliver_calibration_progress(*shared, cb, ud, f);
    };
  }
  const rt::Instant deadline = deadline_after(w.timeout);
  // Biased: a procedure that ends in the wake-up in which the deadline passes counts as ended.
  auto ended = co_await rt::select(tovi_sdk::device::execute(std::move(req)), rt::sleep_until(deadline));
  if (ended.index() == 1) co_return GloveCalibrationFailure{"calibrate timed out", TOVI_ERR_TIMEOUT};
  auto& result = std::get<0>(ended);
  if (!result) co_return GloveCalibrationFailure{result.error().to_string(), status_from_sdk_error(result.error())};
  const auto payload = tovi_sdk::device::execute_output_payload(*result);
  if (!payload) co_return GloveCalibrationFailure{"calibrate returned no data", TOVI_ERR_INTERNAL};
  auto summary = parse_calibration_summary(*payload);
  if (!summary) co_return GloveCalibrationFailure{summary.error().to_string(), TOVI_ERR_INTERNAL};
  co_return std::move(summary).value();
}

void calibration_worker_main(std::unique_ptr<WorkerState> w, std::future<void> start_signal,
                             std::shared_ptr<std::atomic<bool>> ended) {
  tovi_core::platform::set_current_thread_name("tovi-glove-calibration");
  bool started = true;
  try {
    start_signal.get();
  } catch (...) {
    started = false;  // the starting side went away without a message
  }
  if (started) {
    std::optional<GloveCalibrationOutcome> outcome;
    try {
      outcome = w->runtime.block_on(run_glove_calibration(*w));
    } catch (const std::exception& e) {
      outcome = GloveCalibrationFailure{fmt::format("calibration worker panicked: {}", e.what()), TOVI_ERR_INTERNAL};
    } catch (...) {
      outcome = GloveCalibrationFailure{"calibration worker panicked: unknown panic", TOVI_ERR_INTERNAL};
    }
    {
      std::lock_guard lk(w->shared->state_mu);
      if (!w->shared->outcome) w->shared->outcome = std::move(outcome);
      w->shared->done_signal.notify_all();
    }
  }
  w.reset();  // the shared state, device copy and runtime handle go before the thread ends
  ended->store(true);
}

}  // namespace

struct GloveCalibrationSession {
  std::shared_ptr<GloveCalibrationShared> shared;
  std::mutex worker_mu;
  std::optional<std::thread> worker;
  std::shared_ptr<std::atomic<bool>> worker_ended = std::make_shared<std::atomic<bool>>(false);

  // Joins the worker when it has already ended; otherwise leaves it.
  void reap() {
    std::lock_guard lk(worker_mu);
    if (worker && worker_ended->load()) {
      worker->join();
      worker.reset();
    }
  }

  // The session's end joins its worker, whose stop has been asked for: a worker outlives no
  // session, so a host that runs round after round never has more workers than live sessions.
  // (Left to end by itself, each would pile up behind the last while the procedures wind down.)
  ~GloveCalibrationSession() {
    std::lock_guard lk(worker_mu);
    if (!worker) return;
    if (worker->get_id() == std::this_thread::get_id()) {
      worker->detach();  // never its own join; the exports refuse this from a callback already
    } else {
      worker->join();
    }
  }
};

}  // namespace tovi_sdk_c

struct ToviGloveCalibrationSession
    : tovi_sdk_c::Handle<ToviGloveCalibrationSession, tovi_sdk_c::GloveCalibrationSession> {};

namespace tovi_sdk_c {
namespace {

// Takes the outcome, blocking or not; none while the run goes on (try_finish only).
enum class Take { Wait, Poll };
CResult<std::optional<GloveCalibrationOutcome>> take_outcome(GloveCalibrationShared& s, Take how) {
  std::unique_lock lk(s.state_mu);
  for (;;) {
    if (s.consumed) return tovi_core::make_err(report_error(TOVI_ERR_INVALID_ARG, std::string(kAlreadyConsumed)));
    if (s.outcome) {
      std::optional<GloveCalibrationOutcome> out = std::move(s.outcome);
      s.outcome.reset();
      s.consumed = true;
      return out;
    }
    if (how == Take::Poll) return std::optional<GloveCalibrationOutcome>{};
    s.done_signal.wait(lk);
  }
}

CResult<rt::Duration> timeout_duration(const Export& x, const ToviGloveCalibrationOptions* options) {
  const double t = options != nullptr ? options->timeout_s : kDefaultTimeoutS;
  if (!std::isfinite(t) || !(t > 0.0)) return tovi_core::make_err(x.invalid_arg("timeout_s must be finite and positive"));
  const auto d = duration_from_seconds(t);
  if (!d) return tovi_core::make_err(x.invalid_arg("timeout_s is too large to represent as a duration"));
  return *d;
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API ToviStatus tovi_glove_calibration_options_default(ToviGloveCalibrationOptions* out_options) {
  return c_export("tovi_glove_calibration_options_default", [&](const Export& x) {
    if (out_options == nullptr) return x.null_arg("out_options");
    out_options->skip_constraints = 0;
    out_options->timeout_s = tovi_sdk_c::kDefaultTimeoutS;
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_calibration_start(ToviDevice* device, const ToviGloveCalibrationOptions* options,
                                                            ToviGloveCalibrationProgressCallback callback,
                                                            void* user_data, ToviGloveCalibrationSession** out_session) {
  return c_export("tovi_glove_calibration_start", [&](const Export& x) {
    if (out_session == nullptr) return x.null_arg("out_session");
    *out_session = nullptr;
    if (device == nullptr) return x.null_arg("device");
    auto timeout = tovi_sdk_c::timeout_duration(x, options);
    if (!timeout) return timeout.error();

    auto session = std::make_shared<tovi_sdk_c::GloveCalibrationSession>();
    session->shared = std::make_shared<tovi_sdk_c::GloveCalibrationShared>();
    tovi_sdk::manager::SdkManager::global();
    auto w = std::make_unique<tovi_sdk_c::WorkerState>(tovi_sdk_c::WorkerState{session->shared,
                              ToviDevice::object(device),
                              tovi_sdk::manager::sdk_runtime_handle(),
                              *timeout,
                              callback,
                              user_data,
                              options != nullptr && options->skip_constraints != 0});
    std::promise<void> start_signal;
    {
      std::lock_guard lk(session->worker_mu);
      try {
        session->worker.emplace(tovi_sdk_c::calibration_worker_main, std::move(w), start_signal.get_future(),
                                session->worker_ended);
      } catch (const std::system_error& e) {
        return tovi_sdk_c::report_error(TOVI_ERR_INTERNAL,
                                        fmt::format("{}: failed to start worker: {}", x.name(), e.what()));
      }
    }
    // A failure from here on drops the promise, and the worker ends without running.
    *out_session = ToviGloveCalibrationSession::into_raw(std::move(session));
    start_signal.set_value();
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_calibration_wait(ToviGloveCalibrationSession* session,
                                                           ToviGloveCalibrationResult* out_result) {
  return c_export("tovi_glove_calibration_wait", [&](const Export& x) {
    if (out_result == nullptr) return x.null_arg("out_result");
    if (session == nullptr) return x.null_arg("session");
    auto& s = ToviGloveCalibrationSession::object(session);
    if (tovi_sdk_c::in_calibration_callback(s.shared.get())) {
      return tovi_sdk_c::report_error(TOVI_ERR_INVALID_ARG, "tovi_glove_calibration_wait must not be called from its callback");
    }
    auto taken = tovi_sdk_c::take_outcome(*s.shared, tovi_sdk_c::Take::Wait);
    if (!taken) return taken.error();
    s.reap();
    return tovi_sdk_c::convert_calibration_result(std::move(**taken), out_result);
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_calibration_try_finish(ToviGloveCalibrationSession* session,
                                                                 uint8_t* out_finished,
                                                                 ToviGloveCalibrationResult* out_result) {
  return c_export("tovi_glove_calibration_try_finish", [&](const Export& x) {
    if (out_finished == nullptr || out_result == nullptr) return x.null_arg("out parameter");
    if (session == nullptr) return x.null_arg("session");
    auto& s = ToviGloveCalibrationSession::object(session);
    if (tovi_sdk_c::in_calibration_callback(s.shared.get())) {
      return tovi_sdk_c::report_error(TOVI_ERR_INVALID_ARG,
                                      "tovi_glove_calibration_try_finish must not be called from its callback");
    }
    auto taken = tovi_sdk_c::take_outcome(*s.shared, tovi_sdk_c::Take::Poll);
    if (!taken) return taken.error();
    if (!*taken) {
      *out_finished = 0;
      return TOVI_OK;
    }
    *out_finished = 1;
    s.reap();
    return tovi_sdk_c::convert_calibration_result(std::move(**taken), out_result);
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_calibration_cancel(ToviGloveCalibrationSession* session) {
  return c_export("tovi_glove_calibration_cancel", [&](const Export& x) {
    if (session == nullptr) return x.null_arg("session");
    tovi_sdk_c::request_calibration_cancel(*ToviGloveCalibrationSession::object(session).shared);
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_glove_calibration_session_free(ToviGloveCalibrationSession* session) {
  c_export("tovi_glove_calibration_session_free", [&](const Export&) {
    if (session == nullptr) return;
    auto& s = ToviGloveCalibrationSession::object(session);
    const auto shared = s.shared;
    if (tovi_sdk_c::in_calibration_callback(shared.get())) {
      tovi_sdk_c::report_error(TOVI_ERR_INVALID_ARG, "tovi_glove_calibration_session_free must not be called from its callback");
      return;
    }
    tovi_sdk_c::request_calibration_cancel(*shared);
    shared->callbacks_enabled.store(false);
    // Waits for a delivery in progress; none starts after this.
    { std::lock_guard lk(shared->callback_lock); }
    ToviGloveCalibrationSession::free(session);  // joins the worker once its procedure has stopped
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_calibrate(ToviDevice* device, const ToviGloveCalibrationOptions* options,
                                                    ToviGloveCalibrationProgressCallback callback, void* user_data,
                                                    ToviGloveCalibrationResult* out_result) {
  return c_export("tovi_glove_calibrate", [&](const Export& x) {
    if (out_result == nullptr) return x.null_arg("out_result");
    ToviGloveCalibrationSession* session = nullptr;
    if (const ToviStatus s = tovi_glove_calibration_start(device, options, callback, user_data, &session); s != TOVI_OK) {
      return s;
    }
    const ToviStatus waited = tovi_glove_calibration_wait(session, out_result);
    tovi_glove_calibration_session_free(session);
    return waited;
  });
}

extern "C" TOVI_API void tovi_glove_calibration_result_free(ToviGloveCalibrationResult* result) {
  c_export("tovi_glove_calibration_result_free", [&](const Export&) { tovi_sdk_c::free_calibration_result(result); });
}
