// The bundle manifest (camelCase keys, reader rules), the digest check of unpacked files and
// the calibration run manifest.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/records/bundle_manifest.hpp"
#include "tovi_sdk/records/calibration_manifest.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/caps.hpp"

namespace {

using namespace tovi_sdk::records;
using tovi_core::codec::from_json;
using tovi_core::codec::to_json;

bundle::BundleManifest sample_manifest() {
  using namespace bundle;
  BundleManifest m;
  m.kind = "tovi_user_data";
  m.manifest_version = 3;
  m.created_at = "2026-01-01T00:00:00Z";
  m.owner = {"u1", "Ann", false};
  DeviceManifest d;
  d.device_sn = "SN1";
  IkMeta ik;
  ik.custom_override_ignored = true;
  ik.profiles["b"] = ComponentFileMeta{BundleEntryState::Missing, BundleEntryReason::FileMissing, std::nullopt, std::nullopt};
  ik.profiles["a"] = ComponentFileMeta{BundleEntryState::Present, std::nullopt, "a.json", std::string(64, 'f')};
  d.ik = ik;
  d.tactile.shape = {24, 31};
  d.tactile.pixels = 744;
  d.tactile.runs.push_back(RunMeta{BundleEntryState::Skipped, BundleEntryReason::NoCompleteRun, "r1", std::nullopt});
  d.bags.push_back(BagMeta{"devices/SN1/bags/a.bag", std::string(64, '0'), 4294967295u});
  m.devices.push_back(d);
  return m;
}

TEST(RecordsBundle, WrittenKeysAndOrder) {
  using namespace bundle;
  EXPECT_EQ(to_json(ComponentFileMeta{BundleEntryState::Present, std::nullopt, "f", "d"}),
            R"({"state":"present","filename":"f","sha256":"d"})");
  EXPECT_EQ(to_json(TactileParamsMeta{}), "{}");
  EXPECT_EQ(tovi_core::codec::to_json_pretty(TactileParamsMeta{}), "{}");
  const std::string text = write_bundle_manifest(sample_manifest());
  EXPECT_EQ(text.find("\"user\""), std::string::npos);
  EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {"));
  EXPECT_EQ(text.rfind("{\n  \"kind\": \"tovi_user_data\",\n  \"manifestVersion\": 3,\n  \"createdAt\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\"shape\": [\n          24,\n          31\n        ],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"reason\": \"no_complete_run\""), std::string::npos);
  auto back = read_bundle_manifest(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sample_manifest());
  EXPECT_FALSE(back->user);
}

TEST(RecordsBundle, EnumTextAndPostcardIndex) {
  using namespace bundle;
  const BundleEntryState missing = BundleEntryState::Missing;
  EXPECT_EQ(to_json(missing), "\"missing\"");
  EXPECT_EQ(tovi_core::codec::to_postcard(missing), std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(*from_json<BundleEntryReason>("\"default_user_ik_disabled\""), BundleEntryReason::DefaultUserIkDisabled);
  EXPECT_EQ(*from_json<BundleEntryState>(R"({"skipped":null})"), BundleEntryState::Skipped);
}

TEST(RecordsBundle, ReaderRules) {
  using namespace bundle;
  auto dev = from_json<DeviceManifest>(
      R"({"deviceSn":"S","ik":null,"x":{"y":[1,{}]},"tactile":{"shape":[24,31],"pixels":744,"model":{"state":"present"},)"
      R"("params":{"sensitivity":null},"runs":[]},"bags":[]})");
  ASSERT_TRUE(dev) << dev.error().to_string();
  EXPECT_FALSE(dev->ik);
  EXPECT_FALSE(dev->tactile.params.sensitivity);
  EXPECT_EQ(from_json<TactileParamsMeta>(R"({"sensitivity":0.5})")->sensitivity, 0.5);
  EXPECT_FALSE(from_json<TactileParamsMeta>("{}")->sensitivity);
  EXPECT_EQ(from_json<BagMeta>(R"({"path":"p","sha256":"s","frames":4294967295})")->frames, 4294967295u);
  struct Case {
    const char* in;
    const char* err;
  };
  const Case bad[] = {
      {R"({"kind":"k","manifestVersion":3,"createdAt":"c","owner":{"sdkUserId":"","displayName":"","isDefault":true}})",
       "missing field `devices`"},
      {R"({"customOverrideIgnored":true})", "missing field `profiles`"},
      {R"({"profiles":{}})", "missing field `customOverrideIgnored`"},
      {R"({"state":"Present"})", "unknown variant `Present`, expected one of `present`, `missing`, `skipped`"},
      {R"({"path":"p","sha256":"s","frames":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  EXPECT_EQ(from_json<BundleManifest>(bad[0].in).error().message, bad[0].err);
  EXPECT_EQ(from_json<IkMeta>(bad[1].in).error().message, bad[1].err);
  EXPECT_EQ(from_json<IkMeta>(bad[2].in).error().message, bad[2].err);
  EXPECT_EQ(from_json<ModelMeta>(bad[3].in).error().message, bad[3].err);
  EXPECT_EQ(from_json<BagMeta>(bad[4].in).error().message, bad[4].err);
  EXPECT_EQ(from_json<BundleManifest>(
                R"({"kind":"k","manifestVersion":3,"createdAt":"c","owner":{"sdkUserId":"","displayName":"","isDefault":true},"devices":[]})")
                ->user,
            std::nullopt);
  const char* tactile = R"({"shape":%s,"pixels":1,"model":{"state":"present"},"params":{},"runs":[]})";
  char buf[256];
  std::snprintf(buf, sizeof buf, tactile, "[24,31,1]");
  EXPECT_EQ(from_json<TactileMeta>(buf).error().message, "trailing characters");
  std::snprintf(buf, sizeof buf, tactile, "[24]");
  EXPECT_EQ(from_json<TactileMeta>(buf).error().message, "invalid length 1, expected an array of length 2");
  std::snprintf(buf, sizeof buf, tactile, "[24,65536]");
  EXPECT_EQ(from_json<TactileMeta>(buf).error().message, "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(from_json<OwnerMeta>(R"(["a","b"])").error().message, "invalid length 2, expected struct OwnerMeta with 3 elements");
  EXPECT_EQ(from_json<TactileParamsMeta>("[]").error().message,
            "invalid length 0, expected struct TactileParamsMeta with 1 element");
  EXPECT_EQ(from_json<OwnerMeta>(R"({"sdkUserId":"a","sdkUserId":"a"})").error().message, "duplicate field `sdkUserId`");
  auto profiles = from_json<IkMeta>(R"({"customOverrideIgnored":false,"profiles":{"a":{"state":"missing"},"a":{"state":"present"}}})");
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->profiles.at("a").state, BundleEntryState::Present);
}

class DigestCheck : public ::testing::Test {
 protected:
  tovi_testing::TempDir dir;
  std::filesystem::path file(const char* name, std::string_view content) {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(DigestCheck, MatchesAndMismatches) {
  using namespace bundle;
  const auto abc = file("contact.npz", "abc");
  EXPECT_TRUE(check_bundle_entry_digest(abc, kAbcSha, "contact.npz"));
  EXPECT_TRUE(check_bundle_entry_digest(file("empty", ""), kEmptySha, "empty"));
  std::string upper = kAbcSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& expected : {upper, std::string(kAbcSha) + "\n"}) {
    auto r = check_bundle_entry_digest(abc, expected, "contact.npz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BundleErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "contact.npz sha256 mismatch: " + std::string(kAbcSha) + " != " + expected);
  }
  // Large files hash in chunks to the same digest as in one piece.
  std::string big(300000, 'x');
  const auto bigf = file("big", big);
  auto whole = file_sha256_hex(bigf);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(check_bundle_entry_digest(bigf, *whole, "big"));
  EXPECT_EQ(whole->size(), 64u);
}

TEST_F(DigestCheck, MissingDirectoryAndSymlink) {
  using namespace bundle;
  const auto abc = file("real", "abc");
  const auto link = dir.path() / "link";
  std::vector<std::filesystem::path> paths{dir.path() / "nope", dir.path()};
  if (tovi_testing::make_symlink(abc, link)) {
    paths.push_back(link);
  } else {
#ifndef _WIN32
    ADD_FAILURE() << "no symbolic link";
#endif
  }
  for (const auto& p : paths) {
    auto r = check_bundle_entry_digest(p, kAbcSha, "hand_model.left");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, BundleErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "bundle missing hand_model.left: " + p.string());
    EXPECT_EQ(r.error().display(), "Invalid data: bundle missing hand_model.left: " + p.string());
  }
}

#ifndef _WIN32  // POSIX only
TEST_F(DigestCheck, UnreadableFileIsAReadError) {
  using namespace bundle;
  const auto p = file("locked", "abc");
  tovi_testing::AsOrdinaryUser user;  // root would read through the mode bits
  ASSERT_TRUE(user.active());
  ::chmod(p.c_str(), 0);
  auto r = check_bundle_entry_digest(p, kAbcSha, "locked");
  ::chmod(p.c_str(), 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BundleErrorKind::Internal);
  EXPECT_EQ(r.error().message, "failed to read " + p.string() + ": Permission denied (os error 13)");
}
#endif

TEST(RecordsCalibrationManifest, KeysAndOptionals) {
  using namespace calibration;
  CalibrationManifest m;
  m.run_id = "r";
  m.source = CalibrationRunSource::ToviStudio;
  const std::string first = write_calibration_manifest(m);
  auto count_top_keys = [](const std::string& s) {
    int n = 0;
    for (std::size_t i = s.find("\n  \""); i != std::string::npos; i = s.find("\n  \"", i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count_top_keys(first), 13);
  EXPECT_NE(first.find("\"steps\": [],"), std::string::npos);
  EXPECT_NE(first.find("\"warnings\": []\n}"), std::string::npos);
  EXPECT_NE(first.find("\"source\": \"tovi_studio\""), std::string::npos);
  EXPECT_NE(first.find("\"status\": \"recording\""), std::string::npos);
  EXPECT_EQ(first.rfind("{\n  \"schema_version\": 2,\n  \"calibration_type\": \"\",\n  \"run_id\": \"r\",", 0), 0u);
  m.status = CalibrationRunStatus::Cancelled;
  m.ended_at = "e";
  EXPECT_EQ(count_top_keys(write_calibration_manifest(m)), 14);
  m.calibration_output = CalibrationOutputManifest{"abc"};
  m.steps.push_back(StepManifest{.index = 5000000000ull, .attempts = 0, .discarded_frames = 0, .effective_frames = 1ull << 40});
  const std::string full = write_calibration_manifest(m);
  EXPECT_EQ(count_top_keys(full), 15);
  EXPECT_LT(full.find("\"steps\""), full.find("\"calibration_output\""));
  EXPECT_LT(full.find("\"calibration_output\""), full.find("\"warnings\""));
  EXPECT_NE(full.find("\"index\": 5000000000,"), std::string::npos);
  EXPECT_NE(full.find("\"attempts\": 0,"), std::string::npos);
  EXPECT_NE(full.find("\"effective_frames\": 1099511627776,"), std::string::npos);
  EXPECT_NE(full.find("\"status\": \"cancelled\""), std::string::npos);
}

}  // namespace
