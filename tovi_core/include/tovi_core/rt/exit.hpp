#pragma once
// The runtimes at process exit.
//
// When the process exits (its main returned, or exit was called), every runtime's workers finish
// the handler at hand and then stay parked until the process ends, so that none of them meets
// the statics that the exit destroys; nothing is destroyed and no thread is joined. A blocking
// call made after that on the thread that exits (from a host's atexit handler that runs later)
// waits at most 500 ms for its work, which the parked workers no longer do, and then throws
// ProcessExitingError. A child of a fork (which has none of the runtimes' threads) stops and
// waits for nothing at its exit.
//
//   tovi_core::rt::stop_at_process_exit(links);  // a context run inside a worker's handler
#include <memory>
#include <stdexcept>

namespace asio {
class io_context;
}

namespace tovi_core::rt {

// A context that one of a runtime's handlers runs itself (a loop given a worker of its own): the
// exit stops it too, so that its worker gets back to its runtime and parks. Held weakly; stopped
// at once when the process is exiting already.
void stop_at_process_exit(std::weak_ptr<asio::io_context> nested);

// True once the process has begun to exit: a thread that serves a runtime's handlers in a loop
// of its own (not a worker) checks it before each handler and, when true, stays parked as the
// workers do.
bool process_is_exiting() noexcept;

// Thrown by block_on and join_blocking on the thread that exits the process, once the exit has
// stopped the runtimes, when the work has not ended within 500 ms (its task is left suspended for
// good); the text names the caller.
class ProcessExitingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tovi_core::rt
