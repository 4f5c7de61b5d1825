// tovi-sim: a simulated link device on 127.0.0.1 (and optionally a pseudo-terminal). With
// --glove it serves the glove profile, its glove/imu stream carrying ImuData samples; with
// --glove-identity also the glove's serial_number, firmware_version and imu_raw/palm, with
// --tactile-sensitivity also "algorithms/tactile_binary/sensitivity" (f64) on the device.
//   tovi-sim [--port N] [--discover-port N] [--pty] [--glove [--glove-identity] [--tactile-sensitivity]] [--bind IP] [--serial SN] [--skew-us N]
//            [--rate HZ] [--payload BYTES] [--resource NODE:ID:HEXBYTES]...
// With --firmware-service TYPE:VERSION:ID it serves the firmware service instead (on --port, or an
// ephemeral port), the fixture firmware ELF (raw framing) as that firmware's file, zero-padded to
// --elf-size BYTES when given.
// With --device-log text|defmt the device has a "log" stream (and "log_format" for text) and, while
// a host subscribes to it, sends a log record of that format every --log-period-ms (default 250);
// the device's generic stream samples are off then (the log stream carries only log records).
// With --zenoh it is a device that speaks Zenoh instead (see zenoh_sim.hpp for its options).
// With --hand2 [--serial SN] [--no-mit-params] [--code JOINT:HEXCODE]... it is a second-generation
// hand (hand2_sim.hpp).
// With --glove-hand left|right it is a glove with the raw streams the glove topics derive from:
// hand_side, imu_raw/<part> at 800 samples/s and, with --hand-urdf FILE, emf_calib_data and
// emf_raw_data at 130 frames/s from a scripted motion of that hand model; --replay FILE.mcap
// sends the glove streams of a recording instead (glove_replay.hpp).
// tovi-sim --help lists every option of the three kinds.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tovi_sim/defmt_frames.hpp"
#include "tovi_sim/firmware_service.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_replay.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/profiles.hpp"
#include "tovi_sim/hand2_sim.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::vector<std::uint8_t> parse_hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}
// Sends one log record to every subscribed stream per period until stopped: text records, or
// defmt records of the fixture firmware (raw framing).
void emit_device_log(tovi_sim::SimDevice& dev, bool text, std::chrono::milliseconds period) {
  namespace df = tovi_sim::defmt;
  std::uint64_t n = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(period);
    const std::uint64_t ts = n * 1000;
    tovi_sim::Bytes sample;
    if (text) {
      static const char* const kLines[] = {"boot complete", "battery at 80%", "imu calibrated"};
      sample = tovi_sim::text_log_sample(ts, n % 3 == 1 ? 3 : 2, "main", kLines[n % 3]);
    } else {
      tovi_sim::Bytes rec;
      switch (n % 3) {
        case 0: rec = df::record(df::kBootComplete, ts); break;
        case 1: rec = df::record(df::kBatteryLow, ts, df::u8(static_cast<std::uint8_t>(90 - n % 90))); break;
        default: rec = df::record(df::kMotorFault, ts, df::cat({df::u8(2), df::u16(0x1f)})); break;
      }
      sample = tovi_sim::defmt_log_sample(ts, rec);
    }
    for (auto id : dev.active_streams()) dev.emit_stream(id, sample, ts);
    ++n;
  }
}

// Every option of the three kinds of device (tovi-sim --help), each with what it does.
constexpr const char* kHelp =
    "usage: tovi-sim [OPTION]...              a link device on 127.0.0.1 (UDP); prints \"udp 127.0.0.1:PORT\"\n"
    "       tovi-sim --zenoh [OPTION]...      a device that speaks Zenoh; prints \"endpoint tcp/127.0.0.1:PORT\"\n"
    "       tovi-sim --hand2 [OPTION]...      a second-generation hand over the link; prints \"udp 127.0.0.1:PORT\"\n"
    "It runs until SIGINT or SIGTERM.\n"
    "A link device or hand serves one host at a time, as a device does: another host's connect is\n"
    "refused (\"Session limit exceeded\") until the first disconnects or has been silent for 3 s, and a\n"
    "write to a resource that grants neither SET nor ACTION is refused (\"Access denied\").\n"
    "  --help, -h                this text (also after --zenoh or --hand2)\n"
    "\n"
    "Link device:\n"
    "  --port N                  the UDP port (default: a free one)\n"
    "  --discover-port N         a second socket that answers DISCOVER only; prints \"discover 127.0.0.1:N\"\n"
    "  --bind IP                 the address to bind (default 127.0.0.1), IPv6 too (::1 or [::1]:\n"
    "                            prints \"udp [::1]:PORT\")\n"
    "  --pty                     also serve a pseudo-terminal; prints \"pty PATH\"\n"
    "  --serial SN               the serial number (default SIM0000000000001)\n"
    "  --skew-us N               the device clock runs N microseconds ahead of the host's\n"
    "  --rate HZ                 each stream's frames per second (default 100)\n"
    "  --payload BYTES           each stream frame's payload size (default 64; over 1400 is fragmented)\n"
    "  --resource NODE:ID:HEX    a resource and its value's bytes in hex (repeatable)\n"
    "  --glove                   the glove's profile, its glove/imu stream carrying IMU samples\n"
    "  --glove-identity          with --glove: also serial_number, firmware_version and imu_raw/palm\n"
    "  --tactile-sensitivity     with --glove: also algorithms/tactile_binary/sensitivity (f64)\n"
    "  --glove-hand left|right   a glove with the raw streams the glove topics derive from\n"
    "  --hand-urdf FILE          with --glove-hand: emf_calib_data and emf_raw_data from a scripted\n"
    "                            motion of this hand model\n"
    "  --replay FILE.mcap        with --glove-hand: the glove streams of a recording instead\n"
    "  --device-log text|defmt   a \"log\" stream of log records of that format (the other streams stop)\n"
    "  --log-period-ms N         with --device-log: one record every N ms (default 250)\n"
    "  --firmware-service TYPE:VERSION:ID\n"
    "                            the firmware service instead of a device, serving the fixture ELF\n"
    "                            as that firmware's file; prints \"firmware-service URL\"\n"
    "  --elf-size BYTES          with --firmware-service: the ELF zero-padded to BYTES\n"
    "\n"
    "Zenoh device (--zenoh):\n"
    "  --listen EP               the endpoint to listen on (default tcp/127.0.0.1 on a free port)\n"
    "  --connect EP              a further node to link to (repeatable)\n"
    "  --serial SN               the serial number (default SIM1; its key segment has '.' as '_')\n"
    "  --summary-serial SN       the capability summary's serial_number (default: the serial)\n"
    "  --flag 1|2                the capability pages' form: 1 JSON, 2 postcard (default: the summary\n"
    "                            lists the capability)\n"
    "  --summary-pages N         resources spread over N summary replies (default 1)\n"
    "  --node-type-pages N       with --flag: N node-type pages (default 1)\n"
    "  --skew-us N               the device clock runs N microseconds ahead of the host's\n"
    "  --resource PATH:VALUE     a resource and its value, the bytes as written (repeatable)\n"
    "  --stream PATH:HZ:BYTES    a resource published HZ times a second with BYTES-byte samples (repeatable)\n"
    "  --silent-first N          the first N resource queries get no reply\n"
    "  --silent                  resource queries are never answered\n"
    "  --error-reply TEXT        resource queries are answered with this error\n"
    "  --capability-silent       no capability answer at all\n"
    "  --summary-plain-only      \"kind=summary\" unanswered, the plain key answered\n"
    "\n"
    "Second-generation hand (--hand2):\n"
    "  --serial SN               the serial number (default H2SIM00000000001)\n"
    "  --no-mit-params           firmware without the mit_params resource\n"
    "  --code JOINT:HEXCODE      joint JOINT (0..19) reports this status code in every realtime frame\n"
    "                            (repeatable)\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--zenoh") return tovi_sim::zenoh_sim_main(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--hand2") return tovi_sim::hand2_sim_main(argc, argv);
  tovi_sim::SimConfig cfg;
  bool glove = false;
  bool glove_identity = false;        // --glove-identity: also serial_number, firmware_version, imu_raw/palm
  bool tactile_sensitivity = false;   // --tactile-sensitivity: the sensitivity parameter on the device
  std::string firmware;  // TYPE:VERSION:ID
  std::size_t elf_size = 0;
  std::string device_log;  // "", "text" or "defmt"
  unsigned log_period_ms = 250;
  std::string glove_hand, hand_urdf, replay;  // the derived-topics glove
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
        return argv[++i];
      };
      if (a == "--port") cfg.udp_port = static_cast<std::uint16_t>(std::stoul(next()));
      else if (a == "--discover-port") cfg.discover_port = static_cast<std::uint16_t>(std::stoul(next()));
      else if (a == "--pty") cfg.pty = true;
      else if (a == "--glove") glove = true;
      else if (a == "--glove-hand") {
        glove_hand = next();
        if (glove_hand != "left" && glove_hand != "right") throw std::invalid_argument("--glove-hand left|right");
      } else if (a == "--hand-urdf") hand_urdf = next();
      else if (a == "--replay") replay = next();
      else if (a == "--glove-identity") glove = glove_identity = true;
      else if (a == "--tactile-sensitivity") glove = tactile_sensitivity = true;
      else if (a == "--firmware-service") firmware = next();
      else if (a == "--elf-size") elf_size = std::stoul(next());
      else if (a == "--device-log") {
        device_log = next();
        if (device_log != "text" && device_log != "defmt") throw std::invalid_argument("--device-log text|defmt");
      } else if (a == "--log-period-ms") log_period_ms = static_cast<unsigned>(std::stoul(next()));
      else if (a == "--bind") cfg.bind_ip = next();
      else if (a == "--serial") cfg.serial = next();
      else if (a == "--skew-us") cfg.clock_skew_us = std::stoll(next());
      else if (a == "--rate") cfg.stream_rate_hz = std::stod(next());
      else if (a == "--payload") cfg.stream_payload_len = std::stoul(next());
      else if (a == "--resource") {
        const std::string v = next();
        const auto c1 = v.find(':'), c2 = v.find(':', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) throw std::invalid_argument("--resource NODE:ID:HEX");
        cfg.resources[{static_cast<std::uint16_t>(std::stoul(v.substr(0, c1))),
                       static_cast<std::uint16_t>(std::stoul(v.substr(c1 + 1, c2 - c1 - 1)))}] = parse_hex(v.substr(c2 + 1));
      } else {
        std::fprintf(stderr, "usage: tovi-sim [--port N] [--discover-port N] [--pty] [--glove [--glove-identity] [--tactile-sensitivity]] [--bind IP] [--serial SN] [--skew-us N] "
                             "[--rate HZ] [--payload BYTES] [--resource NODE:ID:HEX] [--device-log text|defmt [--log-period-ms N]] "
                             "[--firmware-service TYPE:VERSION:ID [--elf-size BYTES]] "
                             "[--glove-hand left|right [--hand-urdf FILE] [--replay FILE.mcap]] (tovi-sim --help: what each does)\n");
        return 2;
      }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#ifdef SIGBREAK
    std::signal(SIGBREAK, on_signal);  // Windows: the Ctrl+Break a test sends to end the program
#endif
    if (!firmware.empty()) {
      const auto c1 = firmware.find(':'), c2 = firmware.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) throw std::invalid_argument("--firmware-service TYPE:VERSION:ID");
      std::ifstream in(tovi_sim::defmt_fixture_elf(false), std::ios::binary);
      std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      tovi_sim::FirmwareService svc;
      svc.add_firmware(firmware.substr(0, c1), {firmware.substr(c1 + 1, c2 - c1 - 1), firmware.substr(c2 + 1), true}, elf);
      if (elf_size) svc.knobs([&](auto& k) { k.elf_size = elf_size; });
      svc.start(cfg.udp_port);
      std::printf("firmware-service %s\n", svc.base_url().c_str());
      std::fflush(stdout);
      while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      svc.stop();
      return 0;
    }
    if (glove) {
      tovi_sim::apply_glove_profile(cfg);
      tovi_sim::add_glove_imu_samples(cfg);
      if (glove_identity) tovi_sim::add_glove_identity(cfg);
      if (tactile_sensitivity) tovi_sim::add_tactile_sensitivity_resource(cfg);
    }
    if (!glove_hand.empty()) {
      tovi_sim::apply_hub_profile(cfg, tovi_sim::HubProfile::Glove);
      tovi_sim::GloveScript script;
      script.hand_side = glove_hand;
      tovi_sim::apply_glove_script(cfg, script);
      if (!hand_urdf.empty()) {
        std::ifstream in(hand_urdf);
        if (!in) throw std::invalid_argument("cannot read --hand-urdf " + hand_urdf);
        tovi_sim::GloveEmfScript emf;
        emf.urdf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        emf.right = glove_hand == "right";
        tovi_sim::apply_glove_emf(cfg, emf);
      }
      if (!replay.empty()) {
        auto rec = tovi_sim::read_glove_recording(replay);
        if (!rec) throw std::invalid_argument("--replay " + replay + ": " + rec.error());
        tovi_sim::apply_glove_replay(cfg, *rec);
      }
    } else if (!hand_urdf.empty() || !replay.empty()) {
      throw std::invalid_argument("--hand-urdf and --replay need --glove-hand");
    }
    if (!device_log.empty()) {
      tovi_sim::add_device_log_resources(cfg, device_log == "text" ? std::optional<tovi_sim::Bytes>(tovi_sim::Bytes{1})
                                                                    : std::nullopt);
      cfg.stream_rate_hz = 0;
    }
    // As a device does: one host at a time, and no write to what it only lets be read.
    cfg.one_session = true;
    cfg.refuse_read_only_set = true;
    tovi_sim::SimDevice dev(cfg);
    dev.start();
    std::printf("udp %s\n", dev.udp_address().c_str());
    if (cfg.discover_port) std::printf("discover 127.0.0.1:%u\n", dev.discover_port());
    if (cfg.pty) std::printf("pty %s\n", dev.pty_path().c_str());
    std::fflush(stdout);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#ifdef SIGBREAK
    std::signal(SIGBREAK, on_signal);  // Windows: the Ctrl+Break a test sends to end the program
#endif
    if (device_log.empty()) {
      while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      emit_device_log(dev, device_log == "text", std::chrono::milliseconds(log_period_ms));
    }
    dev.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovi-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
