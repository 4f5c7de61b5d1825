// A host program on the SDK's device manager: connect devices by address under names, let their
// log capture run for a few seconds and show the device log lines it decodes (text records, and
// defmt records decoded with the firmware ELF fetched from the firmware service).
//
//   tovi_example_manager_demo [--firmware-service URL] [--seconds N] [--min-lines N] NAME=ADDRESS...
#include <atomic>
#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_core/schemas/generated/hand_joint_angles.hpp"
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"

namespace tlog = tovi_core::log;
using tovi_sdk::manager::SdkManager;

namespace {
// Connects the named devices through the global SdkManager, prints their log lines and, for
// gloves, samples of two topics. main sets the DemoSink before the first connect, so records
// logged while connecting are printed and counted too; later it polls the sink's per-name counts
// to decide how long to wait. show_glove_topics gives each glove two LatestSample readers, whose
// threads keep the newest sample for the printing loop to take. Exit status is 2 for bad
// arguments, 1 when a connect fails or a device or glove shows too little, otherwise 0.
constexpr const char* kUsage =
    "usage: %s [--firmware-service URL] [--seconds N] [--min-lines M] [--glove NAME=ADDRESS]...\n"
    "          NAME=ADDRESS...\n"
    "  Connects each device at ADDRESS (IPv4:port, e.g. 127.0.0.1:7400) under NAME through the\n"
    "  SDK manager, prints the device log lines decoded during N seconds (default 3), and up to\n"
    "  30 s more while a device has decoded fewer than M lines (default 1), and disconnects.\n"
    "  Defmt logs are decoded with the ELF file fetched from the firmware service at URL\n"
    "  (e.g. http://127.0.0.1:8080); without it only text logs decode.\n"
    "  A glove given with --glove is connected the same way; its hand_joint_angles (degrees) and\n"
    "  tf topics are printed once a second.\n";

// Prints the decoded device log lines and the log capture's own news; counts lines per device.
class DemoSink final : public tlog::Sink {
 public:
  // Lower levels are more severe: the three named targets pass up to Info, any other target up to
  // Warn. An Info record from elsewhere is dropped while its warnings still show.
  bool enabled(const tlog::Metadata& m) const override {
    return m.level <= tlog::LogLevel::Info && (m.target == "device_log" || m.target == "tovi_sdk::background_task" ||
                                               m.target == "tovi_sdk::log::elf_manager" || m.level <= tlog::LogLevel::Warn);
  }
  // One lock covers printing and counting, so lines from concurrent callers do not mix. The texts
  // are string views without a sure closing NUL, hence the explicit sizes.
  void log(const tlog::Record& r) override {
    std::lock_guard lk(mu_);
    if (r.target == "device_log") {
      std::printf("  device log: %.*s\n", static_cast<int>(r.message.size()), r.message.data());
      // The message starts with "[NAME] ".
      if (r.message.size() > 1 && r.message[0] == '[') {
        // For "[left] boot" end is 5 and substr(1, 4) gives "left". A line without the closing
        // bracket is printed but not counted.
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
  // Looks up with find, so asking about a name that has logged nothing yields 0 and adds no entry.
  std::size_t lines(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = lines_.find(name);
    return it == lines_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  // Keyed by the text between the brackets; main looks counts up by device_name(), so the two must
  // match.
  std::map<std::string, std::size_t> lines_;
};

// Both strings are non-empty, because named_address refuses an argument with either side missing.
struct Target {
  std::string name, address;
};

// One derived topic of a glove: a thread keeps the newest sample until the topic is released.
class LatestSample {
 public:
  // The reader thread captures this, so the object must stay at one address while it runs. If
  // subscribing fails, error_ is set and no thread starts.
  LatestSample(const tovi_sdk::device::ToviDevice& dev, const std::string& topic) {
    auto sub = dev.subscribe_untyped(topic);
    if (!sub) {
      error_ = sub.error().to_string();
      return;
    }
    sub_.emplace(std::move(*sub));
    reader_ = std::thread([this] {
      for (;;) {
        auto r = sub_->receiver.blocking_recv(stop_);
        // Lagging behind the sender just moves on to the next sample; any other receive error ends
        // the thread.
        if (!r && !r.error().is_lagged()) return;
        if (!r) continue;
        std::lock_guard lk(mu_);
        latest_ = *r;
      }
    });
  }
  // The order matters: cancelling gets the reader out of blocking_recv, joining waits for it, and
  // only then may the subscription go, since the reader uses its receiver. After a failed
  // subscribe there is no thread to join.
  ~LatestSample() {
    stop_.cancel();
    if (reader_.joinable()) reader_.join();
    sub_.reset();  // its guard gives the hub entry back
  }
  const std::string& error() const { return error_; }
  // The newest sample decoded, once per sample.
  template <class T>
  std::optional<T> take() {
    // Swapping in null under the lock is what hands each sample out once. Decoding happens after
    // the lock is released, so it does not hold up the reader. A sample that fails to decode is
    // used up and gives none, just like no new sample.
    tovi_sdk::subscription_hub::RawSample s;
    {
      std::lock_guard lk(mu_);
      s = std::exchange(latest_, nullptr);
    }
    if (!s) return std::nullopt;
    auto v = tovi_core::codec::from_postcard<T>(*s);
    if (!v) return std::nullopt;
    return std::move(v).value();
  }

 private:
  std::string error_;
  std::optional<tovi_sdk::device::Subscription> sub_;
  tovi_core::rt::CancellationToken stop_;
  std::mutex mu_;
  tovi_sdk::subscription_hub::RawSample latest_;
  std::thread reader_;
};

// Prints each glove's newest hand_joint_angles and tf once a second for `seconds`, and on while a
// glove has shown no line of either topic yet (its first samples come late on a busy machine), for
// at most 30 s more; false when a glove showed neither.
bool show_glove_topics(const std::vector<std::pair<std::string, tovi_sdk::device::ToviDevice>>& gloves, double seconds) {
  using tovi_core::schemas::generated::frame_transforms::FrameTransforms;
  using tovi_core::schemas::generated::hand_joint_angles::HandJointAngles;
  // The readers sit behind unique_ptr because LatestSample cannot be moved, while Shown has to be
  // moved into the vector.
  struct Shown {
    std::string name;
    std::unique_ptr<LatestSample> angles, tf;
    int angle_lines = 0, tf_lines = 0;
  };
  std::vector<Shown> shown;
  bool ok = true;
  for (const auto& [name, dev] : gloves) {
    Shown s{name, std::make_unique<LatestSample>(dev, "hand_joint_angles"), std::make_unique<LatestSample>(dev, "tf")};
    // A failed subscribe makes the result false, but the glove stays in the list so that its other
    // topic can still be printed.
    for (const auto* l : {s.angles.get(), s.tf.get()}) {
      if (!l->error().empty()) {
        std::fprintf(stderr, "%s: subscribe failed: %s\n", name.c_str(), l->error().c_str());
        ok = false;
      }
    }
    shown.push_back(std::move(s));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Turns radians into degrees: 1.5708 prints as 90.0.
  constexpr double kDeg = 180.0 / 3.14159265358979323846;
  constexpr const char* kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};
  const auto patience_end = end + std::chrono::seconds(30);
  auto each_shown_both = [&] {
    for (const auto& s : shown)
      if (s.angle_lines == 0 || s.tf_lines == 0) return false;
    return true;
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Another round starts if its one-second sleep still fits before end, or if a glove lacks a
    // line and patience_end has not come: with seconds = 3 a silent glove holds the loop for about
    // 33 s. After a failed subscribe there is no extra time, as that topic's count would stay 0.
    if (now + std::chrono::seconds(1) > end && (!ok || each_shown_both() || now >= patience_end)) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& s : shown) {
      if (auto a = s.angles->take<HandJointAngles>()) {
        std::string text;
        // The bound of 5 keeps f inside kFingers should a sample carry more fingers.
        for (std::size_t f = 0; f < a->fingers.size() && f < 5; ++f) {
          const auto& g = a->fingers[f];
          text += fmt::format(" {} [", kFingers[f]);
          // The thumb (f == 0) has five angles to print, the other fingers four.
          for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j) text += fmt::format("{}{:.1f}", j ? " " : "", g.angles[j] * kDeg);
          text += fmt::format("] conf {:.2f}", g.confidence);
        }
        std::printf("%s hand_joint_angles seq %u:%s\n", s.name.c_str(), a->header.seq, text.c_str());
        ++s.angle_lines;
      }
      // An empty transform list prints nothing and does not count as a tf line; of a longer list
      // just the first entry is shown.
      if (auto t = s.tf->take<FrameTransforms>(); t && !t->transforms.empty()) {
        const auto& x = t->transforms.front();
        std::printf("%s tf %s -> %s: translation (%.3f, %.3f, %.3f) rotation (%.3f, %.3f, %.3f, %.3f)\n", s.name.c_str(),
                    x.parent_frame_id.c_str(), x.child_frame_id.c_str(), x.translation[0], x.translation[1],
                    x.translation[2], x.rotation.x, x.rotation.y, x.rotation.z, x.rotation.w);
        ++s.tf_lines;
      }
      std::fflush(stdout);
    }
  }
  for (const auto& s : shown) {
    std::printf("%s: %d hand_joint_angles line(s), %d tf line(s)\n", s.name.c_str(), s.angle_lines, s.tf_lines);
    if (s.angle_lines == 0 || s.tf_lines == 0) ok = false;
  }
  return ok;
}
}  // namespace

int main(int argc, char** argv) {
  std::string service;
  double seconds = 3;
  std::size_t min_lines = 1;
  std::vector<Target> targets, glove_targets;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
    auto named_address = [](std::string_view v) -> std::optional<Target> {
      const auto eq = v.find('=');
      if (v.empty() || v[0] == '-' || eq == std::string_view::npos || eq == 0 || eq + 1 == v.size()) return std::nullopt;
      return Target{std::string(v.substr(0, eq)), std::string(v.substr(eq + 1))};
    };
    if (a == "--glove" && i + 1 < argc) {
      auto t = named_address(argv[++i]);
      if (!t) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
      }
      glove_targets.push_back(std::move(*t));
      continue;
    }
    if ((a == "--firmware-service" || a == "--seconds" || a == "--min-lines") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--firmware-service") {
        service = v;
      } else if (a == "--min-lines") {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // end == v catches text without digits and *end a tail as in "5x". A number too big for
        // long is clamped by strtol and so fails the upper limit.
        if (end == v || *end != '\0' || n < 0 || n > 1000000) {
          std::fprintf(stderr, "--min-lines takes a number of lines up to 1000000, got \"%s\"\n", v);
          return 2;
        }
        min_lines = static_cast<std::size_t>(n);
      } else {
        char* end = nullptr;
        seconds = std::strtod(v, &end);
        // Written as !(seconds > 0) so that "nan", which strtod accepts, is refused too; "inf"
        // fails the upper limit.
        if (end == v || *end != '\0' || !(seconds > 0) || seconds > 3600) {
          std::fprintf(stderr, "--seconds takes a number of seconds up to 3600, got \"%s\"\n", v);
          return 2;
        }
      }
      continue;
    }
    auto t = named_address(a);
    if (!t) {
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    targets.push_back(std::move(*t));
  }
  if (targets.empty() && glove_targets.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }

  auto sink = std::make_shared<DemoSink>();
  tlog::set_sink(sink);
  tlog::set_max_level(tlog::LogLevel::Info);
  if (!service.empty()) {
    // Starts from the current settings so that everything except the URL keeps its value.
    auto s = tovi_sdk::firmware::elf_manager_settings();
    s.base_url = service;
    tovi_sdk::firmware::set_elf_manager_settings(s);
  }

  auto& manager = SdkManager::global();
  tovi_sdk::manager::SdkConnectOptions options;
  options.zenoh_sharing = false;  // link devices on this machine only
  int status = 0;
  // Connects one named target; none (after saying why) when it fails.
  auto connect = [&](const Target& t) -> std::optional<tovi_sdk::device::ToviDevice> {
    // A failure sets the exit status but does not stop the run; the callers go on with the next
    // target.
    auto d = manager.connect(tovi_sdk::manager::ByAddress{t.address}, t.name, options);
    if (!d) {
      std::fprintf(stderr, "connect %s (%s) failed: %s\n", t.name.c_str(), t.address.c_str(), d.error().to_string().c_str());
      status = 1;
      return std::nullopt;
    }
    return std::move(*d);
  };
  std::vector<tovi_sdk::device::ToviDevice> devices;
  for (const auto& t : targets) {
    auto d = connect(t);
    if (!d) continue;
    std::printf("connected %s at %s: serial %s, firmware %s\n", t.name.c_str(), t.address.c_str(),
                d->serial_number().c_str(), d->device_info() ? d->device_info()->firmware_version.c_str() : "?");
    std::fflush(stdout);
    devices.push_back(std::move(*d));
  }

  std::vector<std::pair<std::string, tovi_sdk::device::ToviDevice>> gloves;
  for (const auto& t : glove_targets) {
    auto d = connect(t);
    if (!d) continue;
    std::printf("connected glove %s at %s: serial %s\n", t.name.c_str(), t.address.c_str(), d->serial_number().c_str());
    std::fflush(stdout);
    gloves.emplace_back(t.name, std::move(*d));
  }

  // Without gloves main has nothing to do but sleep, while the sink prints what arrives.
  if (gloves.empty()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  } else if (!show_glove_topics(gloves, seconds)) {
    status = 1;
  }
  // The topic readers ended when show_glove_topics returned, so no subscription of theirs is open
  // here.
  for (const auto& [name, g] : gloves) (void)g.disconnect();
  // A device whose log capture has decoded fewer than `min_lines` lines gets up to 30 s more: on a
  // busy machine its capture (and the ELF file's download) may start late.
  const auto patience_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto each_decoded = [&] {
    for (const auto& d : devices)
      if (sink->lines(d.device_name()) < min_lines) return false;
    return true;
  };
  while (!each_decoded() && std::chrono::steady_clock::now() < patience_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  for (const auto& d : devices) {
    // The name is read before disconnecting and the count after it, so lines decoded up to then
    // are included.
    const std::string name = d.device_name();
    (void)d.disconnect();
    const std::size_t n = sink->lines(name);
    std::printf("%s: %zu device log line(s) decoded\n", name.c_str(), n);
    if (n == 0) status = 1;
  }
  std::fflush(stdout);
  // Records logged from here on no longer reach the DemoSink.
  tlog::set_sink(nullptr);
  return status;
}
