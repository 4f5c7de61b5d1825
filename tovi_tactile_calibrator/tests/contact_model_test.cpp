// Turning model directories and contact.npz bytes into models: the arrays' rules, the errors
// of damaged files, and that every file is opened once per load.
#ifndef _WIN32  // opened files watched through inotify
#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/npz.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_tactile_calibrator;

namespace {

// Replaces the whole content of a file whose parent directory already exists; the overload for
// byte vectors, used to swap a data file under a published manifest.
void put(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// contact.npz with the training's six arrays; `edit` may change the writer's calls.
struct Arrays {
  // Must describe exactly z_count elements: {744} and {24, 31} both fit 744, while the short case
  // has to set both fields to 743. Ignored when z_as_f64 is set.
  std::vector<std::uint64_t> z_shape = {744};
  bool z_as_f64 = false;
  bool with_mask = true;
  // An empty optional leaves the array out of the archive, which is a different case from writing
  // a value.
  std::optional<float> thr = 1.0f;
  bool thr_as_f64 = false;
  bool with_bias = true;
  std::size_t z_count = 744;
};
// Builds the archive in memory, so a case needs no directory. The checks here are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::vector<std::uint8_t> npz_bytes(const Arrays& a) {
  NpzWriter w;
  const std::uint64_t taxels[] = {744};
  std::vector<float> z(a.z_count, 3.0f);
  // A ramp rather than a constant, so that a shifted or cut array shows up: element 743 is 3 + 743
  // * 0.001 = 3.743, the value ArrayRules looks for.
  for (std::size_t i = 0; i < z.size(); ++i) z[i] += static_cast<float>(i) * 0.001f;
  std::vector<double> z64(z.begin(), z.end());
  if (a.z_as_f64) {
    const std::uint64_t n[] = {744};
    // Encoded by hand because the f32 helper cannot produce this dtype; the entry name then has to
    // carry the .npy suffix itself. Each element takes 8 bytes, so 744 of them give 5952.
    auto npy = encode_npy("<f8", n, {reinterpret_cast<const std::uint8_t*>(z64.data()), z64.size() * 8});
    EXPECT_TRUE(w.add_entry("z_threshold.npy", npy));
  } else {
    EXPECT_TRUE(write_npz_f32(w, "z_threshold", a.z_shape, z));
  }
  if (a.with_mask) {
    EXPECT_TRUE(write_npz_u8(w, "valid_mask", taxels, std::vector<std::uint8_t>(744, 1)));
  }
  EXPECT_TRUE(write_npz_f64(w, "state_mean", std::vector<double>(40, 0.5)));
  EXPECT_TRUE(write_npz_f64(w, "state_std", std::vector<double>(40, 2.0)));
  if (a.thr) {
    if (a.thr_as_f64) {
      const double v[] = {*a.thr};
      // The empty shape makes this a zero-dimensional scalar: one element, 8 bytes.
      EXPECT_TRUE(w.add_entry("thr_scale_user.npy", encode_npy("<f8", {}, {reinterpret_cast<const std::uint8_t*>(v), 8})));
    } else {
      const float v[] = {*a.thr};
      EXPECT_TRUE(write_npz_f32(w, "thr_scale_user", {}, v));
    }
  }
  if (a.with_bias) {
    EXPECT_TRUE(write_npz_f32(w, "bias_offset", taxels, std::vector<float>(744, 0.125f)));
  }
  auto out = w.finish();
  EXPECT_TRUE(out);
  return *out;
}

// Names of the files opened in `dir` while `body` runs, with their counts.
std::map<std::string, int> opens_during(const fs::path& dir, const std::function<void()>& body) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
  body();
  std::map<std::string, int> out;
  // Aligned because the bytes are read in place as inotify_event records.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The descriptor is non-blocking, so an empty queue makes read fail instead of waiting, and
    // that ends the loop.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // An event on the directory itself, such as opening it for a listing, has no name and is
      // left out.
      if (e->len) ++out[e->name];
      // Records vary in length: len counts the name with its padding, so the next record starts
      // after the fixed header plus len bytes.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

TEST(ParseContactNpz, ArrayRules) {
  struct Case {
    const char* name;
    Arrays arrays;
    std::string want;  // "ok" or the error text
    // Read only for "ok" cases. Finite values outside the range are brought to its ends (5 becomes
    // 2, 0.1 becomes 0.3) and an absent array gives 1, whereas NaN is an error.
    float scale = 1.0f;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"as written", {}, "ok"},
      {"z_threshold as (24, 31)", {.z_shape = {24, 31}}, "ok"},
      {"thr_scale_user absent", {.thr = std::nullopt}, "ok", 1.0f},
      {"thr_scale_user 5", {.thr = 5.0f}, "ok", 2.0f},
      {"thr_scale_user 0.1", {.thr = 0.1f}, "ok", 0.3f},
      {"thr_scale_user NaN", {.thr = nan}, "model parse: npz field thr_scale_user: non-finite scalar NaN"},
      {"thr_scale_user f64", {.thr = 1.0f, .thr_as_f64 = true},
       "model parse: npz field thr_scale_user: as f32 scalar: dtype '<f8' is not f32 scalar"},
      {"z_threshold f64", {.z_as_f64 = true}, "model parse: npz field z_threshold: as f32: dtype '<f8' is not f32"},
      {"valid_mask missing", {.with_mask = false}, "model parse: npz field valid_mask: missing"},
      {"z_threshold short", {.z_shape = {743}, .z_count = 743},
       "contract violation: npz field z_threshold shape has 743 elements, expected 744"},
  };
  for (const auto& c : cases) {
    auto r = parse_contact_npz(npz_bytes(c.arrays));
    if (c.want == "ok") {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->thr_scale_user, c.scale) << c.name;
      EXPECT_EQ(r->z_threshold.size(), 744u);
      // Compared with a tolerance of a few units in the last place, since the ramp is computed in
      // float and may round differently from the literal.
      EXPECT_FLOAT_EQ(r->z_threshold[743], 3.743f) << c.name;
      EXPECT_EQ(r->state_std, std::vector<double>(40, 2.0));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.want) << c.name;
    }
  }
  // Unlike valid_mask, bias_offset may be missing: it then reads as 744 zeros.
  auto no_bias = parse_contact_npz(npz_bytes({.with_bias = false}));
  ASSERT_TRUE(no_bias);
  EXPECT_EQ(no_bias->bias_offset, std::vector<float>(744, 0.0f));
  // Starts with the signature of a ZIP entry but ends at once, so opening the archive fails before
  // any field is looked up.
  auto not_zip = parse_contact_npz(std::vector<std::uint8_t>{'P', 'K', 3, 4, 0});
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().to_string().starts_with("model parse: open NPZ: ")) << not_zip.error().to_string();
}

TEST(ParseContactNpz, RefusesAnArchiveThatInflatesBeyondItsBound) {
  NpzWriter w;
  // Zeros compress to a small fraction of their size.
  ASSERT_TRUE(w.add_entry("z_threshold.npy", std::vector<std::uint8_t>(MAX_NPZ_INFLATED + 4096, 0)));
  auto bomb = w.finish();
  ASSERT_TRUE(bomb);
  // Keeps the test meaningful: the archive itself is under 2% of the bound, so the refusal below
  // can only come from its inflated size.
  ASSERT_LT(bomb->size(), MAX_NPZ_INFLATED / 50);
  auto r = parse_contact_npz(*bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("model parse: open NPZ: archive inflates beyond {} bytes", MAX_NPZ_INFLATED));
}

TEST(BuildContactModel, ArraysFirstThenNetwork) {
  const auto files = blank_contact_model_files(0.5f);
  auto m = build_contact_model(files.safetensors, files.npz);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(m->mlp);
  EXPECT_EQ(m->mlp->in_dim, 40u);
  EXPECT_EQ(m->mlp->sigma_min, 0.1f);
  EXPECT_EQ(m->mlp->fc2_bias, std::vector<float>(256, 0.5f));
  auto copy = *m;
  EXPECT_EQ(copy.mlp.get(), m->mlp.get());  // copies share one network
  // Junk in both places reports the NPZ error, which shows the order; the network's error appears
  // only once the arrays are valid.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_TRUE(build_contact_model(junk, junk).error().to_string().starts_with("model parse: open NPZ: "));
  EXPECT_TRUE(build_contact_model(junk, files.npz).error().to_string().starts_with("model parse: baseline_mlp_fast: parse"));
}

TEST(OpenContactModel, ReadsEveryFileOnceAndUsesThoseBytes) {
  tovi_testing::TempDir tmp;
  const auto files = blank_contact_model_files(0.25f);
  ASSERT_TRUE(publish_contact_model(tmp.path(), files.safetensors, files.npz, {}));
  // Declared outside the lambda so the model outlives it and is examined after the watch has
  // ended.
  std::optional<ContactModel> model;
  auto opens = opens_during(tmp.path(), [&] {
    auto r = open_contact_model(tmp.path());
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().to_string());
    model = std::move(**r);
  });
  // Publication came before the watch, so these are the loader's opens alone. Comparing the whole
  // map also fails on any further file opened in the directory.
  EXPECT_EQ(opens, (std::map<std::string, int>{{"contact.json", 1}, {"contact.npz", 1}, {"contact.safetensors", 1}}));
  EXPECT_EQ(model->mlp->fc1_bias, std::vector<float>(256, 0.25f));
  EXPECT_EQ(model->arrays.bias_offset, std::vector<float>(744, 0.25f));

  auto arrays_opens = opens_during(tmp.path(), [&] {
    auto r = open_contact_arrays(tmp.path());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->z_threshold, std::vector<float>(744, 3.25f));
  });
  EXPECT_EQ(arrays_opens, (std::map<std::string, int>{{"contact.json", 1}, {"contact.npz", 1}, {"contact.safetensors", 1}}));
}

TEST(OpenContactModel, NoModelRefusalsAndDamagedWeights) {
  tovi_testing::TempDir tmp;
  // The dereference reaches the optional inside a successful result: no path, a relative path and
  // a directory without a manifest all mean "no model", not an error.
  EXPECT_FALSE(*open_contact_model(std::nullopt));
  EXPECT_FALSE(*open_contact_model(fs::path("relative/model")));
  EXPECT_FALSE(*open_contact_model(tmp.path()));
  EXPECT_FALSE(*open_contact_arrays(tmp.path()));
  // A published directory whose weights file is well fingerprinted but not a network.
  auto files = blank_contact_model_files(0.0f);
  // The transposed shape has the same 40 * 256 = 10240 elements as the expected one, so a check of
  // the element count alone would let it through.
  auto tensors = std::vector<F32Tensor>{{"fc1.weight", {40, 256}, std::vector<float>(40 * 256)}};
  ASSERT_TRUE(publish_contact_model(tmp.path(), encode_safetensors(tensors), files.npz, {}));
  auto r = open_contact_model(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "model parse: baseline_mlp_fast: tensor fc1.weight shape [40, 256] != expected [256, 40]");
  // The arrays alone still load: the weights file is fingerprinted but not parsed.
  auto a = open_contact_arrays(tmp.path());
  ASSERT_TRUE(a && *a);
  // A data file replaced after publication is refused, never used.
  put(tmp.path() / "contact.npz", blank_contact_model_files(1.0f).npz);
  auto swapped = open_contact_arrays(tmp.path());
  ASSERT_FALSE(swapped);
  // The replacement is a well-formed archive, so the kind is ModelLoad, from the comparison with
  // contact.json, and not the ModelParse of damaged bytes.
  EXPECT_EQ(swapped.error().kind, CalibratorErrorKind::ModelLoad);
}
#endif
