#pragma once
// Captures the library's log lines of some targets for assertions (debug level and above by
// default). One capture at a time; it installs itself as the process's sink.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovi_core/log.hpp"

namespace tovi_sim {

class LogCapture {
 public:
  explicit LogCapture(tovi_core::log::LogLevel level = tovi_core::log::LogLevel::Debug)
      : sink_(std::make_shared<Sink>()) {
    tovi_core::log::set_sink(sink_);
    tovi_core::log::set_max_level(level);
  }
  ~LogCapture() { tovi_core::log::set_max_level(tovi_core::log::LogLevel::Off); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  std::size_t count_containing(const std::string& s) const {
    std::lock_guard lk(sink_->mu);
    return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                                  [&](const std::string& l) { return l.find(s) != std::string::npos; }));
  }
  bool contains(const std::string& s) const { return count_containing(s) > 0; }

 private:
  struct Sink final : tovi_core::log::Sink {
    bool enabled(const tovi_core::log::Metadata&) const override { return true; }
    void log(const tovi_core::log::Record& r) override {
      std::lock_guard lk(mu);
      lines.push_back(std::string(tovi_core::log::level_label(r.level)) + " " + std::string(r.target) + ": " +
                      std::string(r.message));
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tovi_sim
