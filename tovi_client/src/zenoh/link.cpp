// TCP and UDP unicast links, endpoint parsing, connect and listen.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <thread>

#include "transport.hpp"
#include "tovi_core/platform/asio_aborted.hpp"
#include "tovi_core/platform/net.hpp"
#include "limits.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/exit.hpp"

namespace tovi_client::zenoh::detail {

namespace {
constexpr uint16_t kUdpMtu = 8192;
constexpr size_t kMaxUdpLinksPerListener = 256;
// Reads a link makes in a row before it lets the other links' handlers run.
constexpr int kReadsPerWakeup = 16;
}  // namespace

std::string Endpoint::to_string() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}/{}{}{}:{}", proto == Proto::Tcp ? "tcp" : "udp", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

tovi_core::Result<Endpoint, std::string> Endpoint::parse(std::string_view text) {
  using tovi_core::make_err;
  Endpoint ep;
  const auto cut = text.find_first_of("?#");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  if (text.starts_with("tcp/")) ep.proto = Proto::Tcp;
  else if (text.starts_with("udp/")) ep.proto = Proto::Udp;
  else return make_err(fmt::format("unsupported endpoint '{}' (expected tcp/<host>:<port> or udp/<host>:<port>)", text));
  std::string_view addr = text.substr(4);
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return make_err(fmt::format("endpoint '{}' has no port", text));
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return make_err(fmt::format("bad IPv6 address in '{}'", text));
    host = host.substr(1, host.size() - 2);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535 || port.empty())
    return make_err(fmt::format("bad port in endpoint '{}'", text));
  ep.host = std::string(host);
  ep.port = static_cast<uint16_t>(p);
  return ep;
}

namespace {

// ------------------------------------------------------------------- TCP

// Every operation on the socket runs on one thread at a time: with `one_thread` the executor runs
// its handlers on a single thread already, so they go to it straight; otherwise through a strand.
// Once its transport is established a link of a session with receive threads may leave the loop
// (read_on_own_thread): Asio lets the socket go, a thread of the session reads it with receives
// that wait, writes the socket cannot take at once go out from a blocking job, and nothing of
// Asio touches the socket again; the link closes it when it is destroyed.
class TcpLink final : public Link {
 public:
  TcpLink(asio::ip::tcp::socket s, bool one_thread)
      : sock_(std::move(s)), fd_(sock_.native_handle()), buf_(2 * 65538) {
    if (!one_thread) strand_.emplace(asio::make_strand(sock_.get_executor()));
    std::error_code ec;
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    // try_write's and on_read's calls never wait (set once, not per call; it fails only for a
    // socket that is not open, on which they fail too).
    (void)tovi_core::platform::set_socket_nonblocking(fd_);
    auto re = sock_.remote_endpoint(ec);
    describe_ = ec ? "tcp/?" : fmt::format("tcp/{}:{}", re.address().to_string(), re.port());
  }
  ~TcpLink() override {
    if (own_thread_) tovi_core::platform::socket_close(fd_);
  }
  void start(OnBatch on_batch, OnError on_error) override {
    on_batch_ = std::move(on_batch);
    on_error_ = std::move(on_error);
    resume_reading();
  }
  void write(std::shared_ptr<std::vector<Bytes>> batches, std::function<void(std::error_code)> done) override {
    {
      std::lock_guard lk(fast_mu_);
      if (own_thread_) return write_from_job(std::move(batches), std::move(done));
      ++loop_writes_;
    }
    run_here([self = shared_from_this(), batches, done = std::move(done)]() mutable {
      static_cast<TcpLink*>(self.get())->do_write(std::move(batches), std::move(done));
    });
  }
  bool try_write(std::vector<Bytes>& q, Bytes& spare) override {
    std::lock_guard lk(fast_mu_);
    if (closed_) return false;
    (void)send_locked(q, spare);  // an error: the asynchronous path reports it
    return q.empty();
  }
  void do_write(std::shared_ptr<std::vector<Bytes>> batches, std::function<void(std::error_code)> done) {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(batches->size());
    for (auto& b : *batches) bufs.emplace_back(b.data(), b.size());
    auto h = [self = shared_from_this(), batches, done = std::move(done)](std::error_code ec, size_t) {
      {
        auto* me = static_cast<TcpLink*>(self.get());
        std::lock_guard lk(me->fast_mu_);
        --me->loop_writes_;
      }
      done(ec);
    };
    // Asked after each send of the write: what went out so far (none before the first). The
    // handler holds the link for as long as the write lasts.
    auto progress = [me = this](const std::error_code& ec, size_t sent) -> size_t {
      if (sent > 0) me->last_sent_ns_.store(now_ns(), std::memory_order_relaxed);
      return asio::transfer_all()(ec, sent);
    };
    if (strand_) asio::async_write(sock_, bufs, std::move(progress), asio::bind_executor(*strand_, std::move(h)));
    else asio::async_write(sock_, bufs, std::move(progress), std::move(h));
  }
  void close() override {
    {
      std::lock_guard lk(fast_mu_);
      close_asked_ = true;
      // A link on its own thread closes at once: the loop may be stopped before a posted close ran.
      if (own_thread_) return close_locked();
    }
    run_here([self = shared_from_this()] {
      auto* me = static_cast<TcpLink*>(self.get());
      std::lock_guard lk(me->fast_mu_);
      me->close_locked();
    });
  }
  void abort() override {
    {
      std::lock_guard lk(fast_mu_);
      close_asked_ = true;
      if (own_thread_) return abort_locked();
    }
    run_here([self = shared_from_this()] {
      auto* me = static_cast<TcpLink*>(self.get());
      std::lock_guard lk(me->fast_mu_);
      me->abort_locked();
    });
  }
  void read_on_own_thread(std::shared_ptr<ReceiveThreads> threads) override { move_to_ = std::move(threads); }
  int64_t last_sent_ns() const override { return last_sent_ns_.load(std::memory_order_relaxed); }
  bool streamed() const override { return true; }
  uint16_t mtu() const override { return 65535; }
  std::string describe() const override { return describe_; }

 private:
  // How long one receive or wait of a link on its own thread lasts before it looks again whether
  // the link was closed (a close shuts the socket down, which ends the wait at once anyway).
  static constexpr int kWaitSliceMs = 1000;

  template <class F>
  void run_here(F&& f) {
    if (strand_) asio::post(*strand_, std::forward<F>(f));
    else asio::post(sock_.get_executor(), std::forward<F>(f));
  }
  // Under fast_mu_.
  void close_locked() {
    if (closed_) return;
    closed_ = true;
    if (own_thread_) {
      tovi_core::platform::socket_shutdown(fd_);  // the receive returns; the socket closes with the link
      return;
    }
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  // Under fast_mu_. A socket on the link's own thread is closed when the link is destroyed, so it
  // is reset then, also after an orderly close that found the peer taking nothing.
  void abort_locked() {
    if (own_thread_) {
      if (!reset_) reset_ = static_cast<bool>(tovi_core::platform::socket_reset_on_close(fd_));
      close_locked();
      return;
    }
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    sock_.set_option(asio::socket_base::linger(true, 0), ec);
    sock_.close(ec);
  }
  // Reading starts (or goes on after the other links' turn) with what the socket holds.
  void resume_reading() {
    run_here([self = shared_from_this()] {
      auto* me = static_cast<TcpLink*>(self.get());
      me->on_read(me->sock_.is_open() ? std::error_code() : asio::error::operation_aborted, 0, 0);
    });
  }
  // An asynchronous read tries the socket first, and so finds nothing after a read that emptied
  // it. Waiting for readiness alone costs as much: the wait re-arms the socket's registration.
  void read_more() {
    if (end_ == buf_.size()) {  // cannot happen with two batches of room, but stay safe
      on_error_("read buffer overflow");
      return;
    }
    const size_t room = buf_.size() - end_;
    auto h = [self = shared_from_this(), room](std::error_code ec, size_t n) {
      static_cast<TcpLink*>(self.get())->on_read(ec, n, room);
    };
    if (strand_) sock_.async_read_some(asio::buffer(buf_.data() + end_, room), asio::bind_executor(*strand_, std::move(h)));
    else sock_.async_read_some(asio::buffer(buf_.data() + end_, room), std::move(h));
  }
  static std::string read_error_text(const std::error_code& ec) {
    // A read ended by our own close is told without asking the error's category (see is_aborted).
    return tovi_core::platform::is_aborted(ec) ? std::string("link closed")
           : tovi_core::platform::is_eof(ec)   ? std::string("connection closed by peer")
                                               : tovi_core::platform::error_text(ec);
  }
  // `n` bytes came in a read of `asked` bytes of room (none: nothing read yet). What is already in
  // the socket is read here, on this thread: an asynchronous read that completes at once would go
  // through the scheduler, which hands it to another worker and wakes that one. A read that
  // filled less than its room emptied the socket, so none follows it: what comes later makes the
  // socket ready again.
  void on_read(std::error_code ec, size_t n, size_t asked) {
    for (int round = 0;; ++round) {
      if (ec) {
        on_error_(read_error_text(ec));
        return;
      }
      if (!consume(n)) return;
      if (move_to_ && move_to_own_thread()) return;
      if (round == kReadsPerWakeup) {
        // The other links' turn; this one goes on after them, still on this thread.
        resume_reading();
        return;
      }
      if (end_ == buf_.size() || (n > 0 && n < asked)) break;
      asked = buf_.size() - end_;
      const auto got = tovi_core::platform::socket_recv_nowait(
          fd_, std::as_writable_bytes(std::span(buf_.data() + end_, asked)));
      if (!got && got.error().would_block()) break;
      if (!got) ec = tovi_core::platform::to_error_code(got.error());
      else if (*got == 0) ec = asio::error::eof;
      n = got ? *got : 0;
    }
    read_more();
  }
  // On the loop, between reads (no read of Asio in flight): hands the socket to a receive thread.
  // A write of Asio in flight holds the move off to a later read; a close asked for, no place
  // free or a socket Asio cannot let go keeps the link on the loop.
  bool move_to_own_thread() {
    std::shared_ptr<ReceiveThreads> threads;
    {
      std::lock_guard lk(fast_mu_);
      if (loop_writes_ > 0) return false;
      threads = std::move(move_to_);
      if (close_asked_ || closed_) return false;
      if (!threads->reserve()) return false;
      std::error_code ec;
      // Writes and closes from other threads take fast_mu_ and see the link on its thread from
      // here on; the receives wait from now on (set before the thread exists).
      (void)sock_.release(ec);
      if (ec) {
        threads->give_back();
        return false;
      }
      own_thread_ = true;
      threads_ = threads;
      (void)tovi_core::platform::prepare_recv_wait(fd_, kWaitSliceMs);
    }
    if (threads->start([self = shared_from_this(), threads] { static_cast<TcpLink*>(self.get())->receive_loop(); }))
      return true;
    // No thread: the socket is not Asio's any more, so the link ends (a session closing).
    {
      std::lock_guard lk(fast_mu_);
      close_locked();
    }
    on_error_("link closed");
    return true;
  }
  // The receive thread: each receive waits for what comes (a slice at a time) and hands on the
  // whole batches it completes, in order, as on_read does on the loop.
  void receive_loop() {
    for (;;) {
      if (end_ == buf_.size()) {
        on_error_("read buffer overflow");
        return;
      }
      const auto got = tovi_core::platform::socket_recv_wait(
          fd_, std::as_writable_bytes(std::span(buf_.data() + end_, buf_.size() - end_)));
      if (closed_.load()) {
        on_error_("link closed");
        return;
      }
      if (!got && got.error().would_block()) {
        // The slice ran out, or the socket does not wait (a system that keeps it non-blocking).
        (void)tovi_core::platform::socket_wait_readable(fd_, kWaitSliceMs);
        continue;
      }
      if (tovi_core::rt::process_is_exiting()) park_for_the_exit();
      if (!got || *got == 0) {
        on_error_(read_error_text(got ? std::error_code(asio::error::eof) : tovi_core::platform::to_error_code(got.error())));
        return;
      }
      if (!consume(*got)) return;
    }
  }
  [[noreturn]] static void park_for_the_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // Under fast_mu_: a write of a link on its own thread that try_write could not finish. A blocking
  // job of the session sends the rest, waiting for room a slice at a time, unless the link closes.
  void write_from_job(std::shared_ptr<std::vector<Bytes>> batches, std::function<void(std::error_code)> done) {
    threads_->run_blocking([self = shared_from_this(), batches = std::move(batches), done = std::move(done)] {
      done(static_cast<TcpLink*>(self.get())->send_all(*batches));
    });
  }
  std::error_code send_all(std::vector<Bytes>& q) {
    Bytes spare;
    for (;;) {
      {
        std::lock_guard lk(fast_mu_);
        if (closed_) return asio::error::operation_aborted;
        if (auto failed = send_locked(q, spare)) return tovi_core::platform::to_error_code(*failed);
        if (q.empty()) return {};
      }
      (void)tovi_core::platform::socket_wait_writable(fd_, kWaitSliceMs);
    }
  }
  // Under fast_mu_: sends from the front of `q` what the socket takes now and removes it; the room
  // of the first batch that went out whole is handed back in `spare` (emptied). The error that
  // stopped it, if it was not that the socket is full.
  std::optional<tovi_core::platform::IoError> send_locked(std::vector<Bytes>& q, Bytes& spare) {
    std::optional<tovi_core::platform::IoError> failed;
    size_t i = 0;
    while (i < q.size()) {
      std::span<const std::byte> iov[64];
      size_t n = 0;
      for (size_t j = i; j < q.size() && n < 64; ++j) iov[n++] = std::as_bytes(std::span(q[j]));
      const auto w = tovi_core::platform::socket_send_nowait(fd_, std::span(iov, n));
      if (!w) {
        if (!w.error().would_block()) failed = w.error();
        break;
      }
      if (*w > 0) last_sent_ns_.store(now_ns(), std::memory_order_relaxed);
      size_t left = *w;
      while (i < q.size() && left >= q[i].size()) left -= q[i++].size();
      if (left > 0) {
        q[i].erase(q[i].begin(), q[i].begin() + static_cast<long>(left));
        break;
      }
    }
    if (i > 0) {
      spare.swap(q[0]);
      spare.clear();
    }
    q.erase(q.begin(), q.begin() + static_cast<long>(i));
    return failed;
  }

  // Hands on every whole batch that `n` more bytes complete; false once the link failed.
  bool consume(size_t n) {
    end_ += n;
    size_t pos = 0;
    while (end_ - pos >= 2) {
      const size_t len = buf_[pos] | (size_t{buf_[pos + 1]} << 8);
      if (len > max_batch_.load() || len == 0) {
        on_error_(fmt::format("batch of {} bytes exceeds the negotiated size", len));
        return false;
      }
      if (end_ - pos - 2 < len) break;
      on_batch_(ByteView(buf_.data() + pos + 2, len));
      pos += 2 + len;
    }
    if (pos > 0) {
      std::memmove(buf_.data(), buf_.data() + pos, end_ - pos);
      end_ -= pos;
    }
    return true;
  }

  asio::ip::tcp::socket sock_;  // empty once the link reads on its own thread
  const tovi_core::platform::NativeSocket fd_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;  // every socket operation runs here, if set
  std::mutex fast_mu_;  // try_write, writes and close against each other and against the move
  std::atomic<bool> closed_{false};  // set under fast_mu_; the receive thread looks without it
  bool close_asked_ = false;
  bool own_thread_ = false;
  bool reset_ = false;                         // closes abortively (a socket on its own thread)
  int loop_writes_ = 0;                        // writes of Asio not completed yet
  std::atomic<int64_t> last_sent_ns_{0};       // the last send that the socket took something of
  std::shared_ptr<ReceiveThreads> move_to_;    // asked to read on its own thread (loop only)
  std::shared_ptr<ReceiveThreads> threads_;    // those it reads on (set under fast_mu_ with own_thread_)
  std::vector<uint8_t> buf_;
  size_t end_ = 0;
  OnBatch on_batch_;
  OnError on_error_;
  std::string describe_;
};

// ------------------------------------------------------------------- UDP

class UdpLinkBase : public Link {
 public:
  bool streamed() const override { return false; }
  uint16_t mtu() const override { return kUdpMtu; }
  std::string describe() const override { return describe_; }

 protected:
  std::string describe_;
};

// Initiator side: a connected socket of its own.
class UdpClientLink final : public UdpLinkBase {
 public:
  explicit UdpClientLink(asio::ip::udp::socket s)
      : sock_(std::move(s)), strand_(asio::make_strand(sock_.get_executor())), buf_(65536) {
    (void)tovi_core::platform::set_socket_nonblocking(sock_.native_handle());  // for try_write, as TcpLink's
    std::error_code ec;
    auto re = sock_.remote_endpoint(ec);
    describe_ = ec ? "udp/?" : fmt::format("udp/{}:{}", re.address().to_string(), re.port());
  }
  void start(OnBatch on_batch, OnError on_error) override {
    on_batch_ = std::move(on_batch);
    on_error_ = std::move(on_error);
    asio::post(strand_, [self = shared_from_this()] { static_cast<UdpClientLink*>(self.get())->read_more(); });
  }
  void write(std::shared_ptr<std::vector<Bytes>> batches, std::function<void(std::error_code)> done) override {
    asio::post(strand_, [self = shared_from_this(), batches, done = std::move(done)]() mutable {
      static_cast<UdpClientLink*>(self.get())->send_one(std::move(batches), 0, std::move(done));
    });
  }
  bool try_write(std::vector<Bytes>& q, Bytes& spare) override {
    std::lock_guard lk(fast_mu_);
    if (closed_) return false;
    const auto fd = sock_.native_handle();
    size_t i = 0;
    for (; i < q.size(); ++i) {
      const auto w = tovi_core::platform::socket_send_nowait(fd, std::as_bytes(std::span(q[i].data() + 2, q[i].size() - 2)));
      if (!w) break;
    }
    if (i > 0) {
      spare.swap(q[0]);
      spare.clear();
    }
    q.erase(q.begin(), q.begin() + static_cast<long>(i));
    return q.empty();
  }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      auto* me = static_cast<UdpClientLink*>(self.get());
      std::lock_guard lk(me->fast_mu_);
      me->closed_ = true;
      std::error_code ec;
      me->sock_.close(ec);
    });
  }

 private:
  void send_one(std::shared_ptr<std::vector<Bytes>> batches, size_t i, std::function<void(std::error_code)> done) {
    if (i == batches->size()) {
      done({});
      return;
    }
    auto& b = (*batches)[i];
    sock_.async_send(asio::buffer(b.data() + 2, b.size() - 2),
                     asio::bind_executor(strand_, [self = shared_from_this(), batches, i, done = std::move(done)](
                                                      std::error_code ec, size_t) mutable {
                       if (ec) return done(ec);
                       static_cast<UdpClientLink*>(self.get())->send_one(std::move(batches), i + 1, std::move(done));
                     }));
  }
  void read_more() {
    sock_.async_receive(asio::buffer(buf_), asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec,
                                                                                                    size_t n) {
      auto* me = static_cast<UdpClientLink*>(self.get());
      if (ec) {
        me->on_error_(ec.message());
        return;
      }
      if (n > me->max_batch_.load() || n == 0) {
        me->on_error_(fmt::format("datagram of {} bytes exceeds the negotiated size", n));
        return;
      }
      me->on_batch_(ByteView(me->buf_.data(), n));
      me->read_more();
    }));
  }
  asio::ip::udp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  std::mutex fast_mu_;
  bool closed_ = false;
  std::vector<uint8_t> buf_;
  OnBatch on_batch_;
  OnError on_error_;
};

class UdpListener;

// Acceptor side: datagrams from one remote address on the listener's socket.
class UdpServerLink final : public UdpLinkBase {
 public:
  UdpServerLink(std::shared_ptr<UdpListener> owner, asio::ip::udp::endpoint remote);
  void start(OnBatch on_batch, OnError on_error) override {
    std::lock_guard lk(mu_);
    on_batch_ = std::move(on_batch);
    on_error_ = std::move(on_error);
  }
  void write(std::shared_ptr<std::vector<Bytes>> batches, std::function<void(std::error_code)> done) override;
  void close() override;
  void deliver(ByteView b) {
    OnBatch cb;
    OnError err;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      cb = on_batch_;
      err = on_error_;
    }
    if (b.size() > max_batch_.load() || b.empty()) {
      if (err) err(fmt::format("datagram of {} bytes exceeds the negotiated size", b.size()));
      close();
      return;
    }
    if (cb) cb(b);
  }
  void fail(const std::string& why) {
    OnError err;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      err = on_error_;
    }
    if (err) err(why);
  }

 private:
  std::weak_ptr<UdpListener> owner_;
  asio::ip::udp::endpoint remote_;
  std::mutex mu_;
  bool closed_ = false;
  OnBatch on_batch_;
  OnError on_error_;
};

class UdpListener final : public Listener, public std::enable_shared_from_this<UdpListener> {
 public:
  UdpListener(asio::ip::udp::socket s, OnAccept on_accept)
      : sock_(std::move(s)), strand_(asio::make_strand(sock_.get_executor())), on_accept_(std::move(on_accept)),
        buf_(65536) {}
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->read_more(); });
  }
  Endpoint local() const override {
    std::error_code ec;
    auto le = sock_.local_endpoint(ec);
    Endpoint ep;
    ep.proto = Endpoint::Proto::Udp;
    ep.host = le.address().to_string();
    ep.port = le.port();
    return ep;
  }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      std::error_code ec;
      self->sock_.close(ec);
      std::map<asio::ip::udp::endpoint, std::weak_ptr<UdpServerLink>> links;
      {
        std::lock_guard lk(self->mu_);
        links.swap(self->links_);
      }
      for (auto& [_, w] : links)
        if (auto l = w.lock()) l->fail("listener closed");
    });
  }
  void send_to(const asio::ip::udp::endpoint& to, std::shared_ptr<std::vector<Bytes>> batches,
               std::function<void(std::error_code)> done) {
    asio::post(strand_, [self = shared_from_this(), to, batches, done = std::move(done)]() mutable {
      self->send_next(to, std::move(batches), 0, std::move(done));
    });
  }
  void send_next(const asio::ip::udp::endpoint& to, std::shared_ptr<std::vector<Bytes>> batches, size_t i,
                 std::function<void(std::error_code)> done) {
    if (i == batches->size()) {
      done({});
      return;
    }
    auto& b = (*batches)[i];
    sock_.async_send_to(asio::buffer(b.data() + 2, b.size() - 2), to,
                        asio::bind_executor(strand_, [self = shared_from_this(), to, batches, i,
                                                      done = std::move(done)](std::error_code ec, size_t) mutable {
                          if (ec) return done(ec);
                          self->send_next(to, std::move(batches), i + 1, std::move(done));
                        }));
  }
  void forget(const asio::ip::udp::endpoint& remote) {
    std::lock_guard lk(mu_);
    links_.erase(remote);
  }

 private:
  void read_more() {
    sock_.async_receive_from(asio::buffer(buf_), from_,
                             asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t n) {
                               if (tovi_core::platform::is_aborted(ec) || !self->sock_.is_open()) return;
                               if (!ec) self->dispatch(ByteView(self->buf_.data(), n));
                               self->read_more();
                             }));
  }
  void dispatch(ByteView b) {
    std::shared_ptr<UdpServerLink> link;
    bool fresh = false;
    {
      std::lock_guard lk(mu_);
      auto it = links_.find(from_);
      if (it != links_.end()) link = it->second.lock();
      if (!link) {
        if (links_.size() >= kMaxUdpLinksPerListener) return;  // drop: too many half-open peers
        link = std::make_shared<UdpServerLink>(shared_from_this(), from_);
        links_[from_] = link;
        fresh = true;
      }
    }
    if (fresh) on_accept_(link);
    link->deliver(b);
  }

  asio::ip::udp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  OnAccept on_accept_;
  std::vector<uint8_t> buf_;
  asio::ip::udp::endpoint from_;
  std::mutex mu_;
  std::map<asio::ip::udp::endpoint, std::weak_ptr<UdpServerLink>> links_;
};

UdpServerLink::UdpServerLink(std::shared_ptr<UdpListener> owner, asio::ip::udp::endpoint remote)
    : owner_(owner), remote_(remote) {
  describe_ = fmt::format("udp/{}:{}", remote.address().to_string(), remote.port());
}
void UdpServerLink::write(std::shared_ptr<std::vector<Bytes>> batches, std::function<void(std::error_code)> done) {
  auto owner = owner_.lock();
  if (!owner) return done(asio::error::not_connected);
  owner->send_to(remote_, std::move(batches), std::move(done));
}
void UdpServerLink::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    on_batch_ = nullptr;
    on_error_ = nullptr;
  }
  if (auto owner = owner_.lock()) owner->forget(remote_);
}

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::ip::tcp::acceptor a, OnAccept on_accept, bool one_thread)
      : acc_(std::move(a)), strand_(asio::make_strand(acc_.get_executor())), backoff_timer_(strand_),
        on_accept_(std::move(on_accept)), one_thread_(one_thread) {}
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->accept_next(); });
  }
  void accept_next() {
    acc_.async_accept(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec,
                                                                                asio::ip::tcp::socket s) {
      if (tovi_core::platform::is_aborted(ec) || !self->acc_.is_open()) return;
      if (!ec) {
        self->backoff_ = std::chrono::milliseconds(0);
        self->on_accept_(make_tcp_link(std::move(s), self->one_thread_));
      } else if (out_of_resources(ec)) {
        // The connection stays queued; retrying at once would only spin until a descriptor frees.
        self->backoff_ = self->backoff_.count() == 0 ? detail::kAcceptBackoffFirst
                                                     : std::min(self->backoff_ * 2, detail::kAcceptBackoffMax);
        if (self->backoff_ == detail::kAcceptBackoffFirst)
          TOVI_LOG_WARN("tovi_client::zenoh", "accept failed ({}); retrying with a back-off of up to {} ms",
                        ec.message(), detail::kAcceptBackoffMax.count());
        self->backoff_timer_.expires_after(self->backoff_);
        self->backoff_timer_.async_wait([self](std::error_code wec) {
          if (!wec && self->acc_.is_open()) self->accept_next();
        });
        return;
      }
      self->accept_next();
    }));
  }
  Endpoint local() const override {
    std::error_code ec;
    auto le = acc_.local_endpoint(ec);
    Endpoint ep;
    ep.host = le.address().to_string();
    ep.port = le.port();
    return ep;
  }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      std::error_code ec;
      self->acc_.close(ec);
      self->backoff_timer_.cancel();
    });
  }

 private:
  static bool out_of_resources(const std::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    const int e = tovi_core::platform::IoError::from_error_code(ec).code;
    return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS;
  }

  asio::ip::tcp::acceptor acc_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  OnAccept on_accept_;
  const bool one_thread_;
};

tovi_core::Result<asio::ip::address, std::string> resolve_host(const std::string& host) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return addr;
  if (host == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  return tovi_core::make_err(fmt::format("'{}' is not an IP address", host));
}

}  // namespace

bool ReceiveThreads::reserve() {
  std::lock_guard lk(mu_);
  if (closed_ || taken_ >= cap_) return false;
  ++taken_;
  return true;
}

bool ReceiveThreads::start(std::function<void()> body) {
  // Given back when the job is gone: after `body` returned, or unrun (a runtime shut down).
  struct Place {
    explicit Place(std::shared_ptr<ReceiveThreads> o) : owner(std::move(o)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { owner->give_back(); }
    const std::shared_ptr<ReceiveThreads> owner;
  };
  auto place = std::make_shared<Place>(shared_from_this());
  try {
    rt_.spawn_blocking([place, body = std::move(body)]() mutable {
      {
        tovi_core::rt::WorkerGuard as_worker(place->owner->rt_);
        body();
      }
      body = nullptr;  // what it holds (the link) goes before the place is given back
    });
  } catch (...) {
    return false;
  }
  return true;
}

void ReceiveThreads::run_blocking(std::function<void()> job) {
  rt_.spawn_blocking(std::move(job));
}

void ReceiveThreads::give_back() {
  {
    std::lock_guard lk(mu_);
    --taken_;
  }
  cv_.notify_all();
}

bool ReceiveThreads::close_and_wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  closed_ = true;
  return cv_.wait_for(lk, d, [&] { return taken_ == 0; });
}

std::shared_ptr<Link> make_tcp_link(asio::ip::tcp::socket socket, bool one_thread) {
  return std::make_shared<TcpLink>(std::move(socket), one_thread);
}
std::shared_ptr<Link> make_udp_link(asio::ip::udp::socket socket) {
  return std::make_shared<UdpClientLink>(std::move(socket));
}

void connect_link(const asio::any_io_executor& ex, const Endpoint& ep, std::chrono::milliseconds timeout,
                  std::function<void(std::shared_ptr<Link>, std::string)> done, bool one_thread) {
  auto addr = resolve_host(ep.host);
  if (!addr) return asio::post(ex, [done, e = addr.error()] { done(nullptr, e); });
  if (ep.proto == Endpoint::Proto::Udp) {
    asio::ip::udp::socket s(ex);
    std::error_code ec;
    s.connect(asio::ip::udp::endpoint(*addr, ep.port), ec);
    if (ec) return asio::post(ex, [done, m = ec.message()] { done(nullptr, m); });
    auto link = make_udp_link(std::move(s));
    return asio::post(ex, [done, link] { done(link, {}); });
  }
  struct State {
    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    explicit State(const asio::any_io_executor& e) : strand(asio::make_strand(e)), sock(e), timer(strand) {}
  };
  auto st = std::make_shared<State>(ex);
  const asio::ip::tcp::endpoint target(*addr, ep.port);
  asio::post(st->strand, [st, target, timeout, one_thread, done = std::move(done)]() mutable {
    st->timer.expires_after(timeout);
    st->timer.async_wait([st](std::error_code ec) {
      if (ec) return;
      std::error_code ignore;
      st->sock.close(ignore);
    });
    st->sock.async_connect(target, asio::bind_executor(st->strand, [st, one_thread, done = std::move(done)](std::error_code ec) {
      st->timer.cancel();
      if (ec)
        return done(nullptr, tovi_core::platform::is_aborted(ec) ? std::string("connect timed out") : ec.message());
      done(make_tcp_link(std::move(st->sock), one_thread), {});
    }));
  });
}

tovi_core::Result<std::shared_ptr<Listener>, std::string> listen_link(const asio::any_io_executor& ex,
                                                                      const Endpoint& ep, OnAccept on_accept,
                                                                      bool one_thread) {
  auto addr = resolve_host(ep.host);
  if (!addr) return tovi_core::make_err(addr.error());
  std::error_code ec;
  if (ep.proto == Endpoint::Proto::Udp) {
    asio::ip::udp::socket s(ex);
    asio::ip::udp::endpoint le(*addr, ep.port);
    s.open(le.protocol(), ec);
    if (!ec) s.bind(le, ec);
    if (ec) return tovi_core::make_err(fmt::format("cannot listen on {}: {}", ep.to_string(), ec.message()));
    auto l = std::make_shared<UdpListener>(std::move(s), std::move(on_accept));
    l->start();
    return std::shared_ptr<Listener>(l);
  }
  asio::ip::tcp::acceptor a(ex);
  asio::ip::tcp::endpoint le(*addr, ep.port);
  a.open(le.protocol(), ec);
  if (!ec) {
    if (auto r = tovi_core::platform::allow_listen_port_reuse(a.native_handle()); !r)
      ec = tovi_core::platform::to_error_code(r.error());
  }
  if (!ec) a.bind(le, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tovi_core::make_err(fmt::format("cannot listen on {}: {}", ep.to_string(), ec.message()));
  auto l = std::make_shared<TcpListener>(std::move(a), std::move(on_accept), one_thread);
  l->start();
  return std::shared_ptr<Listener>(l);
}

}  // namespace tovi_client::zenoh::detail
