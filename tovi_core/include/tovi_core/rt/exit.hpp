#pragma once
// The runtimes at process exit.
//
// When the process exits (its main returned, or exit was called), every runtime's workers finish
// the handler at hand and then stay parked until the process ends, so that none of them meets
// the statics that the exit destroys; nothing is destroyed and no thread is joined.
//
//   tovi_core::rt::stop_at_process_exit(links);  // a context run inside a worker's handler
#include <memory>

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

}  // namespace tovi_core::rt
