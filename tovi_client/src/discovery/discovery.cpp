/*
 * Finds devices over three routes, USB serial ports, UDP broadcast and Zenoh, and merges what they
 * report into one list. scan() runs the USB and UDP legs on their own threads and the Zenoh leg on
 * the calling thread, then joins and deduplicates. Both the UDP and the USB leg send a frame from
 * build_discover_frame and read answers through parse_discover_frame; UDP gathers replies for a
 * time window on each interface, while USB stops at the first valid reply on a port. The threads
 * share only the settings, and each writes its own result vector and flag, which are read after
 * the joins.
 */
#include "tovi_client/discovery/discovery.hpp"
#include "tovi_client/zenoh_backend/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/discover.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/net.hpp"
#include "tovi_core/platform/serial.hpp"

namespace tovi_client::discovery {

namespace link = tovi_core::link;
using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::discovery";
constexpr const char* kUdpTarget = "tovi_client::transport::udp";

// Copies the message into a string at once, because strerror may reuse its buffer on a later call.
std::string errno_text(int e) { return std::strerror(e); }

// The name of an I/O error's kind, for the receive-error warning.
const char* errno_kind(int e) {
  switch (e) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EINTR: return "Interrupted";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case EPERM:
    case EACCES: return "PermissionDenied";
    default: return "Other";
  }
}


std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

std::string host_of(const std::string& address) { return address.substr(0, address.find(':')); }
}  // namespace

// ---- platform listings -------------------------------------------------------------------------

std::optional<std::vector<SerialPortInfo>> system_serial_ports() {
  auto list = tovi_core::platform::list_serial_ports();
  if (!list) {
    TOVI_LOG_WARN(kTarget, "Failed to list serial ports: {}", list.error().to_string());
    return std::nullopt;
  }
  // From here on an empty vector means that the listing worked and found no ports; nullopt is kept
  // for a listing that failed.
  std::vector<SerialPortInfo> out;
  out.reserve(list->size());
  for (auto& p : *list) out.push_back({std::move(p.name), p.usb, p.vid, p.pid, std::move(p.serial_number)});
  return out;
}

std::optional<std::vector<LocalInterface>> system_interfaces() {
  auto list = tovi_core::platform::ipv4_interfaces();
  if (!list) {
    TOVI_LOG_WARN(kTarget, "Failed to get network interfaces: {}", list.error().to_string());
    return std::nullopt;
  }
  std::vector<LocalInterface> out;
  for (const auto& a : *list) {
    // Loopback addresses (127.x.x.x) reach only this host, so a broadcast from them would cost a
    // full reply window and find no device.
    if (a.address.octets[0] == 127) continue;
    out.push_back({a.name, a.address.to_string()});
  }
  return out;
}

// ---- frames ------------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> build_discover_frame(std::uint16_t reply_port) {
  // The reply port travels inside the request and tells the device where to answer. The UDP
  // exchange passes the port of its bound socket; the serial probe passes 0, as its answer comes
  // back over the same line.
  auto f = message::build_discover_request(1, reply_port);
  if (!f) return std::nullopt;
  std::array<std::uint8_t, link::kMaxFrameLen> buf{};
  auto n = link::write_link_frame(*f, buf);
  if (!n) return std::nullopt;
  // The buffer is sized for the largest frame, so only the first *n bytes, the part actually
  // written, are returned.
  return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

// Accepts one complete frame and returns nullopt unless it parses, is of type DISCOVER_RESP, has a
// decodable payload and carries status 0. Callers treat nullopt as "not a reply" and carry on, so
// stray traffic on the port or line does no harm to a scan.
std::optional<DiscoverReplyInfo> parse_discover_frame(std::span<const std::uint8_t> bytes) {
  auto frame = link::parse_link_frame(bytes);
  if (!frame) return std::nullopt;
  if (frame->header.msg_type != link::msg::DISCOVER_RESP) return std::nullopt;
  auto reply = link::decode_discover_reply(frame->payload);
  if (!reply || reply->status_code != 0) return std::nullopt;
  DiscoverReplyInfo info;
  info.serial_number = discover_serial_text(reply->body);
  info.address = link::format_device_address(*reply);
  info.ip = reply->body.ip_address;
  info.port = reply->body.port;
  info.device_type = reply->body.device_type;
  // Maps the wire value to the record's own scale: 1 becomes 0, 2 becomes 1, and anything else
  // becomes 2. dedupe_discovered relies on 2 meaning that the hand is not known.
  info.handedness = reply->hand == 1 ? 0 : reply->hand == 2 ? 1 : 2;
  info.firmware = reply->body.firmware_version;
  return info;
}

// The address named inside the reply wins over the datagram's source, even when the hosts differ;
// the source is used only when the reply names none. The hosts are compared just to decide whether
// to log the difference.
std::string reply_device_address(const DiscoverReplyInfo& reply, const std::string& source) {
  if (!reply.address) return source;
  if (host_of(*reply.address) != host_of(source)) {
    TOVI_LOG_DEBUG(kTarget, "DISCOVER reply from {} names {}; using the address it names", source, *reply.address);
  }
  return *reply.address;
}

// ---- UDP ---------------------------------------------------------------------------------------

tovi_core::Result<std::vector<Datagram>, TransportError> udp_broadcast_exchange(const std::string& local_ip,
                                                                                const std::string& destination_ip,
                                                                                std::uint16_t port,
                                                                                std::chrono::milliseconds timeout) {
  namespace platform = tovi_core::platform;
  using Endpoint = platform::UdpSocket::Endpoint;
  // An error code of 0 means there is no errno to translate, so the platform's own message is used
  // instead.
  auto io_err = [](const platform::IoError& e) {
    return make_err(TransportError::io(e.code != 0 ? errno_text(e.code) : e.message));
  };
  // Two sockets are used: this one receives, and a second one bound to the chosen interface sends.
  // The receiving socket must come first, because its port is known only after the bind and has to
  // be written into the frame.
  auto reply = platform::UdpSocket::bind(Endpoint{});
  if (!reply) return io_err(reply.error());
  const auto bound = reply->local_endpoint();
  if (!bound) return io_err(bound.error());
  const std::uint16_t reply_port = bound->port;

  auto frame = build_discover_frame(reply_port);
  if (!frame) return make_err(TransportError::io("failed to build DISCOVER frame"));

  const std::string dest_text = fmt::format("{}:{}", destination_ip, port);
  const auto local = platform::parse_ipv4(local_ip);
  if (!local) return make_err(TransportError::io(fmt::format("invalid local address {}", local_ip)));
  // Binding to the interface's own address gives the request that source address; port 0 lets the
  // system pick a free port.
  auto send = platform::UdpSocket::bind(Endpoint{*local, 0});
  if (!send) return io_err(send.error());
  // Must precede send_to, since the system refuses to send to a broadcast address from a socket
  // without this option.
  if (auto r = send->set_broadcast(true); !r) return io_err(r.error());
  const auto dest = platform::parse_ipv4(destination_ip);
  if (!dest) return make_err(TransportError::io("no addresses to send data to"));
  if (auto r = send->send_to(std::as_bytes(std::span(*frame)), Endpoint{*dest, port}); !r) return io_err(r.error());
  // Kept only for filtering and logging, so failing to read it does not end the exchange; the
  // self-packet check below is then skipped.
  std::optional<Endpoint> send_addr;
  if (auto sa = send->local_endpoint()) send_addr = *sa;
  TOVI_LOG_DEBUG(kUdpTarget, "UDP broadcast: sent to {} from {}, reply on port {}", dest_text,
                 opt_text(send_addr ? std::optional(send_addr->to_string()) : std::nullopt), reply_port);

  std::vector<Datagram> out;
  const auto start = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 1500> buf{};
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) break;
    // The cast drops the fraction, so 0.4 ms left would become a wait of 0 and the loop would spin
    // until the deadline. Adding 1 makes it wait 1 ms, at the cost of overrunning the window by at
    // most that much.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - elapsed).count() + 1;
    const auto pr = reply->wait_readable(static_cast<int>(left));
    if (!pr) {
      const int e = pr.error().code;
      TOVI_LOG_WARN(kUdpTarget, "UDP broadcast recv error: {} (kind: {})", e != 0 ? errno_text(e) : pr.error().message,
                    errno_kind(e));
      // A receive error ends the window but not the exchange: replies gathered so far are still
      // returned as a success. Only failures during setup and sending produce an error result.
      break;
    }
    // Nothing arrived in time; going round again lets the deadline check at the top end the loop.
    if (!*pr) continue;
    const auto got = reply->recv_from_nowait(std::as_writable_bytes(std::span(buf)));
    if (!got) {
      // A socket reported as readable can still have nothing to read, for instance when the system
      // discards a datagram with a bad checksum, so this counts as a wait to repeat and not as an
      // error.
      if (got.error().would_block()) continue;
      const int e = got.error().code;
      TOVI_LOG_WARN(kUdpTarget, "UDP broadcast recv error: {} (kind: {})", e != 0 ? errno_text(e) : got.error().message,
                    errno_kind(e));
      break;
    }
    const std::size_t n = got->size;
    const Endpoint from = got->from;
    const std::string src = from.to_string();
    if (send_addr && from == *send_addr) {
      TOVI_LOG_TRACE(kUdpTarget, "UDP broadcast: ignored self packet from {}", src);
      continue;
    }
    TOVI_LOG_DEBUG(kUdpTarget, "UDP broadcast: received {} bytes from {} on reply_port {}", n, src, reply_port);
    // Only the n bytes received are copied, because buf is reused and may still hold the tail of a
    // longer earlier datagram.
    out.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), src});
    // Bounds the memory and time that a flood of packets can take within one window. Every
    // datagram counts here, as parsing happens later in the caller.
    if (out.size() >= kMaxRepliesPerWindow) {
      TOVI_LOG_WARN(kUdpTarget, "UDP broadcast: {} replies on reply_port {}, the most one window takes; ignoring the rest",
                    out.size(), reply_port);
      break;
    }
  }
  // Measured in microseconds and divided by 1000.0 for the log, so 1500250 prints as 1500.25 ms.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  if (out.empty()) {
    TOVI_LOG_DEBUG(kUdpTarget,
                   "UDP broadcast: NO response after {}ms! send_port={}, reply_port={} (device may have responded to "
                   "send_port instead of reply_port)",
                   elapsed.count() / 1000.0, send_addr ? send_addr->port : 0, reply_port);
  } else {
    TOVI_LOG_DEBUG(kUdpTarget, "UDP broadcast: complete after {}ms, collected {} responses on reply_port {}",
                   elapsed.count() / 1000.0, out.size(), reply_port);
  }
  return out;
}

bool same_subnet(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto dot = s.find('.', start);
      // On the last part dot is npos, and substr clamps the oversized length to the end of the
      // string.
      parts.push_back(s.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  const auto pa = split(a), pb = split(b);
  return pa.size() == 4 && pb.size() == 4 && pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

namespace {
// Treats a missing and an empty serial number alike. Merging code must check this before it
// dereferences the optional or uses the value as a key.
bool has_serial(const DiscoveredDevice& d) { return d.serial_number && !d.serial_number->empty(); }

// Decides whether a UDP reply should be recorded as a Zenoh device. Three conditions must hold:
// the device type is not 1, the firmware is below 2.7, and the address ends in port 7447. Firmware
// 2.6.9 passes the version test, 2.7.0 does not, and 1.9.0 does because its major number is below
// 2.
bool zenoh_capable(const DiscoverReplyInfo& r, const std::string& address) {
  if (r.device_type == 1) return false;
  const bool old_fw = r.firmware[0] < 2 || (r.firmware[0] == 2 && r.firmware[1] < 7);
  if (!old_fw) return false;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  return address.substr(colon + 1) == "7447";
}

// `by_serial`: the index in `result` of the record kept for each serial number.
void merge_udp(std::vector<DiscoveredDevice>& result, std::unordered_map<std::string, std::size_t>& by_serial,
               DiscoveredDevice rec) {
  // Without a serial number there is no way to tell whether two records are the same device, so
  // each is kept.
  if (!has_serial(rec)) {
    result.push_back(std::move(rec));
    return;
  }
  // Stores the index the record is about to get. Indexes stay valid because the vector only grows
  // at its end and replacements happen in place.
  auto [slot, fresh] = by_serial.try_emplace(*rec.serial_number, result.size());
  if (!fresh) {
    auto& earlier = result[slot->second];
    const std::string d = host_of(rec.address);
    const bool new_on = rec.local_ip && same_subnet(*rec.local_ip, d);
    const bool replace = earlier.local_ip ? (new_on && !same_subnet(*earlier.local_ip, d)) : new_on;
    if (replace) {
      TOVI_LOG_DEBUG(kTarget, "Replacing device {} local_addr: {} -> {} (same subnet preferred)", *rec.serial_number,
                     opt_text(earlier.local_ip), opt_text(rec.local_ip));
      earlier = std::move(rec);
    }
    return;
  }
  result.push_back(std::move(rec));
}
}  // namespace

// Interfaces are tried one after another, each normally taking the full udp_window, so three
// interfaces with a 500 ms window need about 1.5 s. A listing supplied in the settings replaces
// the system one.
std::vector<DiscoveredDevice> udp_broadcast_scan(const DiscoverySettings& settings) {
  TOVI_LOG_DEBUG(kTarget, "Scanning UDP devices...");
  auto ifs = settings.list_interfaces ? settings.list_interfaces() : system_interfaces();
  std::vector<DiscoveredDevice> result;
  std::unordered_map<std::string, std::size_t> by_serial;
  if (!ifs) return result;
  if (ifs->empty()) {
    TOVI_LOG_DEBUG(kTarget, "No local interfaces found");
  } else {
    std::string names;
    for (const auto& i : *ifs) names += fmt::format("{}{}={}", names.empty() ? "" : ", ", i.name, i.address);
    TOVI_LOG_DEBUG(kTarget, "Found local interfaces: [{}]", names);
  }
  for (const auto& itf : *ifs) {
    TOVI_LOG_DEBUG(kTarget, "Broadcast from {} ({})", itf.name, itf.address);
    auto replies = udp_broadcast_exchange(itf.address, settings.broadcast_address, settings.port, settings.udp_window);
    // An interface that cannot send is skipped so that the remaining ones are still scanned.
    if (!replies) continue;
    for (const auto& dg : *replies) {
      auto r = parse_discover_frame(dg.bytes);
      if (!r) continue;
      const std::string address = reply_device_address(*r, dg.source);
      DiscoveredDevice rec;
      if (zenoh_capable(*r, address)) {
        TOVI_LOG_DEBUG(kTarget, "UDP scan: found ZENOH device at {} - SN: {} (local_ip: {})", address, r->serial_number,
                       itf.address);
        rec = zenoh_via_udp(address, r->serial_number, itf.address);
      } else {
        TOVI_LOG_DEBUG(kTarget, "UDP scan: found device at {} - SN: {} (local_ip: {})", address, r->serial_number,
                       itf.address);
        rec = DiscoveredDevice::udp(address, itf.address);
        rec.serial_number = r->serial_number;
      }
      // Types of 4 and above are folded into 0, which also ensures the value fits in the eight-bit
      // field. The USB leg applies the same rule.
      rec.device_type = r->device_type >= 4 ? 0 : static_cast<std::uint8_t>(r->device_type);
      rec.handedness = r->handedness;
      // A version of 0.0.0 is taken as not reported, and the record's version is left as it was.
      if (r->firmware != std::array<std::uint8_t, 3>{0, 0, 0}) {
        rec.firmware_version = fmt::format("{}.{}.{}", r->firmware[0], r->firmware[1], r->firmware[2]);
      }
      merge_udp(result, by_serial, std::move(rec));
    }
  }
  TOVI_LOG_DEBUG(kTarget, "UDP scan: found {} devices", result.size());
  return result;
}

// ---- USB ---------------------------------------------------------------------------------------

namespace {
// Sends one request down the serial port and searches the incoming bytes for a valid reply until
// the window ends. Returns nullopt when the port cannot be opened, the write or a read fails, or
// no reply comes in time.
std::optional<DiscoverReplyInfo> probe_port(const std::string& name, std::chrono::milliseconds window) {
  namespace platform = tovi_core::platform;
  const auto opened = platform::open_serial_port(name, 115200, false);
  if (!opened) return std::nullopt;
  // Closes the port on every return path below, including the early ones.
  struct Closer {
    platform::NativeSerial h;
    ~Closer() { platform::close_serial_port(h); }
  } fd{*opened};
  auto frame = build_discover_frame(0);
  if (!frame || !platform::serial_write_all(fd.h, std::as_bytes(std::span(*frame)), 500)) return std::nullopt;
  (void)platform::serial_drain(fd.h);
  std::vector<std::uint8_t> buf;
  buf.reserve(4096);
  const auto start = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 256> chunk{};
  while (std::chrono::steady_clock::now() - start < window) {
    // Each read waits up to 50 ms, so the window check above runs regularly even on a silent line.
    const auto n = platform::serial_read(fd.h, std::as_writable_bytes(std::span(chunk)), 50);
    if (!n) break;
    if (*n > 0) buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    // Takes as many frames as the buffer holds before reading again. A frame split across reads
    // stays in the buffer until its remaining bytes arrive.
    for (;;) {
      auto magic = std::find(buf.begin(), buf.end(), link::kLinkMagic);
      // Drops everything ahead of the next magic byte; if there is none, the whole buffer goes.
      buf.erase(buf.begin(), magic);
      if (buf.size() < link::kHeaderLen) break;
      auto h = link::decode_link_header(buf);
      if (!h) {
        buf.erase(buf.begin());
        continue;
      }
      const std::size_t total = std::size_t{h->payload_len} + link::kHeaderLen + link::kCrcLen;
      if (buf.size() < total) break;
      // A false magic in noise announces a length that would swallow the reply behind it: a
      // frame whose CRC fails is not taken, and the scan resumes at the next byte.
      if (!link::parse_link_frame(std::span(buf.data(), total))) {
        buf.erase(buf.begin());
        continue;
      }
      auto r = parse_discover_frame(std::span(buf.data(), total));
      // The frame is intact, so it is removed whole even if it is not a usable reply, and the
      // search goes on with the bytes behind it.
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
      if (r) return r;
    }
  }
  return std::nullopt;
}
}  // namespace

std::vector<DiscoveredDevice> usb_scan(const DiscoverySettings& settings) {
  TOVI_LOG_DEBUG(kTarget, "Scanning USB devices...");
  auto ports = settings.list_serial_ports ? settings.list_serial_ports() : system_serial_ports();
  std::vector<DiscoveredDevice> out;
  if (!ports) return out;
  std::vector<SerialPortInfo> kept;
  for (const auto& p : *ports) {
    // macOS lists one device under both a tty. and a cu. name. The tty. entry is skipped when its
    // twin is listed, so /dev/tty.usbmodem1 yields to /dev/cu.usbmodem1 and the device is probed
    // once. The prefix is 9 characters long, hence substr(9).
    if (p.name.rfind("/dev/tty.", 0) == 0) {
      const std::string cu = "/dev/cu." + p.name.substr(9);
      bool has_cu = false;
      for (const auto& q : *ports) has_cu = has_cu || q.name == cu;
      if (has_cu) continue;
    }
    if (p.usb && p.vid == kUsbVendorId && p.pid == kUsbProductId) kept.push_back(p);
  }
  for (const auto& p : kept) {
    auto rec = DiscoveredDevice::usb(p.name, p.serial_number);
    auto reply = probe_port(p.name, settings.usb_window);
    if (!reply) {
      TOVI_LOG_DEBUG(kTarget, "USB scan: no DISCOVER response on {}, device will be ignored", p.name);
      continue;
    }
    // The serial number from the device's own reply replaces the one the port listing gave, so
    // that it can match the serial numbers the UDP leg reads from the same kind of reply.
    rec.serial_number = reply->serial_number;
    rec.device_type = reply->device_type >= 4 ? 0 : static_cast<std::uint8_t>(reply->device_type);
    TOVI_LOG_DEBUG(kTarget, "USB scan: discovered device SN '{}' on {}", reply->serial_number, p.name);
    out.push_back(std::move(rec));
  }
  return out;
}

// ---- merge -------------------------------------------------------------------------------------

std::vector<DiscoveredDevice> dedupe_discovered(const std::vector<DiscoveredDevice>& list) {
  std::vector<DiscoveredDevice> out;
  std::unordered_map<std::string, std::size_t> by_key;  // sanitized serial -> index in out
  for (const auto& d : list) {
    // An empty serial number identifies nothing: such records are never merged.
    if (!has_serial(d)) {
      out.push_back(d);
      continue;
    }
    // Keyed on the sanitized form, so two spellings of a serial number that sanitize to the same
    // text count as one device.
    auto [slot, fresh] = by_key.try_emplace(sanitize_key_segment(*d.serial_number), out.size());
    if (fresh) {
      out.push_back(d);
      continue;
    }
    DiscoveredDevice* match = &out[slot->second];
    // Saved first, because the assignment below overwrites the whole record, handedness included.
    const std::uint8_t earlier_hand = match->handedness;
    if (match->address.rfind("zenoh://", 0) == 0 && d.address.rfind("zenoh://", 0) != 0) *match = d;
    match->handedness = earlier_hand != 2 ? earlier_hand : d.handedness;
  }
  return out;
}

std::vector<DiscoveredDevice> scan(const DiscoverySettings& settings) {
  std::vector<DiscoveredDevice> usb, udp;
  bool usb_ok = false, udp_ok = false;
  std::thread usb_thread([&] {
    // An exception leaving a thread function would terminate the process. Catching it here costs
    // only this leg's results: its flag stays false, its count is not logged, and the other legs
    // carry on.
    try {
      if (settings.usb) usb = usb_scan(settings);
      usb_ok = true;
    } catch (...) {
    }
  });
  std::thread udp_thread([&] {
    try {
      if (settings.udp) udp = udp_broadcast_scan(settings);
      udp_ok = true;
    } catch (...) {
    }
  });
  std::vector<DiscoveredDevice> zenoh;
  if (settings.zenoh) zenoh = zenoh_backend::zenoh_leg();
  // Both joins must come before any use of the vectors and flags, which the threads write without
  // a lock.
  usb_thread.join();
  udp_thread.join();
  if (usb_ok) TOVI_LOG_DEBUG(kTarget, "Found {} USB devices", usb.size());
  if (udp_ok) TOVI_LOG_DEBUG(kTarget, "Found {} UDP devices", udp.size());
  TOVI_LOG_DEBUG(kTarget, "Found {} Zenoh devices", zenoh.size());
  // The order USB, UDP, Zenoh sets the priority in dedupe_discovered, which favours earlier
  // records.
  std::vector<DiscoveredDevice> all = std::move(usb);
  all.insert(all.end(), udp.begin(), udp.end());
  all.insert(all.end(), zenoh.begin(), zenoh.end());
  auto list = dedupe_discovered(all);
  for (const auto& d : list) {
    const std::string sn = d.serial_number && !d.serial_number->empty() ? *d.serial_number : "unknown";
    switch (d.kind) {
      case TransportKind::Usb: TOVI_LOG_INFO(kTarget, "  - {} (USB: {})", sn, d.address); break;
      case TransportKind::Udp:
        if (d.local_ip) TOVI_LOG_INFO(kTarget, "{} (ip: {}, via {})", sn, d.address, *d.local_ip);
        else TOVI_LOG_INFO(kTarget, "{} (ip: {})", sn, d.address);
        break;
      case TransportKind::Zenoh:
        if (d.address.rfind("zenoh://", 0) == 0) TOVI_LOG_INFO(kTarget, "  - {} (Zenoh: {})", sn, d.address);
        else TOVI_LOG_INFO(kTarget, "{} (ip: {})", sn, d.address);
        break;
      case TransportKind::CppNative: break;
    }
  }
  TOVI_LOG_DEBUG(kTarget, "discovery::scan UDP+USB count: {}", list.size());
  return list;
}

}  // namespace tovi_client::discovery
