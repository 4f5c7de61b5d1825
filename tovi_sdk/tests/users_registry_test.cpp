// User storage layout, the registry file, its lock, and the registry across processes.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/registry.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_sdk::users;

namespace {

// Reads the raw bytes in binary mode, so comparisons before and after a save are exact. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// Creates the parent directories first, because a fresh temporary home has none for the registry
// or its lock yet. An existing file is truncated, so a second call replaces the content.
void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << s;
}
// Moves a file's modification time relative to now: a negative offset makes it look older, a
// positive one dates it in the future. The ASSERT ends this helper, not the calling test, which
// goes on with the failure recorded.
void set_mtime(const fs::path& p, std::chrono::seconds offset) {
  std::error_code ec;
  fs::last_write_time(p, fs::file_time_type::clock::now() + offset, ec);
  ASSERT_FALSE(ec) << ec.message();
}

}  // namespace

// The empty name passes as a storage name because it is the default user's id, while an empty
// device serial is refused. The bounds differ too: 80 characters for a storage name, 64 for a
// serial.
TEST(Layout, StorageNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", true},
               {std::string(80, 'a'), true},
               {std::string(81, 'a'), false},
               {".", false},
               {"..", false},
               {"registry.lock", false},
               {"registry.toml", false},
               {"registry.toml.tmp", false},
               {"a b", false},
               {"caf\xc3\xa9", false},
               {"a/b", false},
               {"u_0123-abc.X", true}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_storage_name(c.name), c.ok) << c.name;
  EXPECT_TRUE(is_valid_device_serial(std::string(64, 'S')));
  EXPECT_FALSE(is_valid_device_serial(std::string(65, 'S')));
  EXPECT_FALSE(is_valid_device_serial(""));
  // The quote inside the id comes back escaped in the message, so the quoted id stays unambiguous.
  auto e = check_storage_user_id("a\"b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "invalid SDK user id for storage: \"a\\\"b\"");
  EXPECT_EQ(check_user_data_entry("..").error().kind, tovi_sdk::SdkErrorKind::InvalidData);
  EXPECT_EQ(check_storage_device_serial("").error().text,
            "invalid device serial number ''; expected a non-empty safe device serial name");
}

// The default user's files lie directly under the data directory, and a named user's under
// users/<id>, with the same layout below. Both the user id and the serial are checked before a
// path is built, so a bad one gives an error instead of a path outside the tree.
TEST(Layout, PathsOfDefaultAndNamedUsers) {
  tovi_testing::TempHome home;
  fs::path data = home.path() / ".tovi" / "sdk";
  EXPECT_EQ(sdk_data_dir(), data);
  EXPECT_EQ(*user_param_file_path("", "GL1"), data / "params" / "GL1.toml");
  EXPECT_EQ(*user_hand_model_path("", HandSide::Left), data / "models" / "left_hand.urdf");
  EXPECT_EQ(*user_param_file_path("u_1", "GL1"), data / "users" / "u_1" / "params" / "GL1.toml");
  auto mp = *user_tactile_model_paths("u_1", "GL1");
  EXPECT_EQ(mp.npz, data / "users" / "u_1" / "tactile" / "GL1" / "model" / "contact.npz");
  EXPECT_FALSE(user_param_file_path("u_1", "../x"));
  EXPECT_FALSE(user_param_file_path("..", "GL1"));
  fs::path models = data / "users" / "u_1" / "models";
  // A hand model file of the user's own must sit directly in the models directory: the standard
  // left_hand.urdf name and anything in a subdirectory do not count.
  EXPECT_TRUE(is_user_hand_model_file("u_1", models / "custom_hand.urdf"));
  EXPECT_FALSE(is_user_hand_model_file("u_1", models / "left_hand.urdf"));
  EXPECT_FALSE(is_user_hand_model_file("u_1", models / "sub" / "custom_hand.urdf"));
  EXPECT_TRUE(is_standard_user_hand_model_path("u_1", models / "right_hand.urdf"));
}

TEST(Layout, Rfc3339AndTextNormalising) {
  // The argument counts nanoseconds since 1970. The fraction is left out when zero, otherwise
  // written with three, six or nine digits, the fewest that lose nothing: 1'000'001'000 is one
  // second and 1000 ns, hence .000001.
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(1'500'000'000), "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(format_rfc3339(1'000'001'000), "1970-01-01T00:00:01.000001+00:00");
  EXPECT_EQ(format_rfc3339(1'000'000'001), "1970-01-01T00:00:01.000000001+00:00");
  EXPECT_EQ(normalize_optional_text(std::string("  x \t")), "x");
  // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just ASCII
  // ones. A text with nothing left after trimming becomes absent rather than empty.
  EXPECT_EQ(normalize_optional_text(std::string(" \u3000 ")), std::nullopt);
  EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
}

TEST(Layout, HandModelWriteAndFailedRename) {
  tovi_testing::TempHome home;
  std::string a = "<robot/>";
  ASSERT_TRUE(write_user_hand_model_urdf("u_1", HandSide::Left, std::as_bytes(std::span(a.data(), a.size()))));
  fs::path target = *user_hand_model_path("u_1", HandSide::Left);
  EXPECT_EQ(slurp(target), a);
  // A directory in place of the target makes the rename fail: old content kept, no temp left.
  fs::path right = *user_hand_model_path("u_1", HandSide::Right);
  // The child directory keeps the target from being empty, so it cannot simply be replaced or
  // removed as an empty directory could.
  fs::create_directories(right / "x");
  auto r = write_user_hand_model_urdf("u_1", HandSide::Right, std::as_bytes(std::span(a.data(), a.size())));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("failed to publish hand model"), std::string::npos);
  int n = 0;
  // Both hands' models share this directory, so a temporary file left by the failed right-hand
  // write would be counted here.
  for (auto& e : fs::directory_iterator(target.parent_path())) n += e.path().extension() == ".tmp";
  EXPECT_EQ(n, 0);
}

TEST(Registry, NoFileGivesDefaultUserAndWritesNothing) {
  tovi_testing::TempHome home;
  auto reg = load_user_registry();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->users.size(), 1u);
  EXPECT_TRUE(reg->users[0].is_default);
  EXPECT_EQ(reg->users[0].display_name, "Default");
  EXPECT_EQ(reg->current_user_id, "");
  EXPECT_FALSE(fs::exists(registry_path()));
}

TEST(Registry, ReadRepairsAndParseErrors) {
  tovi_testing::TempHome home;
  // Two things need repair here: no default user is listed, and the current user id names nobody.
  // Loading puts the default user in front and falls back to the empty id, which is the default
  // user's.
  put(registry_path(),
      "current_user_id = \"gone\"\n[[users]]\nuser_id = \"u_a\"\ndisplay_name = \"A\"\nis_default = false\n"
      "created_at = \"x\"\nupdated_at = \"y\"\n");
  auto reg = load_user_registry();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->users.size(), 2u);
  EXPECT_TRUE(reg->users[0].is_default);
  EXPECT_EQ(reg->users[1].user_id, "u_a");
  EXPECT_EQ(reg->current_user_id, "");
  // This entry lacks created_at. A missing required key is a parse error, unlike the gaps repaired
  // above.
  put(registry_path(),
      "current_user_id = \"\"\n[[users]]\nuser_id = \"u_a\"\ndisplay_name = \"A\"\nis_default = false\n"
      "updated_at = \"y\"\n");
  auto bad = load_user_registry();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("failed to parse SDK user registry", 0), 0u) << bad.error().text;
  std::string deep = "[a";
  for (int i = 1; i < 31000; ++i) deep += ".a";
  put(registry_path(), deep + "]\n");
  auto too_deep = load_user_registry();
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text, "failed to parse SDK user registry " + registry_path().string() +
                                       ": TOML nested deeper than 64 tables or arrays at line 1");
}

// The default user has neither a description nor an external id, and the writer must omit such
// keys instead of writing them as empty strings. The temporary file must be gone once the save has
// succeeded.
TEST(Registry, SaveLeavesOutAbsentKeysAndNoTempFile) {
  tovi_testing::TempHome home;
  UserRegistryFile reg;
  reg.users.push_back(default_user());
  ASSERT_TRUE(save_user_registry(reg));
  std::string text = slurp(registry_path());
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_EQ(text.find("external_id"), std::string::npos);
  EXPECT_FALSE(fs::exists(registry_tmp_path()));
}

TEST(RegistryLock, ReleaseRemovesLockFile) {
  tovi_testing::TempHome home;
  {
    // The lock lives as long as this result object, so the end of the inner block is what releases
    // it.
    auto l = lock_user_registry();
    ASSERT_TRUE(l);
    EXPECT_TRUE(fs::exists(registry_lock_path()));
  }
  EXPECT_FALSE(fs::exists(registry_lock_path()));
}

TEST(RegistryLock, StaleLockIsBrokenFreshOneTimesOut) {
  tovi_testing::TempHome home;
  put(registry_lock_path(), "");
  // Nobody holds a lock on this hand-made file, so its age decides. 31 s counts as stale here, and
  // the 5 s used further down as fresh.
  set_mtime(registry_lock_path(), std::chrono::seconds(-31));
  auto t0 = std::chrono::steady_clock::now();
  {
    auto l = lock_user_registry();
    ASSERT_TRUE(l);
  }
  // Broken at once: well under the 2 s a wait for a live holder gives up after, with room for a
  // busy machine's preemptions.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));

  put(registry_lock_path(), "");
  set_mtime(registry_lock_path(), std::chrono::seconds(-5));
  t0 = std::chrono::steady_clock::now();
  auto l = lock_user_registry();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text.rfind("timed out acquiring SDK user registry lock", 0), 0u);
  // The lower bound shows that the call really waited its roughly 2 s instead of failing at once.
  // The upper one is wide to allow for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_TRUE(fs::exists(registry_lock_path()));  // a fresh foreign lock is left alone
}

// A lock dated in the future (a clock set back, a file from another machine) is never stale:
// it is waited for like a fresh one and left in place.
TEST(RegistryLock, LockDatedInTheFutureIsNeverBroken) {
  tovi_testing::TempHome home;
  put(registry_lock_path(), "");
  // The file's age comes out negative here. Computed as an unsigned or absolute difference, it
  // would look a day old and the lock would be broken.
  set_mtime(registry_lock_path(), std::chrono::hours(24));
  auto l = lock_user_registry();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text, "timed out acquiring SDK user registry lock " + registry_lock_path().string());
  EXPECT_TRUE(fs::exists(registry_lock_path()));
}

// A registry above 16 MiB is refused before it is read, naming the file and the limit; a FIFO
// at its path is refused at once instead of waiting for a writer.
#ifndef _WIN32  // POSIX only
TEST(Registry, OversizedOrNonRegularFileIsRefusedUnread) {
  tovi_testing::TempHome home;
  struct Case {
    const char* what;
    bool fifo;
    const char* reason;
  } cases[] = {
      {"16 MiB and one byte", false, "file larger than 16777216 bytes"},
      {"a FIFO", true, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, since mkfifo fails when the path already exists.
    fs::remove(registry_path());
    if (c.fifo) {
      fs::create_directories(registry_path().parent_path());
      ASSERT_EQ(::mkfifo(registry_path().c_str(), 0600), 0);
    } else {
      put(registry_path(), "");
      // This is 16777217 bytes, one more than the limit, so it also pins the comparison at the
      // boundary.
      fs::resize_file(registry_path(), 16 * 1024 * 1024 + 1);  // sparse: no disk space
    }
    auto t0 = std::chrono::steady_clock::now();
    auto reg = load_user_registry();
    // Catches a slow refusal. A blocking open of the FIFO would not return at all, as nothing ever
    // writes to it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().text, "failed to read SDK user registry " + registry_path().string() + ": " + c.reason);
  }
}
#endif

TEST(RegistryLock, LiveHolderIsNeverBrokenEvenWhenOld) {
  tovi_testing::TempHome home;
  auto held = lock_user_registry();
  ASSERT_TRUE(held);
  // Well past the age at which an unheld file is broken, so age alone would let the waiters in.
  // The holder stays in scope until the end of the test, after both joins.
  set_mtime(registry_lock_path(), std::chrono::seconds(-120));
  // Two waiters that both see an old file: the flock of the live holder keeps both out.
  std::atomic<int> got{0};
  // Adds 1 if the lock was obtained. The temporary result releases it at the end of the statement,
  // so even two successes in turn would both be counted.
  std::thread a([&] { got += lock_user_registry().ok(); });
  std::thread b([&] { got += lock_user_registry().ok(); });
  a.join();
  b.join();
  EXPECT_EQ(got.load(), 0);
}

TEST(RegistryLock, WaitersBreakingTheSameStaleLockAreSerialised) {
  tovi_testing::TempHome home;
  put(registry_lock_path(), "");
  set_mtime(registry_lock_path(), std::chrono::seconds(-60));
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  std::vector<std::thread> ts;
  // Eight holders at 20 ms each need about 160 ms in turn, far less than the 2 s a waiter allows,
  // so every thread should get its turn.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto l = lock_user_registry();
      if (!l) return;
      int n = ++inside;
      int m = max_inside.load();
      // Raises the maximum without losing another thread's update: a failed exchange reloads m,
      // and the loop ends once m is at least n. If two threads were ever inside together, n would
      // be 2 and the maximum would stay at 2.
      while (n > m && !max_inside.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Must come before the lock is released at the end of the lambda; otherwise the next holder
      // could enter while this one is still counted.
      --inside;
      ++done;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(done.load(), 8);
}

#ifndef _WIN32  // POSIX only
TEST(RegistryProcesses, EightProcessesCreateTenUsersEach) {
  tovi_testing::TempHome home;
  // The helper is built next to this test executable.
  std::string helper = (fs::read_symlink("/proc/self/exe").parent_path() / "tovi_users_create_helper").string();
  ASSERT_TRUE(fs::exists(helper)) << helper;
  std::vector<std::unique_ptr<tovi_testing::ChildProcess>> helpers;
  // All helpers are started before any is waited for, so that they compete for the lock.
  for (int p = 0; p < 8; ++p) {
    helpers.push_back(std::make_unique<tovi_testing::ChildProcess>(
        std::vector<std::string>{helper, "proc" + std::to_string(p), "10"}));
  }
  for (auto& h : helpers) {
    // The output is read to its end before the wait, since a child stuck writing to a full pipe
    // would not exit.
    h->read_all();
    EXPECT_EQ(h->wait(), 0);
  }
  auto reg = load_user_registry();
  ASSERT_TRUE(reg);
  // Names differ by process and index, proc0-0 to proc7-9, so an update lost between two processes
  // shows up as a missing name.
  std::set<std::string> names;
  for (const auto& u : reg->users) names.insert(u.display_name);
  EXPECT_EQ(names.size(), 81u);  // 80 created and the default user
  // An independent reader: Python's tomllib.
  std::string cmd = "python3 -c \"import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
                    "n=[u for u in d['users'] if not u['is_default']]; sys.exit(0 if len(n)==80 else 1)\" '" +
                    registry_path().string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}
#endif

TEST(Registry, FailedSaveLeavesTheOldFileWhole) {
  tovi_testing::TempHome home;
  UserOps ops;
  ASSERT_TRUE(ops.create_user("Alice", {}, {}));
  std::string before = slurp(registry_path());
  // The temporary file cannot be created: the save fails and the registry is untouched.
  fs::create_directories(registry_tmp_path() / "blocker");
  // The user is refused as a whole: the old registry keeps its bytes, and the lock taken for the
  // attempt is released on the failure path too.
  auto r = ops.create_user("Bob", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("failed to write SDK user registry temp file", 0), 0u) << r.error().text;
  EXPECT_EQ(slurp(registry_path()), before);
  EXPECT_FALSE(fs::exists(registry_lock_path()));
}
