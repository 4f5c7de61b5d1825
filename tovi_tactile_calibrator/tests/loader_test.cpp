// Loading decisions on a model directory, legacy pairing, and the NPZ arrays.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/npz.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_tactile_calibrator;

namespace {

std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// A legacy pair: arrays with a contact_pair_id and weights whose metadata carries `meta_id`.
void put_legacy(const fs::path& dir, const std::vector<std::uint8_t>& id, const std::optional<std::string>& meta_id) {
  NpzWriter w;
  const std::uint64_t n[] = {id.size()};
  ASSERT_TRUE(write_npz_u8(w, "contact_pair_id", n, id));
  auto npz = w.finish();
  ASSERT_TRUE(npz);
  std::optional<std::map<std::string, std::string>> meta;
  if (meta_id) meta = std::map<std::string, std::string>{{"contact_pair_id", *meta_id}, {"format", "pt"}};
  put(dir / "contact.npz", str(*npz));
  put(dir / "contact.safetensors", str(encode_safetensors({{"fc1.bias", {2}, {1.0f, 2.0f}}}, meta)));
}

}  // namespace

TEST(ContactLoad, Decisions) {
  tovi_testing::TempDir tmp;
  auto model = blank_contact_model_files(1.0f);
  std::vector<std::uint8_t> id(16);
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::string id_hex;
  for (auto b : id) id_hex += fmt::format("{:02x}", b);
  std::string id_upper = id_hex;
  for (auto& c : id_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string want;  // "model", "none", or the error's display text ({} is the directory)
  };
  // The link cases are left out where this process cannot make links (Windows without the
  // right, wine).
  bool link_made = true;
  auto published = [&](const fs::path& d) {
    ASSERT_TRUE(publish_contact_model(d, model.safetensors, model.npz, {}));
  };
  const std::string sentinel = "contact model load failed at {}: model publication is incomplete: contact.json commit marker not finalized";
  const std::vector<Case> cases = {
      {"published", published, "model"},
      {"empty directory", [](const fs::path& d) { fs::create_directories(d); }, "none"},
      {"missing directory", [](const fs::path&) {}, "none"},
      {"sentinel file", [&](const fs::path& d) { published(d); put(d / "contact.json.tmp", "publishing"); }, sentinel},
      {"empty sentinel", [&](const fs::path& d) { published(d); put(d / "contact.json.tmp", ""); }, sentinel},
      {"sentinel directory", [&](const fs::path& d) { published(d); fs::create_directories(d / "contact.json.tmp"); },
       sentinel},
      {"dangling sentinel link",
       [&](const fs::path& d) { published(d); link_made = tovi_testing::make_symlink(d / "nowhere", d / "contact.json.tmp"); },
       sentinel},
      {"manifest alone", [&](const fs::path& d) { published(d); fs::remove(d / "contact.npz"); fs::remove(d / "contact.safetensors"); },
       "contact model load failed at {}: contact.json present but a data file is missing (fail closed)"},
      {"fingerprint mismatch", [&](const fs::path& d) { published(d); put(d / "contact.npz", "x"); },
       "contact model load failed at {}: contact.json fingerprint mismatch (half-written or corrupted model dir)"},
      {"arrays are a link",
       [&](const fs::path& d) {
         published(d);
         fs::rename(d / "contact.npz", d / "other");
         link_made = tovi_testing::make_symlink(d / "other", d / "contact.npz");
       },
       "contact model load failed at {}/contact.npz: model artifact must be a regular file (symlinks and special files are rejected)"},
      {"one legacy file", [&](const fs::path& d) { put(d / "contact.npz", str(model.npz)); },
       "contact model load failed at {}: incomplete legacy model: only one of contact.safetensors/contact.npz present (fail closed)"},
      {"legacy pair", [&](const fs::path& d) { put_legacy(d, id, id_hex); }, "model"},
      {"legacy pair, upper-case id", [&](const fs::path& d) { put_legacy(d, id, id_upper); },
       "model parse: legacy safetensors contact_pair_id must be 32 lowercase hex characters"},
      {"legacy pair, other id",
       [&](const fs::path& d) { put_legacy(d, id, std::string(32, 'f')); },
       "model parse: legacy pair ID mismatch between contact.npz and contact.safetensors"},
      {"legacy pair unmarked", [&](const fs::path& d) { put_legacy(d, id, std::nullopt); },
       "model parse: unmarked legacy pair: safetensors metadata lacks contact_pair_id=; explicitly migrate the trusted pair by writing contact.json"},
      {"legacy pair, short id", [&](const fs::path& d) { put_legacy(d, std::vector<std::uint8_t>(8), id_hex); },
       "contract violation: npz field contact_pair_id shape has 8 elements, expected 16"},
      {"legacy pair, arrays not a zip",
       [&](const fs::path& d) { put_legacy(d, id, id_hex); put(d / "contact.npz", "not a zip"); },
       "model parse: open legacy NPZ: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / ("m" + std::to_string(n++));
    link_made = true;
    c.make(dir);
    if (!link_made) {
#ifndef _WIN32
      ADD_FAILURE() << "no symbolic link";
#endif
      continue;
    }
    auto r = load_contact_model(dir);
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, dir.string());
    if (c.want == "model") {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->safetensors_path, dir / "contact.safetensors");
    } else if (c.want == "none") {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string().substr(0, want.size()), want);
    }
  }
  // No directory, or a relative one: no model, nothing looked at.
  EXPECT_FALSE(load_contact_model(std::nullopt)->has_value());
  EXPECT_FALSE(load_contact_model(fs::path("relative/model"))->has_value());
}

TEST(Npz, ArraysRoundTripAndTypeErrors) {
  NpzWriter w;
  std::vector<float> grid(744);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<float>(i) * 0.5f;
  const std::uint64_t grid_shape[] = {24, 31};
  const float one[] = {1.25f};
  std::vector<double> state(40, 0.75);
  ASSERT_TRUE(write_npz_f32(w, "z_threshold", grid_shape, grid));
  ASSERT_TRUE(write_npz_f32(w, "thr_scale_user", {}, one));
  ASSERT_TRUE(write_npz_f64(w, "state_mean", state));
  ASSERT_TRUE(write_npz_f64(w, "as_double", std::vector<double>(744, 1.0)));
  const std::uint64_t wrong[] = {3};
  auto bad = write_npz_f32(w, "short", wrong, one);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("npz finish short: ", 0), 0u) << bad.error();
  auto bytes = w.finish();
  ASSERT_TRUE(bytes) << bytes.error();

  auto npz = NpzArchive::open(*bytes);
  ASSERT_TRUE(npz) << npz.error();
  auto z = read_npz_f32(*npz, "z_threshold", 744);  // shape (24, 31) holds 744
  ASSERT_TRUE(z) << z.error().to_string();
  EXPECT_EQ(*z, grid);
  auto s = npz->array("thr_scale_user");
  ASSERT_TRUE(s && s->has_value());
  EXPECT_TRUE((*s)->shape.empty());
  EXPECT_EQ(read_npz_f32(*npz, "thr_scale_user", 1).value(), std::vector<float>{1.25f});
  EXPECT_EQ(read_npz_f64(*npz, "state_mean").value(), state);

  auto as_f32 = read_npz_f32(*npz, "as_double", 744);
  ASSERT_FALSE(as_f32);
  EXPECT_EQ(as_f32.error().to_string(), "model parse: npz field as_double: as f32: dtype '<f8' is not f32");
  auto count = read_npz_f64(*npz, "z_threshold");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().to_string(), "contract violation: npz field z_threshold shape has 744 elements, expected 40");
  auto missing = read_npz_u8(*npz, "valid_mask", 744);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "model parse: npz field valid_mask: missing");
}

// Outside readers: Python's zipfile sees DEFLATE members named <array>.npy with NPY headers.
TEST(Npz, PythonZipfileReadsTheArchive) {
#ifdef _WIN32
  GTEST_SKIP() << "checked against the build machine's Python, which a Windows program does not reach";
#endif
  tovi_testing::TempDir tmp;
  NpzWriter w;
  std::vector<float> grid(744);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<float>(i) * 0.5f;
  const std::uint64_t grid_shape[] = {24, 31};
  const float one[] = {1.25f};
  ASSERT_TRUE(write_npz_f32(w, "z_threshold", grid_shape, grid));
  ASSERT_TRUE(write_npz_f32(w, "thr_scale_user", {}, one));
  ASSERT_TRUE(write_npz_f64(w, "state_mean", std::vector<double>(40, 0.75)));
  ASSERT_TRUE(write_npz_f64(w, "as_double", std::vector<double>(744, 1.0)));
  auto bytes = w.finish();
  ASSERT_TRUE(bytes) << bytes.error();
  fs::path p = tmp.path() / "a.npz";
  put(p, str(*bytes));
  put(tmp.path() / "check.py",
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
      "assert z.namelist()==['z_threshold.npy','thr_scale_user.npy','state_mean.npy','as_double.npy'], z.namelist()\n"
      "assert all(i.compress_type==8 for i in z.infolist())\n"
      "h=z.read('thr_scale_user.npy'); assert h[:8]==b'\\x93NUMPY\\x01\\x00', h[:8]\n"
      "n=int.from_bytes(h[8:10],'little'); assert (10+n)%64==0\n"
      "assert b\"'shape': ()\" in h[10:10+n] and b\"'descr': '<f4'\" in h[10:10+n]\n"
      "assert b\"'shape': (24, 31)\" in z.read('z_threshold.npy')[:128]\n");
  EXPECT_EQ(std::system(("python3 '" + (tmp.path() / "check.py").string() + "' '" + p.string() + "'").c_str()), 0);
}
