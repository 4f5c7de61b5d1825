// The IK-calibration payload, checked with an independent decoder (Python's gzip and base64).
#include "telemetry_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/telemetry/ik_calibration.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"

namespace tovi_sdk::telemetry {
namespace {

using namespace telemetry_test;

std::map<std::string, std::vector<FingertipPoses>> six(std::size_t frames = 0) {
  std::map<std::string, std::vector<FingertipPoses>> m;
  for (const auto& n : required_ik_actions()) {
    std::vector<FingertipPoses> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i].poses.resize(5);
    m[n] = v;
  }
  return m;
}

std::string sha(std::string_view s) {
  return tovi_tactile_calibrator::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(IkCalibration, EmptyActionsDecodeToOneZeroByte) {
  SKIP_WITHOUT_HOST_TOOLS();
  auto r = encode_ik_calibration("right_hand", "<robot/>", six());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->profile_ref, sha("right_hand"));
  std::string pre(32, '\0');
  for (int i = 0; i < 32; ++i) pre[i] = static_cast<char>(std::stoi(r->profile_ref.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(r->calibration_ref, sha(pre + "<robot/>"));
  ASSERT_EQ(r->action_data.size(), 6u);
  tovi_testing::TempDir d;
  put(d.path() / "check.py",
      "import base64,gzip,sys\n"
      "for t in sys.argv[1:]:\n"
      "  raw=base64.b64decode(t, validate=True)\n"
      "  assert raw[:2]==b'\\x1f\\x8b' and raw[8] in (0,4), raw[:10]\n"
      "  sys.stdout.write(gzip.decompress(raw).hex()+' ')\n");
  std::string args;
  for (const auto& [name, text] : r->action_data) args += " '" + text + "'";
  ASSERT_EQ(sh("python3 " + q(d.path() / "check.py") + args + " > " + q(d.path() / "out")), 0);
  EXPECT_EQ(tovi_testing::read_all(d.path() / "out"), "00 00 00 00 00 00 ");
}

TEST(IkCalibration, FramesRoundTripThroughIndependentGzip) {
  SKIP_WITHOUT_HOST_TOOLS();
  auto actions = six(200);
  actions["flat_open"][3].header.seq = 42;
  auto r = encode_ik_calibration("p", "c", actions);
  ASSERT_TRUE(r) << r.error().to_string();
  tovi_testing::TempDir d;
  put(d.path() / "len.py",
      "import base64,gzip,sys\nsys.stdout.write(str(len(gzip.decompress(base64.b64decode(sys.argv[1])))))\n");
  ASSERT_EQ(sh("python3 " + q(d.path() / "len.py") + " '" + r->action_data.at("flat_open") + "' > " +
               q(d.path() / "out")),
            0);
  std::vector<std::uint8_t> pc{200, 1};  // varint 200
  for (const auto& f : actions.at("flat_open")) tovi_core::codec::postcard::encode(tovi_type_desc(&f), &f, pc);
  EXPECT_EQ(tovi_testing::read_all(d.path() / "out"), std::to_string(pc.size()));
}

TEST(IkCalibration, ActionSetMustBeTheSix) {
  auto seventh = six();
  seventh["wave"] = {};
  auto missing = six();
  missing.erase("pinch_ring");
  const std::string req = "[\"flat_open\", \"four_finger_bend_90\", \"pinch_index\", \"pinch_middle\", \"pinch_pinky\", "
                          "\"pinch_ring\"]";
  auto a = encode_ik_calibration("p", "c", seventh);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(),
            "unexpected calibration action set: expected " + req +
                ", got [\"flat_open\", \"four_finger_bend_90\", \"pinch_index\", \"pinch_middle\", \"pinch_pinky\", "
                "\"pinch_ring\", \"wave\"]");
  auto b = encode_ik_calibration("p", "c", missing);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(),
            "unexpected calibration action set: expected " + req +
                ", got [\"flat_open\", \"four_finger_bend_90\", \"pinch_index\", \"pinch_middle\", \"pinch_pinky\"]");
  EXPECT_FALSE(encode_ik_calibration("p", "c", {}));
}

TEST(IkCalibration, SizeLimitIsInclusive) {
  records::telemetry::IkCalibration base{std::string(64, 'a'), std::string(64, 'b'), {{"x", ""}}};
  const std::size_t empty = tovi_core::codec::to_json(base).size();
  for (const auto& [extra, ok] : {std::pair<std::size_t, bool>{IK_CALIBRATION_JSON_LIMIT - empty, true},
                                  {IK_CALIBRATION_JSON_LIMIT - empty + 1, false}}) {
    auto rec = base;
    rec.action_data["x"] = std::string(extra, 'A');
    EXPECT_EQ(tovi_core::codec::to_json(rec).size(), IK_CALIBRATION_JSON_LIMIT + (ok ? 0 : 1));
    EXPECT_EQ(ik_calibration_within_limit(rec), ok);
  }
  IkCalibrationError e{IkCalibrationError::Kind::TooLarge, {}};
  EXPECT_EQ(e.to_string(), "algorithm data event exceeds the 900 KiB soft limit");
}

TEST(IkCalibration, Base64IsPaddedStandard) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}, {std::string("\0\0\0\xff", 4), "AAAA/w=="}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base64_padded({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}), want);
  }
}

}  // namespace
}  // namespace tovi_sdk::telemetry
