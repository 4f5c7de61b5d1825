// Training bags: the series checks, the file round trip, decode failures and the listing.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_tactile_calibrator;

namespace {

CalibrationBag make_bag(std::uint32_t frames) {
  CalibrationBag b;
  b.pose = "claw_curl";
  b.hand_side = "left";
  b.recorded_at = "2026-01-31T08:05:09Z";
  b.frames = frames;
  for (std::uint32_t i = 0; i < frames; ++i) b.t.push_back(i * 0.01);
  b.qpos.assign(std::size_t(frames) * QPOS_DIM, 0.5);
  b.pressure.assign(std::size_t(frames) * TAXEL_COUNT, 2.0f);
  return b;
}

void put(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string invalid(std::string reason) { return "invalid calibration bag: " + reason; }

}  // namespace

TEST(BagValidate, ChecksRunInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(CalibrationBag&)> edit;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"valid", [](CalibrationBag&) {}, ""},
      {"schema with a trailing blank", [](CalibrationBag& b) { b.schema = "ravovuvi_zi "; },
       "bag schema ravovuvi_zi  != ravovuvi_zi"},
      {"grid transposed", [](CalibrationBag& b) { std::swap(b.rows, b.cols); },
       "bag tactile dims 31x24 != expected 24x31; re-record with current firmware/SDK"},
      {"t length before an infinite time", [&](CalibrationBag& b) { b.t.back() = inf; b.t.push_back(9); },
       "t len 4 != frames 3"},
      {"qpos length", [](CalibrationBag& b) { b.qpos.pop_back(); }, "qpos len 59 != frames*20 = 60"},
      {"pressure length", [](CalibrationBag& b) { b.pressure.resize(3 * 768); }, "pressure len 2304 != frames*744 = 2232"},
      {"time NaN", [&](CalibrationBag& b) { b.t[1] = nan; }, "timestamp contains NaN or infinity"},
      {"equal times", [](CalibrationBag& b) { b.t[2] = b.t[1]; },
       "timestamps must be strictly increasing (no duplicates or reversal)"},
      {"time reversal", [](CalibrationBag& b) { b.t[0] = 5; },
       "timestamps must be strictly increasing (no duplicates or reversal)"},
      {"qpos infinite", [&](CalibrationBag& b) { b.qpos[7] = -inf; }, "qpos contains NaN or infinity"},
      {"pressure NaN passes", [&](CalibrationBag& b) { b.pressure[3] = std::nanf(""); }, ""},
      {"negative pressure passes", [](CalibrationBag& b) { b.pressure[3] = -4.0f; }, ""},
      {"pressure minus infinity", [&](CalibrationBag& b) { b.pressure[3] = -inf; }, "pressure contains infinity"},
      {"no frames", [](CalibrationBag& b) { b = make_bag(0); }, ""},
      {"one frame", [](CalibrationBag& b) { b = make_bag(1); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationBag b = make_bag(3);
    c.edit(b);
    auto r = validate_bag_series(b);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CalibratorErrorKind::InvalidBag);
      EXPECT_EQ(r.error().to_string(), invalid(c.want));
    }
  }
}

TEST(BagFile, RoundTripThroughTempAndRename) {
  tovi_testing::TempDir tmp;
  for (std::uint32_t frames : {0u, 5u}) {
    SCOPED_TRACE(frames);
    fs::path p = tmp.path() / "out" / "new" / "step1_abduction.bag";
    CalibrationBag b = make_bag(frames);
    ASSERT_TRUE(write_bag_file(p, b));
    auto back = read_bag_file(p);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, b);
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  }
  // The temporary name: the extension gains ".tmp"; a path without one is written as .bag.tmp.
  // A directory in the temporary's place makes the write fail and names it.
  fs::create_directories(tmp.path() / "run7.bag.tmp");
  auto r = write_bag_file(tmp.path() / "run7", make_bag(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CalibratorErrorKind::IoCtx);
  EXPECT_EQ(r.error().reason, "write " + (tmp.path() / "run7.bag.tmp").string());
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(r.error().source()->code, EISDIR);
}

TEST(BagFile, DecodeFailuresAndTrailingBytes) {
  tovi_testing::TempDir tmp;
  std::vector<std::uint8_t> good = encode_bag(make_bag(2));
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(n)); };
  std::vector<std::uint8_t> bad_utf8 = good;
  bad_utf8[1] = 0xFF;  // first byte of the schema text
  std::vector<std::uint8_t> wide_rows = {0};  // empty schema, pose, hand_side, recorded_at
  wide_rows.insert(wide_rows.end(), {0, 0, 0, 1, 0x80, 0x80, 0x04});  // frames 1, rows 65536
  std::vector<std::uint8_t> wrong_schema = encode_bag([] {
    CalibrationBag b = make_bag(1);
    b.schema = "other_schema";
    return b;
  }());
  std::vector<std::uint8_t> trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string want;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"empty file", {}, "bag postcard decode: Hit the end of buffer, expected more data"},
      {"truncated in the pressures", cut(good.size() - 1), "bag postcard decode: Hit the end of buffer, expected more data"},
      {"truncated in the header", cut(5), "bag postcard decode: Hit the end of buffer, expected more data"},
      {"invalid UTF-8", bad_utf8, "bag postcard decode: Tried to parse invalid utf-8"},
      {"rows beyond 16 bits", wide_rows, ""},  // the decoder's own text
      {"wrong schema", wrong_schema, "bag schema other_schema != ravovuvi_zi"},
      {"trailing bytes ignored", trailing, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = tmp.path() / "b.bag";
    put(p, c.bytes);
    auto r = read_bag_file(p);
    if (c.want == "ok") {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, make_bag(2));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CalibratorErrorKind::InvalidBag);
    if (c.want.empty()) {
      EXPECT_EQ(r.error().reason.rfind("bag postcard decode: ", 0), 0u) << r.error().reason;
    } else {
      EXPECT_EQ(r.error().reason, c.want);
    }
  }
}

#ifndef _WIN32  // POSIX only
TEST(BagFile, RefusesLinksSpecialFilesAndOversizeFromMetadata) {
  tovi_testing::TempDir tmp;
  fs::path real = tmp.path() / "real.bag";
  ASSERT_TRUE(write_bag_file(real, make_bag(1)));
  fs::create_symlink(real, tmp.path() / "link.bag");
  fs::create_directories(tmp.path() / "dir.bag");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.bag").c_str(), 0600), 0);
  for (const char* n : {"link.bag", "dir.bag", "fifo.bag"}) {
    SCOPED_TRACE(n);
    auto r = read_bag_file(tmp.path() / n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "bag path " + (tmp.path() / n).string() +
                                    " must be a regular file (symlinks and special files are rejected)");
  }
  EXPECT_TRUE(read_bag_file(real));

  // Exactly the limit passes the size check (and then fails to decode: all zero bytes make
  // empty texts and counts, so the schema check speaks); one byte more is refused unread.
  fs::path big = tmp.path() / "big.bag";
  { std::ofstream(big).close(); }
  fs::resize_file(big, BAG_SIZE_LIMIT);
  auto at = read_bag_file(big);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().reason, "bag schema  != ravovuvi_zi");
  fs::resize_file(big, BAG_SIZE_LIMIT + 1);
  ::chmod(big.c_str(), 0);  // unreadable: only the metadata is looked at (unless root)
  auto over = read_bag_file(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().reason, "bag path " + big.string() + " exceeds 268435456-byte limit");

  auto missing = read_bag_file(tmp.path() / "none.bag");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CalibratorErrorKind::IoCtx);
  EXPECT_EQ(missing.error().to_string(),
            "inspect " + (tmp.path() / "none.bag").string() + ": No such file or directory (os error 2)");
}
#endif

TEST(BagList, OnlyBagExtensionOldestFirst) {
  tovi_testing::TempDir tmp;
  const fs::path d = tmp.path();
  for (const char* n : {"b.BAG", "c.bag.tmp", "d.bags", "e", "z.bag", "a.bag"}) put(d / n, {1});
  fs::create_directories(d / "sub");
  put(d / "sub" / "deep.bag", {1});
  fs::create_directories(d / "x.bag");  // listed: the entry type is not looked at
  // The files' times are set around the directory's own (Windows' C runtime sets no times of a
  // directory).
  const auto tx = fs::last_write_time(d / "x.bag");
  fs::last_write_time(d / "z.bag", tx - std::chrono::hours(1));
  fs::last_write_time(d / "a.bag", tx + std::chrono::hours(1));
  auto r = list_bag_files(d);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<fs::path>{d / "z.bag", d / "x.bag", d / "a.bag"}));

  auto plain = list_bag_files(d / "e");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), invalid("not a directory: " + (d / "e").string()));
}
