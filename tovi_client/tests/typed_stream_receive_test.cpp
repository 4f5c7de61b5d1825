// Typed client streams: decoding by encoding byte, the three receives, lag and closure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sim/log_capture.hpp"

namespace rt = tovi_core::rt;
using namespace tovi_client;
using namespace tovi_client::stream;
using namespace std::chrono_literals;
using tovi_core::schemas::generated::device_log::DeviceLog;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
RawSample sample(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// A stream fed by the test: its own channel and cancel queue.
template <class T>
struct Fed {
  // Both channel calls return their two ends as a pair, which is why the members are optionals
  // filled by emplace. Keeping ctl_rx here leaves the cancel queue with a receiver while the
  // stream lives: members are destroyed in reverse order, so the stream goes first.
  explicit Fed(std::uint8_t encoding, std::size_t capacity = 8) {
    auto [tx_, rx_] = rt::broadcast::channel<RawSample>(capacity);
    auto [ctl, ctl_rx_] = rt::mpsc::channel<std::uint16_t>(4);
    tx.emplace(std::move(tx_));
    ctl_rx.emplace(std::move(ctl_rx_));
    stream.emplace(StreamHandle(7, std::move(rx_), std::move(ctl)), encoding);
  }
  // A failed ASSERT here leaves only send(), not the calling test.
  void send(Bytes b) { ASSERT_TRUE(tx->send(sample(std::move(b))).ok()); }
  std::optional<rt::broadcast::Sender<RawSample>> tx;
  std::optional<rt::mpsc::Receiver<std::uint16_t>> ctl_rx;
  std::optional<TypedStream<T>> stream;
};

}  // namespace

// Walks the encoding byte through its three branches. In the first postcard case the varint 0xac
// 0x02 is 0x2c + (2 << 7) = 44 + 256 = 300, and the two 0xff bytes after it are left unread.
TEST(TypedStreamDecode, EncodingBytesSelectTheDecoder) {
  using backend::stream_decode_typed;
  tovi_sim::LogCapture logs;
  const auto de = ClientError(ClientError::Kind::DeserializeError);
  // Postcard: trailing bytes are ignored; a short payload fails without a log line.
  EXPECT_EQ(stream_decode_typed<std::uint16_t>(Bytes{0xac, 0x02, 0xff, 0xff}, 0).value(), 300);
  // A varint needs at least one byte, and a string or vector needs its length prefix, so an empty
  // payload fails for all three types.
  EXPECT_EQ(stream_decode_typed<std::uint16_t>(Bytes{}, 0).error(), de);
  EXPECT_EQ(stream_decode_typed<std::string>(Bytes{}, 0).error(), de);
  EXPECT_EQ(stream_decode_typed<std::vector<float>>(Bytes{}, 0).error(), de);
  EXPECT_TRUE(logs.lines().empty());
  // JSON: the whole payload is one value; whitespace may follow, nothing else.
  EXPECT_EQ(stream_decode_typed<std::uint16_t>(text("300 \t\r\n"), 1).value(), 300);
  EXPECT_EQ(stream_decode_typed<std::vector<double>>(text(" [1.5, 2] \n"), 1).value(), (std::vector<double>{1.5, 2}));
  // In order: a stray comma, a second value, no value at all, and an array where a number is
  // wanted.
  for (const std::string bad : {"300,", "300 301", "", "[1,2]x"}) {
    // The capture accumulates over the whole test, so each bad input is judged by the growth of
    // the line count.
    const auto before = logs.lines().size();
    EXPECT_EQ(stream_decode_typed<std::uint16_t>(text(bad), 1).error(), de) << bad;
    auto lines = logs.lines();
    // Must be an ASSERT, because lines.back() on an empty vector would be undefined.
    ASSERT_EQ(lines.size(), before + 1) << bad;
    // rfind with position 0 is a starts-with test; the parser's own message after the prefix is
    // left free.
    EXPECT_EQ(lines.back().rfind("DEBUG tovi_client::stream: JSON deserialize error: ", 0), 0u) << lines.back();
  }
  // Any byte other than 0 and 1 is little-endian bytes: only the byte vector has that form.
  for (std::uint8_t enc : {2, 3, 200, 255}) {
    EXPECT_EQ(stream_decode_typed<Bytes>(Bytes{1, 2, 3}, enc).value(), (Bytes{1, 2, 3})) << int(enc);
    EXPECT_EQ(stream_decode_typed<DeviceLog>(Bytes{1, 2, 3}, enc).error(), de) << int(enc);
  }
  // Unlike postcard, which needs a length prefix, raw bytes may be empty and still be a valid
  // value.
  EXPECT_EQ(stream_decode_typed<Bytes>(Bytes{}, 2).value(), Bytes{});
  // One refusal for each of the four encoding bytes in the loop; the byte vector successes add no
  // such line.
  EXPECT_EQ(logs.count_containing("LE bytes deserialize error: tovi_core::schemas::generated::device_log::DeviceLog "
                                  "does not support le_bytes deserialization"),
            4u);
  // Absent before the u16 call and present after it, so the line is shown to come from that call.
  EXPECT_TRUE(logs.contains("DEBUG tovi_client::stream: LE bytes deserialize error: u16 does not support le_bytes "
                            "deserialization") == false);
  // Read as little-endian these bytes would be 0x012c = 300; the type is refused, not the length
  // or content.
  EXPECT_EQ(stream_decode_typed<std::uint16_t>(Bytes{0x2c, 0x01}, 2).error(), de);
  EXPECT_TRUE(logs.contains("DEBUG tovi_client::stream: LE bytes deserialize error: u16 does not support le_bytes "
                            "deserialization"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.rfind("DEBUG ", 0), 0u) << l;
}

TEST(TypedStreamDecode, FailuresWriteNothingBelowDebug) {
  // With the capture at Info, the debug lines that the JSON and the little-endian failures write
  // must not show up.
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  EXPECT_FALSE(backend::stream_decode_typed<std::uint16_t>(text("1,"), 1).ok());
  EXPECT_FALSE(backend::stream_decode_typed<std::string>(text("x"), 2).ok());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(TypedStreamReceive, NoDataThenSamplesThenDisconnectedAfterTheBufferDrains) {
  tovi_sim::LogCapture logs;
  Fed<std::uint16_t> f(0);
  EXPECT_EQ(f.stream->try_recv().error(), ClientError(ClientError::Kind::NoData));
  f.send(Bytes{5});
  f.send(Bytes{0xff});  // a varint that never ends: consumed, not delivered again
  f.send(Bytes{6});
  // Destroying the only sender closes the channel, but samples already buffered must still come
  // out before Disconnected does.
  f.tx.reset();  // closed with three samples waiting
  // The free function and the member read through the same receiver, so they can be mixed without
  // repeating or skipping a sample.
  EXPECT_EQ(typed_stream_try_recv(*f.stream).value(), 5);
  EXPECT_EQ(f.stream->try_recv().error(), ClientError(ClientError::Kind::DeserializeError));
  EXPECT_EQ(f.stream->try_recv().value(), 6);
  // Disconnected is a lasting state, not an event reported once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.stream->try_recv().error(), ClientError(ClientError::Kind::Disconnected));
  EXPECT_TRUE(logs.lines().empty());  // postcard failures and closure log nothing
}

TEST(TypedStreamReceive, OverrunByNReportsLaggedOnceThenTheOldestRetained) {
  tovi_sim::LogCapture logs;
  constexpr std::size_t kCap = 8, kOver = 5;
  Fed<std::uint16_t> f(0, kCap);
  // Each payload is its own index, a one-byte varint. Of the 13 samples 0 to 12, the ring of 8
  // keeps 5 to 12, so 5 are lost and the oldest one left has the value 5.
  for (std::uint8_t i = 0; i < kCap + kOver; ++i) f.send(Bytes{i});
  // Reporting the lag also moves the receiver to the oldest retained sample, so the next call
  // delivers instead of reporting it again.
  EXPECT_EQ(f.stream->try_recv().error(), ClientError::lagged(kOver));
  EXPECT_EQ(ClientError::lagged(kOver).to_string(), "Subscription lagged by 5 messages");
  EXPECT_EQ(logs.count_containing("WARN tovi_client::stream: Stream receiver lagged by 5 messages"), 1u);
  EXPECT_EQ(f.stream->try_recv().value(), kOver);  // the (n+1)-th unread
  // The waiting receive reports a lag the same way.
  Fed<std::uint16_t> g(0, kCap);
  // Ten samples into a ring of 8 overwrite 0 and 1, so the lag is 2 and the next value is 2.
  for (std::uint8_t i = 0; i < kCap + 2; ++i) g.send(Bytes{i});
  rt::Runtime r = rt::Runtime::multi_thread("typed-recv", 1);
  EXPECT_EQ(r.block_on(g.stream->recv()).error(), ClientError::lagged(2));
  EXPECT_EQ(r.block_on(typed_stream_recv(*g.stream)).value(), 2);
  EXPECT_EQ(logs.count_containing("WARN tovi_client::stream: Stream receiver lagged by 2 messages"), 1u);
}

TEST(TypedStreamReceive, AnAbandonedWaitLosesNothing) {
  Fed<std::uint16_t> f(1);
  rt::Runtime r = rt::Runtime::multi_thread("typed-abandon", 1);
  // The stream comes in as a parameter, so the reference is kept in the coroutine frame and not in
  // the lambda object.
  auto first = r.block_on([](TypedStream<std::uint16_t>& s) -> rt::Task<bool> {
    // Nothing has been sent yet, so only the sleep, alternative 0, can finish; select then drops
    // the pending receive.
    auto v = co_await rt::select(rt::sleep(30ms), s.recv());
    co_return v.index() == 0;
  }(*f.stream));
  EXPECT_TRUE(first);  // the sleep won; the receive was dropped while waiting
  f.send(text("42"));
  // The same stream must still deliver the sample that arrived after its earlier wait was dropped.
  EXPECT_EQ(r.block_on(f.stream->recv()).value(), 42);
}

TEST(TypedStreamReceive, RawStreamRecvWaitsAndReportsClosure) {
  auto [tx, rx] = rt::broadcast::channel<RawSample>(4);
  auto [ctl, ctl_rx] = rt::mpsc::channel<std::uint16_t>(4);
  TypedStreamCore core(StreamHandle(3, std::move(rx), std::move(ctl)), 0);
  rt::Runtime r = rt::Runtime::multi_thread("raw-recv", 1);
  std::thread feeder([&tx = tx] {
    // The delay lets recv_sample() start waiting first. If the sample came early the result would
    // be the same, because the receiver has existed since the channel was made.
    std::this_thread::sleep_for(20ms);
    (void)tx.send(sample(Bytes{9}));
  });
  auto got = r.block_on(core.recv_sample());
  // Join before the ASSERT, which may return: destroying a joinable std::thread ends the process.
  // It also ends the feeder's use of tx before tx is moved away.
  feeder.join();
  ASSERT_TRUE(got.ok());
  // The first star opens the result, the second the shared pointer to the bytes.
  EXPECT_EQ(**got, Bytes{9});
  { auto gone = std::move(tx); }
  // Moving the sender into a nested scope destroyed it at the closing brace, which closes the
  // channel.
  EXPECT_EQ(r.block_on(core.recv_sample()).error(), ClientError(ClientError::Kind::Disconnected));
}

TEST(TypedStreamObserve, SchemaRule) {
  using tovi_core::encoding::PayloadEncoding;
  // One row per question: may a stream of this type open on a resource with this schema id and
  // format? Id 0 takes any type, equal ids match, and 0x0011 is also taken where the format is
  // LeBytes.
  struct Case {
    std::uint16_t resource;
    PayloadEncoding format;
    std::uint16_t type;
    bool accepted;
  };
  const Case cases[] = {
      {0x0000, PayloadEncoding::Postcard, 0x0105, true},   // no declared type takes any
      {0x0000, PayloadEncoding::Json, 0x000c, true},
      {0x0105, PayloadEncoding::Postcard, 0x0105, true},
      {0x0014, PayloadEncoding::Postcard, 0x0015, false},
      {0x0105, PayloadEncoding::LeBytes, 0x0011, true},    // the byte vector on any le_bytes resource
      {0x0105, PayloadEncoding::Postcard, 0x0011, false},
      {0x0105, PayloadEncoding::Json, 0x0011, false},
      {0x0105, PayloadEncoding::LeBytes, 0x0002, false},   // no other type
      {0x0110, PayloadEncoding::Postcard, 0x0118, false},  // MitParam is not MitParams
  };
  for (const auto& c : cases) {
    capability::ResourceRecord r;
    r.path = "p";
    r.schema_id = c.resource;
    r.format = c.format;
    EXPECT_EQ(accepts_schema(r, c.type), c.accepted) << c.resource << " " << c.type;
  }
  // The first argument is printed as expected and the second as got, both padded to four hex
  // digits.
  EXPECT_EQ(ClientError::schema_mismatch(0x0015, 0x0014, "p").to_string(),
            "Schema mismatch for 'p': expected 0x0015, got 0x0014");
}
