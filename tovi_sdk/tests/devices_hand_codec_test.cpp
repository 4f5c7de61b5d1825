// The first-generation hand's fixed texts and byte layouts: error texts and their conversions,
// position scaling, the envelope and process frame, firmware rendering, the glove link frame.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sdk/devices/tovi_hand/driver.hpp"

namespace {

using namespace tovi_sdk::devices::tovi_hand;
using K = HandDriverError::Kind;
using tovi_client::ClientError;

// Whole texts are compared, so any change of wording shows. Vendor and product ids appear as four
// hex digits, and an optional serial as Some("AB") or None.
TEST(HandErrorTexts, EveryDriverErrorRendersItsFixedText) {
  struct Case {
    HandDriverError e;
    const char* text;
  } cases[] = {
      {HandDriverError::usb_device_not_found(0x0483, 0x2000, std::string("AB")), "USB device not found (vid=0483, pid=2000, sn=Some(\"AB\"))"},
      {HandDriverError::usb_device_not_found(0x0483, 0x2000, std::nullopt), "USB device not found (vid=0483, pid=2000, sn=None)"},
      {HandDriverError(K::UsbBusy), "USB device busy (already claimed by another process)"},
      {HandDriverError(K::SessionClosed), "hand session is closed (device was disconnected)"},
      {HandDriverError(K::ControllerStillAlive), "cannot close hand session while a realtime controller is still alive"},
      {HandDriverError::usb_io("x"), "USB I/O error: x"},
      {HandDriverError::timed_out(2000), "operation timed out after 2000ms"},
      {HandDriverError::init_failed("y"), "hand init failed: y"},
      {HandDriverError::firmware_too_old("1.0.0", "1.2.0"), "firmware too old: 1.0.0 < required 1.2.0"},
      {HandDriverError::feature_unsupported("z"), "feature unsupported by current firmware or platform: z"},
      {HandDriverError::invalid_argument("w"), "invalid argument: w"},
      {HandDriverError(K::TactileConnectionLost), "tactile USB connection lost"},
      {HandDriverError(K::TactileFrameTimeout), "tactile frame timeout"},
      {HandDriverError::bad_wire_status(TactileWireStatus::UnknownCmd), "tactile bad wire status: UnknownCmd"},
      {HandDriverError::multiple_tactile_devices({"A", "B"}), "multiple tactile devices on bus, specify sn: [\"A\", \"B\"]"},
      {HandDriverError(K::InvalidBootloaderMagic), "invalid bootloader magic"},
      {HandDriverError::internal("v"), "internal driver error: v"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(HandErrorTexts, BatchAndTransportErrors) {
  // Only the first silent object is named, with index and subindex as four hex digits each;
  // without one the text says None.
  EXPECT_EQ(SdoError::no_reply(1, ObjectAddress{0x4364, 0}).to_string(), "no reply from 1 object(s), first: Some((4364, 0000))");
  EXPECT_EQ(SdoError::no_reply(0, std::nullopt).to_string(), "no reply from 0 object(s), first: None");
  EXPECT_EQ(SdoError::in_flight({0x2064, 0}).to_string(), "SDO object 0x2064.0 already has an operation in flight");
  // The index is printed in hex but the subindex in decimal, so 0x13 appears as 19.
  EXPECT_EQ(SdoError::in_flight({0x2005, 0x13}).to_string(), "SDO object 0x2005.19 already has an operation in flight");
  EXPECT_EQ(SdoError::transport_failed(HandUsbError::io("pipe")).to_string(), "transport failed: transport I/O error: pipe");
  EXPECT_EQ((HandUsbError{HandUsbError::Kind::Busy, {}}).to_string(), "device busy (claimed by another process)");
  // The number's meaning depends on the kind: the bytes at hand for Truncated, the value of the
  // length field for BadLength.
  EXPECT_EQ((TactileFrameError{TactileFrameError::Kind::Truncated, 3}).to_string(), "frame truncated (3 bytes)");
  EXPECT_EQ((TactileFrameError{TactileFrameError::Kind::BadLength, 9}).to_string(), "bad frame length field: 9");
}

// The timeout passed in matters only when replies are missing. Then it becomes the reported
// duration, and the object and count are dropped.
TEST(HandErrorTexts, BatchFailuresBecomeDriverErrorsWithTheBatchTimeout) {
  EXPECT_EQ(to_driver_error(SdoError::no_reply(3, ObjectAddress{1, 2}), std::chrono::milliseconds(2000)),
            HandDriverError::timed_out(2000));
  // A clash between operations becomes an internal error that carries the full text; the 1000 ms
  // do not appear in it.
  EXPECT_EQ(to_driver_error(SdoError::in_flight({0x2064, 0}), std::chrono::milliseconds(1000)).to_string(),
            "internal driver error: SDO object 0x2064.0 already has an operation in flight");
  // A transport failure keeps just the inner USB text, without the "transport failed" prefix.
  EXPECT_EQ(to_driver_error(SdoError::transport_failed({HandUsbError::Kind::Disconnected, {}}), std::chrono::milliseconds(1)),
            HandDriverError::usb_io("device disconnected"));
}

TEST(HandErrorTexts, CompositeErrorsConvertToClientErrorsByTheTable) {
  // Several causes share one client text: three kinds turn into "device disconnected" and two into
  // "timeout", so the cause cannot be recovered from the client error. A closed session is the one
  // row that gives a Disconnected kind instead of a protocol text.
  struct Case {
    HandCompositeError e;
    ClientError want;
  } cases[] = {
      {HandCompositeError::native(HandDriverError::usb_device_not_found(1, 2, std::nullopt)), ClientError::protocol("device disconnected")},
      {HandCompositeError::native(HandDriverError::usb_io("x")), ClientError::protocol("device disconnected")},
      {HandCompositeError::native(HandDriverError(K::TactileConnectionLost)), ClientError::protocol("device disconnected")},
      {HandCompositeError::native(HandDriverError(K::UsbBusy)), ClientError::protocol("device busy")},
      {HandCompositeError::native(HandDriverError(K::SessionClosed)), ClientError(ClientError::Kind::Disconnected)},
      {HandCompositeError::native(HandDriverError::timed_out(1000)), ClientError::protocol("timeout")},
      {HandCompositeError::native(HandDriverError(K::TactileFrameTimeout)), ClientError::protocol("timeout")},
      {HandCompositeError::native(HandDriverError::feature_unsupported("T")), ClientError::protocol("unsupported: T")},
      {HandCompositeError::of(HandCompositeError::Kind::TactileNotPaired), ClientError::protocol("tactile not present")},
      {HandCompositeError::native(HandDriverError::invalid_argument("a")), ClientError::protocol("native: invalid argument: a")},
      {HandCompositeError::of(HandCompositeError::Kind::NotConnected), ClientError::protocol("not connected")},
      {HandCompositeError::sdk("s"), ClientError::protocol("sdk: s")},
      {HandCompositeError::of(HandCompositeError::Kind::InvalidGridShape), ClientError::protocol("invalid grid shape")},
  };
  // The composite error's own text is added to the message, so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(to_client_error(c.e), c.want) << c.e.to_string();
  // Tags are plain numbers that are pinned here, so reordering the kinds in a way that shifts them
  // is noticed.
  EXPECT_EQ(HandCompositeError::native(HandDriverError::internal("q")).tag(), 15);
  EXPECT_EQ(HandCompositeError::of(HandCompositeError::Kind::TactileNotPaired).tag(), 19);
  EXPECT_EQ(HandCompositeError::of(HandCompositeError::Kind::TactileNotPaired).to_string(),
            "tactile glove not paired on this ToviHand");
}

TEST(HandPositions, RadiansBecomeRoundedSaturatedCountsMirroredOnTheFirstJointOfEachFinger) {
  // Pi radians are 1073741824 counts, or 2^30. Joint 0 keeps its sign, while joints 4, 8 and 12
  // are reversed: minus pi on joint 4 gives a positive count. 100 radians exceed 32 bits and stop
  // at the limit. Negating the lowest value would overflow, so joint 12 ends at 2147483647. NaN
  // becomes 0.
  struct Case {
    double radians;
    std::size_t joint;
    std::int32_t counts;
  } cases[] = {
      {std::numbers::pi, 0, 1073741824},
      {-std::numbers::pi, 4, 1073741824},
      {std::numbers::pi, 8, -1073741824},
      {0.5 / kCountsPerRadian, 1, 1},    // a half count rounds away from zero
      {-0.5 / kCountsPerRadian, 1, -1},
      {100.0, 2, 2147483647},
      {-100.0, 3, -2147483648},
      {-100.0, 12, 2147483647},          // the saturated minimum, mirrored
      {std::nan(""), 16, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(position_to_counts(c.radians, c.joint), c.counts) << c.radians << " j" << c.joint;
  // The same count on a mirrored joint and on its unmirrored neighbour gives opposite angles, so
  // reading back applies the mirror too.
  EXPECT_DOUBLE_EQ(counts_to_position(1073741824, 4), -counts_to_position(1073741824, 5));
  EXPECT_EQ(joint_object(0x0064, 0, 0), (ObjectAddress{0x2064, 0}));
  // Joint 19 lies 0x2300 above joint 0. That is not a multiple of 19, so the addresses do not rise
  // by one fixed step per joint.
  EXPECT_EQ(joint_object(0x0064, 0, 19), (ObjectAddress{0x4364, 0}));
}

TEST(HandFrames, ProcessFrameIsNinetySixBytesInTheEnvelope) {
  std::array<double, kJointCount> t{};
  // Opposite angles on joints 0 and 4 must give the same count in the frame, because joint 4 is
  // mirrored.
  t[0] = std::numbers::pi;
  t[4] = -std::numbers::pi;
  const auto payload = process_payload(t);
  auto f = encode_hand_frame(kProcessFrameType, payload).value();
  ASSERT_EQ(f.size(), 96u);
  // The first eight bytes are the envelope and the last two already belong to the payload, so the
  // positions start at frame offset 10.
  const std::uint8_t head[] = {0xAA, 0x55, 0x00, 0xA0, 20, 0xA0, 0x11, 0x00, 0x01, 0x02};
  for (std::size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(f[i], head[i]) << i;
  // The top byte is widened to unsigned before the shift, since shifting a promoted int by 24
  // could run into its sign bit.
  auto le32 = [&](std::size_t at) { return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | std::uint32_t(f[at + 3]) << 24; };
  EXPECT_EQ(le32(10), 1073741824u);
  // Joint 4 is four values of four bytes after joint 0.
  EXPECT_EQ(le32(10 + 16), 1073741824u);
  // Payload offset 82 holds the last four of the 86 payload bytes.
  EXPECT_EQ(le32(8 + 82), 0u);
  // 8 + 86 = 94, so these are the two bytes after the payload.
  for (std::size_t i = 8 + 86; i < 96; ++i) EXPECT_EQ(f[i], 0) << i;
}

TEST(HandFrames, EnvelopeSizesAndRefusals) {
  struct Case {
    std::size_t len;
    std::size_t frame;
  } cases[] = {{0, 16}, {6, 16}, {7, 32}, {86, 96}, {502, 512}};
  // The envelope adds ten bytes and the frame is padded to a multiple of 16: 6 + 10 fits 16
  // exactly, 7 + 10 = 17 needs 32, and 502 + 10 reaches 512.
  for (auto c : cases) {
    std::vector<std::uint8_t> p(c.len, 0x5A);
    auto f = encode_hand_frame(0x40, p);
    ASSERT_TRUE(f) << c.len;
    EXPECT_EQ(f->size(), c.frame) << c.len;
    auto d = decode_hand_frame(*f).value();
    EXPECT_EQ(d.frame_type, 0x40);
    EXPECT_EQ(d.frame_len, c.frame);
    // Compares just the bytes that were sent; whatever follows them in the decoded payload is not
    // checked.
    EXPECT_TRUE(std::equal(p.begin(), p.end(), d.payload.begin()));
  }
  // One byte over the limit: 503 + 10 would pass 512. The error reports the payload's length.
  std::vector<std::uint8_t> big(503);
  EXPECT_EQ(encode_hand_frame(0x11, big).error(), (HandFrameError{HandFrameError::Kind::TooLong, 503, 0}));

  auto good = encode_hand_frame(0x11, std::vector<std::uint8_t>(20, 1)).value();
  EXPECT_EQ(decode_hand_frame(std::span(good).first(3)).error().kind, HandFrameError::Kind::Truncated);
  // 20 + 10 bytes are padded to 32, so 31 is one byte short of the stated length even though the
  // payload itself is complete.
  EXPECT_EQ(decode_hand_frame(std::span(good).first(31)).error(), (HandFrameError{HandFrameError::Kind::Truncated, 31, 0}));
  auto bad = good;
  // 0x56 is the second byte of the glove link's frames, so this also shows that the hand decoder
  // refuses that link's start bytes.
  bad[1] = 0x56;
  EXPECT_EQ(decode_hand_frame(bad).error(), (HandFrameError{HandFrameError::Kind::BadMagic, 0, 0x56}));
}

TEST(HandFirmware, VersionsRenderWithTheirSuffix) {
  // Packs the version as it arrives, major in the lowest byte and the suffix in the highest.
  // Letters count from 'A' as rc0, so 'b' gives rc1 in either case and 'Z' gives rc25; '~' adds
  // nothing, and 5 appears as a number.
  auto v = [](unsigned a, unsigned b, unsigned c, unsigned s) { return a | b << 8 | c << 16 | s << 24; };
  EXPECT_EQ(render_firmware_version(v(6, 4, 0, 'b')), "6.4.0-rc1");
  EXPECT_EQ(render_firmware_version(v(1, 2, 0, '~')), "1.2.0");
  EXPECT_EQ(render_firmware_version(v(1, 0, 0, 5)), "1.0.0-5");
  EXPECT_EQ(render_firmware_version(v(2, 10, 255, 'A')), "2.10.255-rc0");
  EXPECT_EQ(render_firmware_version(v(0, 0, 1, 'Z')), "0.0.1-rc25");
}

// CRCs from Python: binascii.crc_hqx(frame_without_crc, 0xFFFF).
TEST(GloveFrames, CommandFramesCarryTheCrcPythonComputes) {
  struct Case {
    std::uint16_t code, seq;
    std::vector<std::uint8_t> payload;
    std::uint16_t crc;
  } cases[] = {
      {0x0101, 0, {}, 0xaa9f},
      {0x0301, 0x1234, {}, 0x3fdd},
      {0x0201, 7, {1}, 0x3dac},
      {0x0103, 0xFFFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 0xc9d5},
  };
  for (const auto& c : cases) {
    auto f = encode_glove_frame(c.code, c.seq, c.payload).value();
    // Ten bytes surround the payload, and the length field checked below counts the whole frame,
    // these ten included.
    ASSERT_EQ(f.size(), c.payload.size() + 10);
    EXPECT_EQ(f[0], 0xAA);
    EXPECT_EQ(f[1], 0x56);
    EXPECT_EQ(f[2] | f[3] << 8, static_cast<int>(f.size()));
    // The checksum takes the last two bytes, low byte first like the length.
    EXPECT_EQ(f[f.size() - 2] | f[f.size() - 1] << 8, c.crc) << std::hex << c.code;
    auto d = decode_glove_frame(f).value();
    EXPECT_TRUE(d.crc_valid);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.seq, c.seq);
    EXPECT_EQ(d.payload, c.payload);
  }
  EXPECT_EQ(encode_glove_frame(1, 1, std::vector<std::uint8_t>(501)).error(),
            (TactileFrameError{TactileFrameError::Kind::BadLength, 501}));
  // 500 bytes are the longest payload accepted, which makes a frame of 510.
  EXPECT_TRUE(encode_glove_frame(1, 1, std::vector<std::uint8_t>(500)));
}

TEST(GloveFrames, ReaderSkipsNoiseReportsBadLengthsAndFlagsBadCrc) {
  auto a = encode_glove_frame(0x0103, 1, std::vector<std::uint8_t>{0, 1}).value();
  auto b = encode_glove_frame(0x0101, 2, std::vector<std::uint8_t>{0}).value();
  // Spoils only the checksum. The frame can still be split off, so the reader returns it with a
  // flag and not as an error.
  b.back() ^= 0xFF;
  // The noise ends in a lone 0xAA directly before the real frame's 0xAA. The reader has to try
  // again from the second one and not skip both.
  std::vector<std::uint8_t> stream{0x00, 0x13, 0xAA};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), {0xAA, 0x56, 0x03, 0x00});  // a length under 10
  stream.insert(stream.end(), b.begin(), b.end());
  GloveFrameReader r;
  // Fed in two pieces: the first ends inside a frame.
  r.feed(std::span(stream).first(7));
  EXPECT_FALSE(r.next());
  r.feed(std::span(stream).subspan(7));
  // The result has two levels: the outer one is empty when more bytes are needed, the inner one
  // holds either a frame or an error.
  auto f1 = r.next();
  ASSERT_TRUE(f1 && *f1);
  EXPECT_EQ((*f1)->seq, 1);
  EXPECT_TRUE((*f1)->crc_valid);
  auto e = r.next();
  // A bad length is reported once and then skipped, so the next call finds the following frame.
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(e->error(), (TactileFrameError{TactileFrameError::Kind::BadLength, 3}));
  auto f2 = r.next();
  ASSERT_TRUE(f2 && *f2);
  EXPECT_EQ((*f2)->seq, 2);
  EXPECT_FALSE((*f2)->crc_valid);
  EXPECT_FALSE(r.next());

  // A reply's first payload byte is its status and is split off: {0, 1} becomes status 0 with
  // payload {1}.
  auto reply = decode_glove_reply(*decode_glove_frame(a)).value();
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.payload, std::vector<std::uint8_t>{1});
  // A bad checksum does not stop the reply from being decoded; the caller has to look at the flag.
  EXPECT_EQ(decode_glove_reply(*decode_glove_frame(b)).value().crc_valid, false);
  auto empty = encode_glove_frame(1, 1, {}).value();
  // With no payload there is no status byte to read, so this is an error and not a default status.
  EXPECT_EQ(decode_glove_reply(*decode_glove_frame(empty)).error().kind, TactileFrameError::Kind::Truncated);
  auto unknown = encode_glove_frame(1, 1, std::vector<std::uint8_t>{0x2A}).value();
  // An unlisted status still decodes and is marked, so a reply with a new code is not lost.
  EXPECT_TRUE(decode_glove_reply(*decode_glove_frame(unknown)).value().status_unknown);
}

TEST(GloveFrames, PressurePayloadRoundTripsAndRefusesOtherSizes) {
  RawPressureFrame f;
  f.sequence = 77;
  f.timestamp_ms = 123456;
  f.handedness = 1;
  // The last cell of the grid and one near its start, so swapped rows and columns or a shifted
  // start would show. Both values are exact in a float and can be compared with equality.
  f.pressure[23][31] = 9.5f;
  f.pressure[0][1] = -1.25f;
  auto p = encode_pressure_payload(f);
  // 24 * 32 = 768 pressures of four bytes and nine other bytes make 3081.
  EXPECT_EQ(p.size(), 9u + 768 * 4);
  auto back = decode_pressure_payload(p).value();
  EXPECT_EQ(back.sequence, 77u);
  EXPECT_EQ(back.timestamp_ms, 123456u);
  EXPECT_EQ(back.pressure[23][31], 9.5f);
  EXPECT_EQ(back.pressure[0][1], -1.25f);
  EXPECT_FALSE(decode_pressure_payload(std::span(p).first(100)));
  // One extra byte is refused as well: the size has to match exactly, not just be large enough.
  p.push_back(0);
  EXPECT_FALSE(decode_pressure_payload(p));
}

TEST(HandDrivers, BuiltInDriversFindNothingAndOpenNothing) {
  // Finding no device is a success with an empty list, whereas opening one is an error; callers
  // have to treat the two differently.
  EXPECT_TRUE(list_hand_devices().value().empty());
  auto h = open_hand_driver("X");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, K::FeatureUnsupported);
  EXPECT_EQ(h.error().to_string(),
            "feature unsupported by current firmware or platform: ToviHand USB driver is not included in this build");
  EXPECT_TRUE(list_tactile_gloves().value().empty());
  auto g = open_tactile_driver(TactileGloveInfo{"G", 1, ""});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(),
            "feature unsupported by current firmware or platform: tactile glove CDC driver is not included in this build");
}

TEST(HandCapability, TwelveResourcesInTableOrder) {
  const auto r = tovi_hand_resources();
  // Has to stop the test here, because the loop below indexes twelve entries.
  ASSERT_EQ(r.size(), 12u);
  const char* paths[] = {"input_voltage", "temperature", "handedness", "firmware_version", "product_sn", "joint/states",
                         "joint_command", "tactile/status", "tactile/pressure_frame", "tactile/device_info",
                         "tactile/handedness", "tactile/diagnostics"};
  const std::uint16_t schemas[] = {9, 9, 1, 3, 12, 0x0211, 0x0212, 0x0215, 0x0220, 0x0222, 1, 0x0221};
  const std::uint8_t access[] = {1, 1, 1, 1, 1, 5, 10, 5, 5, 1, 1, 1};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(r[i].path, paths[i]);
    // Ids follow the position in the table, starting at 1, so inserting a row in the middle would
    // renumber the ones after it.
    EXPECT_EQ(r[i].resource_id, i + 1);
    EXPECT_EQ(r[i].schema_id, schemas[i]);
    EXPECT_EQ(r[i].access, access[i]);
    EXPECT_EQ(r[i].default_priority, 2);
  }
  const auto cap = tovi_hand_capability();
  ASSERT_EQ(cap.resource_list.size(), 12u);
  // Spot check that the capability lists the resources in the same order, here index 5 with id 6.
  EXPECT_EQ(cap.resource_list[5].path, "joint/states");
  EXPECT_EQ(cap.resource_list[5].node_id, 0);
}

}  // namespace
