// Multicast scouting over UDP: see scouting.hpp.
#include "scouting.hpp"

#include <fmt/format.h>

#include <cstring>

#include "tovi_core/platform/asio_aborted.hpp"
#include "tovi_core/platform/net.hpp"
#include "limits.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::zenoh::detail {

namespace {
constexpr const char* kTarget = "tovi_client::zenoh";
constexpr std::chrono::milliseconds kScoutPeriodMax{2000};
constexpr size_t kDatagramBytes = 65536;

tovi_core::Result<void, std::string> option_result(const tovi_core::Result<void, tovi_core::platform::IoError>& r,
                                                   const char* what) {
  if (!r) {
    const auto& e = r.error();
    return tovi_core::make_err(fmt::format("{}: {}", what, e.code != 0 ? std::strerror(e.code) : e.message));
  }
  return {};
}

tovi_core::platform::Ipv4Addr octets_of(const asio::ip::address_v4& a) {
  tovi_core::platform::Ipv4Addr out;
  const auto b = a.to_bytes();
  for (std::size_t i = 0; i < 4; ++i) out.octets[i] = b[i];
  return out;
}
}  // namespace

Scouting::Scouting(const asio::any_io_executor& ex, ScoutingOptions opts)
    : opts_(std::move(opts)), strand_(asio::make_strand(ex)), mcast_(strand_), ucast_(strand_), timer_(strand_) {}

Scouting::~Scouting() = default;

tovi_core::Result<std::shared_ptr<Scouting>, std::string> Scouting::start(const asio::any_io_executor& ex,
                                                                          ScoutingOptions opts) {
  auto s = std::make_shared<Scouting>(ex, std::move(opts));
  if (auto r = s->open(); !r) {
    s->close();
    return tovi_core::make_err(r.error());
  }
  asio::post(s->strand_, [s] {
    s->receive(s->ucast_, std::make_shared<std::vector<uint8_t>>(kDatagramBytes));
    if (s->mcast_.is_open()) s->receive(s->mcast_, std::make_shared<std::vector<uint8_t>>(kDatagramBytes));
    if (s->opts_.find) s->send_scout();
  });
  return s;
}

tovi_core::Result<void, std::string> Scouting::open() {
  const auto colon = opts_.group.rfind(':');
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(opts_.group.substr(0, colon == std::string::npos ? 0 : colon), ec);
  unsigned long port = 0;
  try {
    port = colon == std::string::npos ? 0 : std::stoul(opts_.group.substr(colon + 1));
  } catch (const std::exception&) {
  }
  if (ec || !addr.is_multicast() || port == 0 || port > 65535)
    return tovi_core::make_err(
        fmt::format("invalid scouting address '{}' (expected an IPv4 multicast address:port)", opts_.group));
  group_ = asio::ip::udp::endpoint(addr, static_cast<uint16_t>(port));

  namespace platform = tovi_core::platform;
  platform::MulticastInterface iface{};
  asio::ip::address_v4 local = asio::ip::address_v4::any();
  if (opts_.iface != "auto" && !opts_.iface.empty()) {
    const auto a = asio::ip::make_address_v4(opts_.iface, ec);
    if (!ec) {
      local = a;
      iface.address = octets_of(a);
    } else {
      const auto idx = platform::interface_index(opts_.iface);
      if (!idx) return tovi_core::make_err(fmt::format("unknown scouting interface '{}'", opts_.iface));
      iface.index = *idx;
    }
  }

  auto fail = [&](const std::string& what, const std::error_code& e) {
    return tovi_core::make_err(fmt::format("cannot open the scouting socket on {}: {}: {}", opts_.group, what,
                                           e.message()));
  };
  ucast_.open(asio::ip::udp::v4(), ec);
  if (!ec) ucast_.bind(asio::ip::udp::endpoint(local, 0), ec);
  if (ec) return fail("bind", ec);
  const int ttl = static_cast<int>(opts_.ttl), loop = 1;
  for (auto r : {option_result(platform::set_multicast_interface(ucast_.native_handle(), iface), "interface"),
                 option_result(platform::set_multicast_ttl(ucast_.native_handle(), ttl), "ttl"),
                 option_result(platform::set_multicast_loop(ucast_.native_handle(), loop != 0), "loop")})
    if (!r) return tovi_core::make_err(fmt::format("cannot open the scouting socket on {}: {}", opts_.group, r.error()));

  if (opts_.answer) {
    mcast_.open(asio::ip::udp::v4(), ec);
    if (!ec) mcast_.set_option(asio::socket_base::reuse_address(true), ec);
    const auto bind_to = platform::multicast_receive_bind_address(octets_of(addr));
    if (!ec) mcast_.bind(asio::ip::udp::endpoint(asio::ip::address_v4(bind_to.to_u32()), group_.port()), ec);
    if (ec) return fail("bind", ec);
    if (auto r = option_result(platform::join_multicast_group(mcast_.native_handle(), octets_of(addr), iface), "join"); !r)
      return tovi_core::make_err(fmt::format("cannot open the scouting socket on {}: {}", opts_.group, r.error()));
  }
  return {};
}

void Scouting::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    std::error_code ec;
    self->timer_.cancel();
    self->mcast_.close(ec);
    self->ucast_.close(ec);
  });
}

void Scouting::receive(asio::ip::udp::socket& s, std::shared_ptr<std::vector<uint8_t>> buf) {
  auto from = std::make_shared<asio::ip::udp::endpoint>();
  s.async_receive_from(asio::buffer(*buf), *from,
                       [self = shared_from_this(), &s, buf, from](std::error_code ec, size_t n) {
                         if (self->closed_ || tovi_core::platform::is_aborted(ec)) return;
                         if (!ec) self->on_datagram(ByteView(buf->data(), n), *from);
                         self->receive(s, buf);
                       });
}

void Scouting::warn_bad(const asio::ip::udp::endpoint& from, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_warn_ < std::chrono::seconds(1)) {
    ++unwarned_;
    return;
  }
  last_warn_ = now;
  if (unwarned_)
    TOVI_LOG_WARN(kTarget, "ignoring a scouting message from {}:{}: {} ({} more ignored since the last line)",
                  from.address().to_string(), from.port(), why, unwarned_);
  else
    TOVI_LOG_WARN(kTarget, "ignoring a scouting message from {}:{}: {}", from.address().to_string(), from.port(), why);
  unwarned_ = 0;
}

void Scouting::on_datagram(ByteView d, const asio::ip::udp::endpoint& from) {
  ScoutingMessage m;
  try {
    m = decode_scouting(d, kMaxHelloLocators, kMaxLocatorBytes);
  } catch (const DecodeError& e) {
    warn_bad(from, e.what());
    return;
  }
  if (auto* scout = std::get_if<ScoutMsg>(&m)) {
    if (!opts_.answer || !(scout->what & what_bit(opts_.whatami))) return;
    if (scout->zid && *scout->zid == opts_.zid) return;
    HelloMsg hello;
    hello.whatami = opts_.whatami;
    hello.zid = opts_.zid;
    if (opts_.locators) hello.locators = opts_.locators();
    if (hello.locators.size() > kMaxHelloLocators) hello.locators.resize(kMaxHelloLocators);
    auto out = std::make_shared<Bytes>();
    Writer w(*out);
    encode(w, hello);
    ucast_.async_send_to(asio::buffer(*out), from, [out](std::error_code, size_t) {});
    return;
  }
  auto& hello = std::get<HelloMsg>(m);
  if (hello.version != kProtoVersion || hello.zid == opts_.zid) return;
  if (!(opts_.find & what_bit(hello.whatami))) return;
  if (opts_.on_hello) opts_.on_hello(hello);
}

void Scouting::send_scout() {
  if (closed_) return;
  ScoutMsg scout;
  scout.what = opts_.find;
  scout.zid = opts_.zid;
  auto out = std::make_shared<Bytes>();
  Writer w(*out);
  encode(w, scout);
  ucast_.async_send_to(asio::buffer(*out), group_, [out](std::error_code, size_t) {});
  timer_.expires_after(period_);
  period_ = std::min(period_ * 2, kScoutPeriodMax);
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->send_scout();
  });
}

}  // namespace tovi_client::zenoh::detail
