// A host program on the SDK's device manager: connect devices by address under names, let their
// log capture run for a few seconds and show the device log lines it decodes (text records, and
// defmt records decoded with the firmware ELF fetched from the firmware service).
//
//   tovi_example_manager_demo [--firmware-service URL] [--seconds N] NAME=ADDRESS...
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovi_core/log.hpp"
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tlog = tovi_core::log;
using tovi_sdk::manager::SdkManager;

namespace {
constexpr const char* kUsage =
    "usage: %s [--firmware-service URL] [--seconds N] NAME=ADDRESS...\n"
    "  Connects each device at ADDRESS (IPv4:port, e.g. 127.0.0.1:7400) under NAME through the\n"
    "  SDK manager, prints the device log lines decoded during N seconds (default 3) and\n"
    "  disconnects. Defmt logs are decoded with the ELF file fetched from the firmware service at\n"
    "  URL (e.g. http://127.0.0.1:8080); without it only text logs decode.\n";

// Prints the decoded device log lines and the log capture's own news; counts lines per device.
class DemoSink final : public tlog::Sink {
 public:
  bool enabled(const tlog::Metadata& m) const override {
    return m.level <= tlog::LogLevel::Info && (m.target == "device_log" || m.target == "tovi_sdk::background_task" ||
                                               m.target == "tovi_sdk::log::elf_manager" || m.level <= tlog::LogLevel::Warn);
  }
  void log(const tlog::Record& r) override {
    std::lock_guard lk(mu_);
    if (r.target == "device_log") {
      std::printf("  device log: %.*s\n", static_cast<int>(r.message.size()), r.message.data());
      // The message starts with "[NAME] ".
      if (r.message.size() > 1 && r.message[0] == '[') {
        const auto end = r.message.find(']');
        if (end != std::string_view::npos) ++lines_[std::string(r.message.substr(1, end - 1))];
      }
    } else {
      std::printf("  %s %.*s: %.*s\n", std::string(tlog::level_label(r.level)).c_str(),
                  static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                  r.message.data());
    }
    std::fflush(stdout);
  }
  std::size_t lines(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = lines_.find(name);
    return it == lines_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> lines_;
};

struct Target {
  std::string name, address;
};
}  // namespace

int main(int argc, char** argv) {
  std::string service;
  double seconds = 3;
  std::vector<Target> targets;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
    if ((a == "--firmware-service" || a == "--seconds") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--firmware-service") {
        service = v;
      } else {
        char* end = nullptr;
        seconds = std::strtod(v, &end);
        if (end == v || *end != '\0' || !(seconds > 0) || seconds > 3600) {
          std::fprintf(stderr, "--seconds takes a number of seconds up to 3600, got \"%s\"\n", v);
          return 2;
        }
      }
      continue;
    }
    const auto eq = a.find('=');
    if (a.empty() || a[0] == '-' || eq == std::string_view::npos || eq == 0 || eq + 1 == a.size()) {
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    targets.push_back({std::string(a.substr(0, eq)), std::string(a.substr(eq + 1))});
  }
  if (targets.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }

  auto sink = std::make_shared<DemoSink>();
  tlog::set_sink(sink);
  tlog::set_max_level(tlog::LogLevel::Info);
  if (!service.empty()) {
    auto s = tovi_sdk::firmware::elf_manager_settings();
    s.base_url = service;
    tovi_sdk::firmware::set_elf_manager_settings(s);
  }

  auto& manager = SdkManager::global();
  tovi_sdk::manager::SdkConnectOptions options;
  options.zenoh_sharing = false;  // link devices on this machine only
  std::vector<tovi_sdk::device::ToviDevice> devices;
  int status = 0;
  for (const auto& t : targets) {
    auto d = manager.connect(tovi_sdk::manager::ByAddress{t.address}, t.name, options);
    if (!d) {
      std::fprintf(stderr, "connect %s (%s) failed: %s\n", t.name.c_str(), t.address.c_str(), d.error().to_string().c_str());
      status = 1;
      continue;
    }
    std::printf("connected %s at %s: serial %s, firmware %s\n", t.name.c_str(), t.address.c_str(),
                d->serial_number().c_str(), d->device_info() ? d->device_info()->firmware_version.c_str() : "?");
    std::fflush(stdout);
    devices.push_back(std::move(*d));
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

  for (const auto& d : devices) {
    const std::string name = d.device_name();
    (void)d.disconnect();
    const std::size_t n = sink->lines(name);
    std::printf("%s: %zu device log line(s) decoded\n", name.c_str(), n);
    if (n == 0) status = 1;
  }
  std::fflush(stdout);
  tlog::set_sink(nullptr);
  return status;
}
