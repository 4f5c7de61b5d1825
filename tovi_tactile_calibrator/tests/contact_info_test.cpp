// The contact model directory: manifest text, parsing and verification, all-or-nothing
// publication (with failures injected part-way), loading decisions and the NPZ arrays.
#ifndef _WIN32  // failures injected by interposing the C library (fsync, renameat2)
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <stdio.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/npz.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_tactile_calibrator;

// ---- fault injection -------------------------------------------------------------------------
// Publication flushes every file and directory it writes and ends with one rename; the test
// binary interposes fsync() and renameat2() to fail the n-th call of a publication
// deterministically. Every other call goes straight to the kernel.
namespace {
int g_fail_fsync_at = 0;  // 0: off; n: the n-th fsync after arming fails with EIO
int g_fsync_calls = 0;
bool g_fail_exchange = false;
}  // namespace

extern "C" int fsync(int fd) {
  if (g_fail_fsync_at > 0 && ++g_fsync_calls == g_fail_fsync_at) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) noexcept {
  if (g_fail_exchange && (flags & RENAME_EXCHANGE)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}

namespace {

std::span<const std::uint8_t> u8(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string replace_all_placeholder(std::string s, const std::string& path) {
  for (auto at = s.find("{}"); at != std::string::npos; at = s.find("{}", at + path.size())) s.replace(at, 2, path);
  return s;
}

struct Model {
  std::string weights, npz;
  explicit Model(float fill) {
    auto f = blank_contact_model_files(fill);
    weights = str(f.safetensors);
    npz = str(f.npz);
  }
};

void publish_ok(const fs::path& dir, const Model& m, Provenance p = {}) {
  auto r = publish_contact_model(dir, u8(m.weights), u8(m.npz), std::move(p));
  ASSERT_TRUE(r) << r.error().to_string();
}

// The directory holds exactly model m, committed and loadable.
void expect_model(const fs::path& dir, const Model& m) {
  EXPECT_EQ(names(dir), (std::vector<std::string>{"contact.json", "contact.npz", "contact.safetensors"}));
  EXPECT_EQ(slurp(dir / "contact.safetensors"), m.weights);
  EXPECT_EQ(slurp(dir / "contact.npz"), m.npz);
  auto loaded = load_contact_model(dir);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->npz_path, dir / "contact.npz");
}

}  // namespace

TEST(ContactPublish, FreshDirectoryManifestText) {
  tovi_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "model";
  const Model m(0.5f);
  publish_ok(dir, m, Provenance{"GL1", std::nullopt, std::nullopt});
  expect_model(dir, m);
  EXPECT_EQ(names(dir.parent_path()), std::vector<std::string>{"model"});  // no staging left
  const std::string want = fmt::format(
      "{{\n  \"format_version\": 1,\n  \"contract\": {{\n    \"tactile_pixels\": 744,\n    \"state_dim\": 40\n  }},\n"
      "  \"entries\": {{\n    \"contact.npz\": {{\n      \"sha256\": \"{}\",\n      \"bytes\": {}\n    }},\n"
      "    \"contact.safetensors\": {{\n      \"sha256\": \"{}\",\n      \"bytes\": {}\n    }}\n  }},\n"
      "  \"provenance\": {{\n    \"device_sn\": \"GL1\",\n    \"run_id\": null,\n    \"trained_at\": null\n  }}\n}}",
      sha256_hex(u8(m.npz)), m.npz.size(), sha256_hex(u8(m.weights)), m.weights.size());
  EXPECT_EQ(slurp(dir / "contact.json"), want);

  // An empty provenance is three nulls; republishing replaces the model and its manifest.
  const Model m2(2.0f);
  publish_ok(dir, m2);
  expect_model(dir, m2);
  auto info = read_contact_info(dir);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->provenance, Provenance{});
  EXPECT_NE(slurp(dir / "contact.json").find("\"device_sn\": null"), std::string::npos);
}

TEST(ContactPublish, SentinelGoesBackupsStay) {
  tovi_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  publish_ok(dir, Model(1.0f));
  put(dir / "contact.json.tmp", "publishing");  // left by an interrupted publication
  put(dir / "contact.npz.bak.1700000000", "old arrays");
  EXPECT_FALSE(load_contact_model(dir));
  const Model m(3.0f);
  publish_ok(dir, m);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"contact.json", "contact.npz", "contact.npz.bak.1700000000",
                                                  "contact.safetensors"}));
  EXPECT_EQ(slurp(dir / "contact.npz.bak.1700000000"), "old arrays");
  EXPECT_TRUE(load_contact_model(dir));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"model"});
}

// A publication whose process died leaves its private directory beside the model: before the
// exchange it holds the unfinished new model, after it the previous model with its backups, or
// (without an atomic exchange) the previous model moved aside. The glove's next publication
// clears them, keeps the backups, and leaves alone those of processes still running.
#ifndef _WIN32  // POSIX only
TEST(ContactPublish, NextPublicationClearsWhatACrashLeft) {
  tovi_testing::TempDir tmp;
  const fs::path glove = tmp.path() / "tactile" / "GLV0000000000001";
  const fs::path dir = glove / "model";
  publish_ok(dir, Model(1.0f));

  // A process that has ended: a copy of this test program that runs no test.
  tovi_testing::ChildProcess child({tovi_testing::self_exe(), "--gtest_filter=-*"});
  const std::string dead = std::to_string(child.pid()), alive = std::to_string(::getppid());
  child.read_all();
  ASSERT_EQ(child.wait(), 0);
  const fs::path before = glove / (".model.publish." + dead + ".4.tmp");
  put(before / "contact.npz", "half of the new arrays");
  put(before / (".contact.safetensors.write." + dead + ".2.tmp"), "half of the new weights");
  const fs::path after = glove / (".model.publish." + dead + ".9.tmp");
  put(after / "contact.json", "{}");
  put(after / "contact.npz", "previous arrays");
  put(after / "contact.npz.bak.1700000000", "older arrays");
  const fs::path aside = glove / (".model.old." + dead + ".10.tmp");
  put(aside / "contact.safetensors", "previous weights");
  put(aside / "notes.txt", "kept by the user");
  const std::string running = ".model.publish." + alive + ".3.tmp";
  put(glove / running / "contact.npz", "being written");
  const std::string other = ".other.publish." + dead + ".1.tmp";
  put(glove / other / "contact.npz", "another directory's");

  const Model m(2.0f);
  publish_ok(dir, m);
  EXPECT_EQ(names(glove), (std::vector<std::string>{running, other, "model"}));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"contact.json", "contact.npz", "contact.npz.bak.1700000000",
                                                  "contact.safetensors", "notes.txt"}));
  EXPECT_EQ(slurp(dir / "contact.npz.bak.1700000000"), "older arrays");
  EXPECT_EQ(slurp(dir / "notes.txt"), "kept by the user");
  EXPECT_EQ(slurp(dir / "contact.npz"), m.npz);
  EXPECT_EQ(slurp(dir / "contact.safetensors"), m.weights);
  auto loaded = load_contact_model(dir);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->has_value());
}
#endif

// A reader looking up the model files while the model is republished again and again always
// finds all three: never a gap between the old model and the new one.
TEST(ContactPublish, ReadersSeeOneWholeModel) {
  tovi_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  const Model a(1.0f), b(2.0f);
  publish_ok(dir, a);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, looks{0};
  std::thread reader([&] {
    // Each file looked up by path, as the loader does, is always there: the path names the
    // old directory or the new one, never one being filled or emptied. (A listing that was
    // opened just before the swap may watch the old directory being removed; nothing reads
    // a model that way.)
    while (!done.load()) {
      for (const char* name : {"contact.json", "contact.npz", "contact.safetensors"}) {
        std::error_code ec;
        if (!fs::is_regular_file(dir / name, ec) || ec) ++bad;
      }
      ++looks;
    }
  });
  for (int i = 0; i < 20; ++i) publish_ok(dir, i % 2 ? a : b);
  while (looks.load() < 5) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  expect_model(dir, a);  // the last of the twenty (i = 19)
}

// A model directory that is a symbolic link is published at its target; the link stays.
TEST(ContactPublish, LinkedModelDirectory) {
  tovi_testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "model");
  const Model m(4.0f);
  publish_ok(tmp.path() / "model", m);
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "model"));
  expect_model(tmp.path() / "real", m);
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"model", "real"}));
}

// A failure at any step before the final exchange leaves the previous model complete and
// loadable, and nothing behind; a later publication succeeds.
TEST(ContactPublish, FailurePartWayKeepsPreviousModel) {
  struct Case {
    const char* name;
    int fsync_at;  // 1 contact.npz, 2 contact.safetensors, 3 contact.json, 4 the staged directory
    bool exchange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"arrays flushed, weights fail", 2, false, "sync"},
      {"arrays fail", 1, false, "sync"},
      {"manifest fails", 3, false, "sync"},
      {"staged directory fails", 4, false, "sync"},
      {"final exchange fails", 0, true, "rename"},
  };
  for (bool existing : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, existing ? "over a model" : "first model"));
      tovi_testing::TempDir tmp;
      const fs::path dir = tmp.path() / "model";
      const Model old(1.0f), fresh(2.0f);
      if (existing) publish_ok(dir, old);
      g_fsync_calls = 0;
      g_fail_fsync_at = c.fsync_at;
      g_fail_exchange = c.exchange;
      auto r = publish_contact_model(dir, u8(fresh.weights), u8(fresh.npz), {});
      g_fail_fsync_at = 0;
      g_fail_exchange = false;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CalibratorErrorKind::ModelParse);
      EXPECT_EQ(r.error().to_string().rfind("model parse: contact_info: " + c.text + " ", 0), 0u) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find("Input/output error (os error 5)"), std::string::npos);
      if (existing) {
        expect_model(dir, old);
        EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"model"});
      } else {
        EXPECT_TRUE(names(tmp.path()).empty());
      }
      publish_ok(dir, fresh);
      expect_model(dir, fresh);
    }
  }
}

TEST(ContactPublish, WriteFileAtomicNames) {
  tovi_testing::TempDir tmp;
  auto r = write_file_atomic(tmp.path() / "sub" / "..", u8("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "model parse: contact_info: invalid file name " + (tmp.path() / "sub" / "..").string());
  auto r2 = write_file_atomic("plain", u8("x"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "model parse: contact_info: plain has no parent");
  EXPECT_TRUE(names(tmp.path()).empty());
  ASSERT_TRUE(write_file_atomic(tmp.path() / "f", u8("abc")));
  EXPECT_EQ(slurp(tmp.path() / "f"), "abc");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"f"});
  // A directory in the target's place: the rename fails and the temporary file stays.
  fs::create_directories(tmp.path() / "d" / "x");
  auto r3 = write_file_atomic(tmp.path() / "d", u8("abc"));
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error().reason.find("contact_info: rename "), std::string::npos) << r3.error().reason;
  auto left = names(tmp.path());
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].rfind(".d.write." + std::to_string(::getpid()) + ".", 0), 0u) << left[0];
}

// read_contact_info and verify_contact_manifest on a published directory with one change.
TEST(ContactManifest, ParseAndVerifyCases) {
  tovi_testing::TempDir tmp;
  const fs::path golden = tmp.path() / "golden";
  const Model m(1.0f);
  publish_ok(golden, m);
  const std::string json = slurp(golden / "contact.json");
  const std::string npz_sha = sha256_hex(u8(m.npz));

  enum class Want { Absent, ReadError, VerifyError, Match, Mismatch, ContractMismatch };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    Want want;
    std::string text = {};  // part of the error text ("{}" is the contact.json path)
  };
  auto set_json = [](std::function<std::string(std::string)> f) {
    return [f](const fs::path& d) { put(d / "contact.json", f(slurp(d / "contact.json"))); };
  };
  std::string upper = npz_sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"match", [](const fs::path&) {}, Want::Match},
      {"size mismatch", [&](const fs::path& d) { put(d / "contact.npz", m.npz + "x"); }, Want::Mismatch},
      {"checksum mismatch, same size",
       [&](const fs::path& d) {
         std::string w = m.weights;
         w.back() ^= 1;
         put(d / "contact.safetensors", w);
       },
       Want::Mismatch},
      {"upper-case digest", set_json([&](std::string s) { return replace(s, npz_sha, upper); }), Want::Mismatch},
      {"third entry", set_json([](std::string s) {
         return replace(s, "\"entries\": {", "\"entries\": {\"extra.bin\": {\"sha256\": \"00\", \"bytes\": 0},");
       }),
       Want::Mismatch},
      {"one entry renamed", set_json([](std::string s) { return replace(s, "\"contact.npz\"", "\"contact.npy\""); }),
       Want::Mismatch},
      {"contract taxels", set_json([](std::string s) { return replace(s, "744", "768"); }), Want::ContractMismatch},
      {"contract state", set_json([](std::string s) { return replace(s, "\"state_dim\": 40", "\"state_dim\": 41"); }),
       Want::ContractMismatch},
      {"version 0 without provenance", set_json([](std::string s) {
         s = replace(s, "\"format_version\": 1", "\"format_version\": 0");
         return s.substr(0, s.find(",\n  \"provenance\"")) + "\n}";
       }),
       Want::Match},
      {"unknown member ignored", set_json([](std::string s) { return replace(s, "{", "{\"comment\": [1, {}],"); }),
       Want::Match},
      {"version 2", set_json([](std::string s) { return replace(s, "\"format_version\": 1", "\"format_version\": 2"); }),
       Want::ReadError, "unsupported: contact_info: {} declares format_version 2 > supported 1"},
      {"garbled", [](const fs::path& d) { put(d / "contact.json", "{\"format_version\": 1,"); }, Want::ReadError,
       "model parse: contact_info: parse {}: "},
      {"not an object", [](const fs::path& d) { put(d / "contact.json", "[]"); }, Want::ReadError,
       "model parse: contact_info: parse {}: "},
      {"missing member", set_json([](std::string s) { return replace(s, "\"entries\"", "\"entrees\""); }),
       Want::ReadError, "missing field `entries`"},
      {"repeated member", set_json([](std::string s) { return replace(s, "{", "{\"format_version\": 1,"); }),
       Want::ReadError, "duplicate field `format_version`"},
      {"trailing text", set_json([](std::string s) { return s + " x"; }), Want::ReadError,
       "model parse: contact_info: parse {}: "},
      {"above the size limit", set_json([](std::string s) { return s + std::string(65536, ' '); }), Want::ReadError,
       "contact_info: {} is "},
      {"manifest is a link",
       [](const fs::path& d) {
         fs::rename(d / "contact.json", d / "real.json");
         fs::create_symlink(d / "real.json", d / "contact.json");
       },
       Want::ReadError, "contact_info: {} must be a regular file (symlinks and special files are rejected)"},
      {"no manifest", [](const fs::path& d) { fs::remove(d / "contact.json"); }, Want::Absent},
      {"data file missing", [](const fs::path& d) { fs::remove(d / "contact.npz"); }, Want::VerifyError,
       "contact_info: inspect "},
      {"data file is a link",
       [](const fs::path& d) {
         fs::rename(d / "contact.npz", d / "real.npz");
         fs::create_symlink(d / "real.npz", d / "contact.npz");
       },
       Want::VerifyError, "must be a regular file (symlinks and special files are rejected)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / ("case" + std::to_string(n++));
    fs::copy(golden, dir);
    c.edit(dir);
    const std::string text = replace_all_placeholder(c.text, (dir / "contact.json").string());
    auto info = read_contact_info(dir);
    if (c.want == Want::ReadError) {
      ASSERT_FALSE(info);
      EXPECT_NE(info.error().to_string().find(text), std::string::npos) << info.error().to_string();
      continue;
    }
    ASSERT_TRUE(info) << info.error().to_string();
    if (c.want == Want::Absent) {
      EXPECT_FALSE(info->has_value());
      continue;
    }
    ASSERT_TRUE(info->has_value());
    auto check = verify_contact_manifest(**info, dir);
    if (c.want == Want::VerifyError) {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().kind, CalibratorErrorKind::ModelParse);
      EXPECT_NE(check.error().to_string().find(text), std::string::npos) << check.error().to_string();
      continue;
    }
    ASSERT_TRUE(check) << check.error().to_string();
    ManifestCheck want = c.want == Want::Match      ? ManifestCheck::Match
                         : c.want == Want::Mismatch ? ManifestCheck::Mismatch
                                                    : ManifestCheck::ContractMismatch;
    EXPECT_EQ(to_string(*check), to_string(want));
  }
}
#endif
