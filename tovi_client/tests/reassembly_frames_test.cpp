// Inbound reassembly of stream data and the outbound fragment builder.
#include <gtest/gtest.h>

#include <numeric>

#include "tovi_client/message/reassembler.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_sim/log_capture.hpp"

namespace tlink = tovi_core::link;
using namespace tovi_client::message;

namespace {

// Wraps payload in one link frame of the given type. The buffer starts at the largest frame length
// and is cut to what was written, so f.size() is the true frame length. With corrupt set, the last
// byte is changed after the frame is complete, so everything before it stays well formed.
std::vector<std::uint8_t> frame(std::uint8_t type, std::span<const std::uint8_t> payload, bool corrupt = false) {
  std::vector<std::uint8_t> out(tlink::kMaxFrameLen);
  auto n = tlink::write_link_frame(make_header(type, 1, 0), payload, out).value();
  out.resize(n);
  if (corrupt) out[n - 1] ^= 0x55;
  return out;
}

// The header fields go out exactly as passed, with no check against each other or against bytes.
// That lets a test announce a total_len, offset or count that contradicts the data.
std::vector<std::uint8_t> fragment(std::uint16_t stream, std::uint64_t ts, std::uint32_t total_len, std::uint32_t offset,
                                   std::uint16_t index, std::uint16_t total, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> p(1480);
  PostcardWriter w(p);
  encode(w, FragmentedStreamDataHeader{stream, ts, total_len, offset, index, total});
  w.bytes(bytes);
  // Without this cut the unused zeros of the buffer would count as fragment data.
  p.resize(w.size());
  return frame(tlink::msg::FRAGMENTED_STREAM_DATA, p);
}

// Byte i is (i * 7 + 3) mod 256, so 3, 10, 17 and so on, repeating after 256 bytes. Neighbouring
// bytes always differ, so data shifted by a byte does not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

}  // namespace

TEST(Reassembler, SingleFrameStreamData) {
  Reassembler r;
  std::vector<std::uint8_t> p(1480);
  PostcardWriter w(p);
  encode(w, StreamDataHeader{7, 123456789});
  auto data = pattern(100);
  w.bytes(data);
  p.resize(w.size());
  auto out = r.reassemble_stream_frame(frame(tlink::msg::STREAM_DATA, p));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stream_id, 7);
  EXPECT_EQ(out->data, data);
  // A frame whose CRC does not hold is not delivered.
  EXPECT_FALSE(r.reassemble_stream_frame(frame(tlink::msg::STREAM_DATA, p, true)));
  // Neither is a truncated frame or one of another type.
  auto f = frame(tlink::msg::STREAM_DATA, p);
  EXPECT_FALSE(r.reassemble_stream_frame(std::span(f).first(f.size() - 3)));
  // The payload is the same one that was accepted above; only the frame type makes the difference.
  EXPECT_FALSE(r.reassemble_stream_frame(frame(tlink::msg::GET_RESP, p)));
}

TEST(Reassembler, FragmentsOutOfOrderDuplicatesAndOffsets) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  Reassembler r;
  auto data = pattern(2500);
  // Cuts data by index: 0 gives bytes 0 to 1023, 1 gives 1024 to 2047, and 2 gives the remaining
  // 452. The offset is passed separately so that it can disagree with the index.
  auto piece = [&](std::uint16_t i, std::uint32_t offset) {
    const std::size_t a = i * 1024u, b = std::min<std::size_t>(data.size(), a + 1024);
    return fragment(3, 99, 2500, offset, i, 3, std::span(data).subspan(a, b - a));
  };
  // A group may be opened by any of its fragments, here by the last one.
  EXPECT_FALSE(r.reassemble_stream_frame(piece(2, 2048)));
  EXPECT_FALSE(r.reassemble_stream_frame(piece(0, 0)));
  // Were this counted again, the tally would reach three of three and the group would be delivered
  // without piece 1.
  EXPECT_FALSE(r.reassemble_stream_frame(piece(0, 0)));  // duplicate: counted once
  // The stream and timestamp match the open group, but it announces 2600 bytes instead of 2500.
  // The fragment is refused and the group stays usable, as the next piece shows by completing it
  // with the right data.
  EXPECT_FALSE(r.reassemble_stream_frame(fragment(3, 99, 2600, 1024, 1, 3, data)));  // other total_len
  EXPECT_TRUE(logs.contains("Fragment group mismatch for stream_id=3, timestamp=99"));
  auto out = r.reassemble_stream_frame(piece(1, 1000));  // wrong offset: warned, used at its index
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, data);
  EXPECT_TRUE(logs.contains("Fragment offset mismatch: expected 1024, got 1000"));
  EXPECT_EQ(r.open_groups(), 0u);
}

TEST(Reassembler, FragmentLimitsAndLengths) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  Reassembler r;
  std::vector<std::uint8_t> one(10, 1);
  // 65 is one more than the limit, so the fragment is refused before a group is opened for it.
  EXPECT_FALSE(r.reassemble_stream_frame(fragment(1, 1, 10, 0, 0, 65, one)));
  EXPECT_TRUE(logs.contains("Fragment group rejected: total_fragments=65 exceeds MAX_FRAGMENTS=64 for stream_id=1, timestamp=1"));
  EXPECT_EQ(r.open_groups(), 0u);
  // Exactly 64 is still accepted; the group stays open, waiting for the other 63 fragments.
  EXPECT_FALSE(r.reassemble_stream_frame(fragment(1, 2, 640, 0, 0, 64, one)));
  EXPECT_EQ(r.open_groups(), 1u);
}

// A complete group gives its fragments in index order, cut to total_len when they run past it and
// never padded when they fall short; a group of no fragments gives an empty payload at once.
// None of them leaves a group behind.
TEST(Reassembler, CompleteGroupsAreCutToTotalLenNeverPadded) {
  const auto ten = pattern(10);
  const auto full = pattern(1024);
  // The order of the pieces in a case is their order of arrival; index alone decides where the
  // bytes end up.
  struct Piece {
    std::uint32_t offset;
    std::uint16_t index;
    std::vector<std::uint8_t> bytes;
  };
  struct Case {
    const char* name;
    std::uint32_t total_len;
    std::uint16_t total;
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> want;
  };
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 110 bytes in all. Behind a full first fragment they would reach 1134, and a total_len of 1034
  // cuts off just the 100 zeros.
  auto padded = cat(ten, std::vector<std::uint8_t>(100, 0));
  // With 1034 = 1024 + 10 the data fits exactly. A total_len of 1000 takes 24 bytes off the first
  // fragment and drops the second whole. In the last case the offset is ignored for placement:
  // index 0 puts the ten bytes at the start, and being fewer than 100 they are kept uncut.
  const Case cases[] = {
      {"no fragments, with bytes", 0, 0, {{0, 0, ten}}, {}},
      {"no fragments, without bytes", 0, 0, {{0, 0, {}}}, {}},
      {"no fragments, announcing a length", 500, 0, {{0, 0, ten}}, {}},
      {"one fragment past total_len", 4, 1, {{0, 0, ten}}, cut(ten, 4)},
      {"one fragment short of total_len", 2000, 1, {{0, 0, ten}}, ten},
      {"last fragment padded", 1034, 2, {{1024, 1, padded}, {0, 0, full}}, cat(full, ten)},
      {"last fragment ends at total_len", 1034, 2, {{0, 0, full}, {1024, 1, ten}}, cat(full, ten)},
      {"short of total_len by 100 bytes", 1134, 2, {{0, 0, full}, {1024, 1, ten}}, cat(full, ten)},
      {"cut inside the first fragment", 1000, 2, {{0, 0, full}, {1024, 1, ten}}, cut(full, 1000)},
      {"offset past total_len", 100, 1, {{0xFFFFFFFFu, 0, ten}}, ten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own reassembler, because all of them use stream 2 and timestamp 3 and
    // would otherwise share a group.
    Reassembler r;
    std::optional<StreamPayload> out;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& p = c.pieces[i];
      out = r.reassemble_stream_frame(fragment(2, 3, c.total_len, p.offset, p.index, c.total, p.bytes));
      // Only the last piece may deliver; an earlier delivery would mean the group closed too soon.
      if (i + 1 < c.pieces.size()) {
        EXPECT_FALSE(out);
      }
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stream_id, 2);
    EXPECT_EQ(out->timestamp, 3u);
    EXPECT_EQ(out->data, c.want);
    EXPECT_EQ(r.open_groups(), 0u);
  }
}

// Groups of no fragments take no place: they leave the open groups as they are.
TEST(Reassembler, EmptyGroupsLeaveGroupsInFlight) {
  Reassembler r;
  std::vector<std::uint8_t> one(10, 1);
  // Opens as many groups as may be open at once, each holding one fragment of two.
  for (std::uint64_t ts = 0; ts < kMaxOpenFragmentGroups; ++ts)
    EXPECT_FALSE(r.reassemble_stream_frame(fragment(4, ts, 20, 0, 0, 2, one)));
  for (std::uint64_t ts = 1000; ts < 1100; ++ts) {
    auto empty = r.reassemble_stream_frame(fragment(4, ts, 0, 0, 0, 0, one));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
  }
  EXPECT_EQ(r.open_groups(), kMaxOpenFragmentGroups);
  // Timestamp 0 belongs to the group opened first. Its second fragment still finds the first one's
  // ten bytes, giving 10 + 10 = 20.
  auto whole = r.reassemble_stream_frame(fragment(4, 0, 20, 1024, 1, 2, one));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, std::vector<std::uint8_t>(20, 1));
}

// A flood of bad fragments logs a few lines a second of each kind and then one count.
TEST(Reassembler, RepeatedWarningsAreCounted) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  Reassembler r;
  std::vector<std::uint8_t> one(10, 1);
  const auto oversize = fragment(2, 3, 10, 0, 0, 65, one);
  // Taken before the first warning, so the interval that the warnings open cannot start earlier
  // than t0.
  const auto t0 = Reassembler::Clock::now();
  for (int i = 0; i < 20000; ++i) EXPECT_FALSE(r.reassemble_stream_frame(oversize));
  // Opens a group with total_len 2048, which the next fragment contradicts with 4.
  EXPECT_FALSE(r.reassemble_stream_frame(fragment(2, 4, 2048, 0, 0, 2, one)));
  EXPECT_FALSE(r.reassemble_stream_frame(fragment(2, 4, 4, 0, 0, 2, one)));  // another kind: logged
  // The counts below hold only if the whole flood falls within one interval; in a slower run a new
  // interval would let more lines through.
  ASSERT_LT(Reassembler::Clock::now() - t0, kWarningInterval) << "too slow to check the interval";
  EXPECT_EQ(logs.count_containing("Fragment group rejected: total_fragments=65"), kWarningsPerInterval);
  EXPECT_EQ(logs.count_containing("Fragment group mismatch for stream_id=2, timestamp=4"), 1u);
  r.flush_warnings(t0);  // the interval has not passed: nothing yet
  EXPECT_EQ(logs.count_containing("more warnings like this suppressed"), 0u);
  // The first warning came slightly after t0, so the extra 10 ms make sure that its interval is
  // over as well.
  r.flush_warnings(t0 + kWarningInterval + std::chrono::milliseconds(10));
  EXPECT_EQ(logs.count_containing(fmt::format("{} more warnings like this suppressed: Fragment group rejected: "
                                              "total_fragments=65 exceeds MAX_FRAGMENTS=64 for stream_id=2, "
                                              "timestamp=3",
                                              20000 - kWarningsPerInterval)),
            1u);
  // The mismatch was logged its one time and had nothing suppressed, so it gets no summary line.
  EXPECT_EQ(logs.count_containing("more warnings like this suppressed"), 1u);
}

TEST(Reassembler, OpenGroupsAreBoundedAndExpire) {
  tovi_sim::LogCapture logs;
  Reassembler r;
  std::vector<std::uint8_t> one(10, 1);
  // Every timestamp makes a group of its own, and none can complete with one fragment of two.
  for (std::uint64_t ts = 0; ts < 200; ++ts) (void)r.reassemble_stream_frame(fragment(4, ts, 20, 0, 0, 2, one));
  EXPECT_EQ(r.open_groups(), kMaxOpenFragmentGroups);
  // The time is passed in, so expiry is tested without waiting: at 4 seconds every group is kept,
  // at 6 seconds all are gone.
  r.expire_fragment_groups(Reassembler::Clock::now() + std::chrono::seconds(4));
  EXPECT_EQ(r.open_groups(), kMaxOpenFragmentGroups);
  r.expire_fragment_groups(Reassembler::Clock::now() + std::chrono::seconds(6));
  EXPECT_EQ(r.open_groups(), 0u);
  // Timestamp 199 was the last to arrive, so a newcomer is still admitted when the bound is
  // reached.
  EXPECT_TRUE(logs.contains("Fragment group timeout: stream_id=4, timestamp=199, received=1/2"));
}

TEST(FragmentBuilder, Counts) {
  // Empty data still takes one frame, 1025 bytes take 1024 + 1, and 65536 / 1024 gives the 64
  // fragments that a group may have at most.
  struct Case {
    std::size_t len;
    std::size_t frames;
  } cases[] = {{0, 1}, {1024, 1}, {1025, 2}, {65536, 64}};
  for (const auto& c : cases) {
    auto data = pattern(c.len);
    auto frames = build_fragment_frames(1024, 9, 100, 5, 3, 77, data);
    ASSERT_TRUE(frames.ok()) << c.len;
    ASSERT_EQ(frames->size(), c.frames) << c.len;
    Reassembler r;
    std::optional<StreamPayload> out;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const auto& f = (*frames)[i];
      auto h = tlink::decode_link_header(f).value();
      EXPECT_EQ(h.seq, 100 + i);
      EXPECT_EQ(h.node_id, 5);
      EXPECT_TRUE(tlink::parse_link_frame(f).ok());
      // Overwritten on each pass, so the check after the loop sees what the last frame returned.
      out = r.reassemble_stream_frame(f);
    }
    ASSERT_TRUE(out) << c.len;
    EXPECT_EQ(out->data, data);
  }
  // One byte more would need a 65th fragment, so the builder refuses instead of sending a group
  // the reassembler would reject.
  auto refused = build_fragment_frames(1024, 9, 100, 5, 3, 77, pattern(65537));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(debug_name(refused.error()), "TooManyFragments");
  auto sd = build_stream_data_frame(1, 2, 3, 1, pattern(5)).value();
  std::vector<std::uint8_t> head(sd.payload().begin(), sd.payload().begin() + 10);
  // The stream header is fixed width and little endian: stream 3 as two bytes, then timestamp 1 as
  // eight.
  EXPECT_EQ(head, (std::vector<std::uint8_t>{3, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // With the ten header bytes this makes a payload of 1501, more than a single frame takes.
  EXPECT_FALSE(build_stream_data_frame(1, 2, 3, 1, pattern(1491)).ok());
}
