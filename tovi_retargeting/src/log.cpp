/*
 * Sends warnings to a replaceable sink, or to stderr when none is set; a mutex guards the sink.
 */
#include "tovi_retargeting/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace tovi_retargeting {
namespace {
std::mutex g_mutex;
WarningSink g_sink;
}  // namespace

WarningSink set_warning_sink(WarningSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  WarningSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

void log_warning(std::string_view target, std::string_view message) {
  // The sink is copied under the lock and called after its release, so it may log or replace the
  // sink without deadlock.
  WarningSink sink;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    sink(target, message);
  } else {
    fmt::print(stderr, "WARN {}: {}\n", target, message);
  }
}

}  // namespace tovi_retargeting
