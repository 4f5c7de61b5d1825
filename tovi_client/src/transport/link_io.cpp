#include "link_io.hpp"

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "tovi_core/platform/thread.hpp"

namespace tovi_client::transport::detail {

namespace {
struct LinkIo {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};
}  // namespace

asio::io_context& link_io() {
  // Deliberately never destroyed: handlers may still run while the process exits.
  static LinkIo* const io = [] {
    auto* l = new LinkIo;
    std::thread([l] {
      tovi_core::platform::set_current_thread_name("tovi-link-io");
      for (;;) {
        try {
          l->io.run();
          return;
        } catch (...) {
          // a handler threw: keep serving the others
        }
      }
    }).detach();
    return l;
  }();
  return io->io;
}

}  // namespace tovi_client::transport::detail
