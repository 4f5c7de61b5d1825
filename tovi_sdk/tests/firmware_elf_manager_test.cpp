// The ELF cache and download against the simulated firmware service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_sim/defmt_frames.hpp"
#include "tovi_sim/firmware_service.hpp"
#include "tovi_core/platform/system.hpp"

namespace fw = tovi_sdk::firmware;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

Bytes fixture_elf() {
  std::ifstream in(tovi_sim::defmt_fixture_elf(false), std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each instance has its own service, directory and token, so tests share no cache. The directory
// is declared before the service and is therefore destroyed after it.
struct Service {
  Service() {
    svc.add_firmware("T1", {"1.2.3", "a7", true}, fixture_elf());
    svc.start();
  }
  // Every call builds a new manager over the same cache directory, so a test can change the size
  // limit and still see what an earlier manager left on disk.
  fw::ElfManager manager(std::uint64_t cap = fw::kMaxElfBytes) const {
    fw::ElfManagerSettings s;
    s.base_url = svc.base_url();
    s.cache_dir = dir.path() / "elf";
    s.max_elf_bytes = cap;
    return fw::ElfManager::create(s);
  }
  // This repeats the manager's cache layout, a folder per device type with type and version in the
  // file name, and must change along with it.
  fs::path cached() const { return dir.path() / "elf" / "T1" / "zozuro-T1-v1.2.3.elf"; }
  std::size_t files_in_cache() const {
    std::size_t n = 0;
    std::error_code ec;
    // The error code overload makes a cache directory that does not exist yet count as 0 files
    // instead of throwing. Every regular file at any depth counts, so a leftover temporary file
    // shows up as well.
    for (auto it = fs::recursive_directory_iterator(dir.path() / "elf", ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
  tovi_core::platform::PrivateTempDir dir = tovi_core::platform::PrivateTempDir::create("tovi-elfm-").value();
  tovi_sim::FirmwareService svc;
  tovi_core::rt::CancellationToken token;
};

// The fetch result has two layers: an empty outer one means cancelled, and the inner one holds
// either an error or the path. Folding both into one string lets a test check the whole outcome
// with a single comparison.
std::string fetch_text(const fw::ElfManager& m, const std::string& type, const std::string& version,
                       const tovi_core::rt::CancellationToken& t) {
  auto r = m.fetch_firmware_elf(type, version, t);
  if (!r) return "<cancelled>";
  if (!*r) return r->error().to_string();
  return "ok:" + r->value().string();
}

}  // namespace

TEST(ElfManager, DownloadsOnceThenServesTheCacheWithoutRequests) {
  Service s;
  auto m = s.manager();
  EXPECT_EQ(fetch_text(m, "T1", "1.2.3", s.token), "ok:" + s.cached().string());
  EXPECT_EQ(s.svc.requests(), (std::vector<std::string>{"GET /v1/firmwares?sn=T1", "GET /v1/firmwares/a7/elf"}));
  EXPECT_TRUE(fw::load_device_log_table(s.cached()));
  EXPECT_EQ(s.files_in_cache(), 1u);  // no temporary file left behind
  // The second fetch gives the same path while the request count stays at 2, so neither the list
  // nor the ELF was asked for again.
  EXPECT_EQ(fetch_text(m, "T1", "1.2.3", s.token), "ok:" + s.cached().string());
  EXPECT_EQ(s.svc.request_count(), 2u);
}

TEST(ElfManager, ListAnswersGiveTheirErrors) {
  struct Case {
    std::string list_body;
    int status;
    std::string want;
  };
  // In the first case the entry with a numeric id is passed over and the next one, with a string
  // id, is used. A has_elf that is missing, or is the text "true" instead of a boolean, counts as
  // no ELF. Data that is an object is treated like an empty list.
  const Case cases[] = {
      {R"({"data":[{"version":"1.2.3","id":7,"has_elf":true},{"version":"1.2.3","id":"a7","has_elf":true}]})", 200, "ok"},
      {R"({"data":{}})", 200, "no published firmware found for T1 v1.2.3"},
      {R"({"data":[]})", 200, "no published firmware found for T1 v1.2.3"},
      {R"({"data":[{"version":"1.2.3","id":"a7"}]})", 200, "firmware T1 v1.2.3 does not have an ELF file"},
      {R"({"data":[{"version":"1.2.3","id":"a7","has_elf":"true"}]})", 200, "firmware T1 v1.2.3 does not have an ELF file"},
      {"not json", 200, "network error"},
      {R"({"data":[]})", 404, "ELF not available for T1 v1.2.3 (HTTP 404)"},
      {R"({"data":[{"version":"1.2.3","id":"../../x","has_elf":true}]})", 200, "network error"},
  };
  for (const auto& c : cases) {
    // A fresh service per case matters, because a file cached by a successful case would answer
    // the next one without any request.
    Service s;
    s.svc.knobs([&](auto& k) {
      k.list_body = c.list_body;
      k.list_status = c.status;
    });
    const auto got = fetch_text(s.manager(), "T1", "1.2.3", s.token);
    // A success is followed by a path that differs on each run, so only its first two characters
    // are compared. Errors are compared in full.
    EXPECT_EQ(got.substr(0, c.want == "ok" ? 2 : std::string::npos), c.want) << c.list_body;
    if (c.want != "ok") {
      EXPECT_EQ(s.files_in_cache(), 0u) << c.list_body;
    }
  }
}

TEST(ElfManager, ABadDownloadIsNeverCached) {
  struct Case {
    std::function<void(tovi_sim::FirmwareKnobs&)> knob;
    std::uint64_t cap;
    std::string want;
  };
  // The body cut at 100 bytes must end as a network error, not a parse error, so the short
  // transfer is noticed before parsing. The last case serves 4096 bytes against a limit of 2048.
  const Case cases[] = {
      {[](auto& k) { k.elf_status = 500; }, fw::kMaxElfBytes, "ELF download failed for firmware a7 (HTTP 500)"},
      {[](auto& k) { k.truncate_elf_at = 100; }, fw::kMaxElfBytes, "network error"},
      {[](auto& k) { k.elf_body = "this is no ELF file"; }, fw::kMaxElfBytes, "failed to parse ELF: "},
      {[](auto& k) { k.elf_size = 4096; }, 2048, "network error"},
  };
  for (const auto& c : cases) {
    Service s;
    s.svc.knobs(c.knob);
    const auto got = fetch_text(s.manager(c.cap), "T1", "1.2.3", s.token);
    // An expected text that ends in a space is only a prefix, because the parser's own detail
    // follows it. Any other text must match completely.
    EXPECT_EQ(got.substr(0, c.want.back() == ' ' ? c.want.size() : std::string::npos), c.want);
    EXPECT_EQ(s.files_in_cache(), 0u) << c.want;
    // The service mended (and the default size limit): the next fetch downloads again.
    s.svc.knobs([](auto& k) { k = tovi_sim::FirmwareKnobs{}; });
    // The same directory is used again, so this also shows that a failure leaves nothing behind
    // that would block or replace a later download.
    EXPECT_EQ(fetch_text(s.manager(), "T1", "1.2.3", s.token), "ok:" + s.cached().string());
  }
}

TEST(ElfManager, DeviceTextOutsideTheSafeSetMakesNoRequest) {
  Service s;
  auto m = s.manager();
  // Type and version come from the device and end up in a file path, so dots that climb, slashes,
  // spaces, control characters, percent signs, empty text and 65 characters are all refused. A
  // version such as 1.2.3-rc.1 still passes.
  const std::pair<std::string, std::string> bad[] = {
      {"..", "1.2.3"}, {".", "1.2.3"}, {"T1/x", "1.2.3"}, {"T1", "../../etc"}, {"T1", ""},
      {"T\n1", "1.2.3"}, {"T1", std::string(65, '1')}, {"T1", "1.2 3"}, {"T%2F", "1"},
  };
  for (const auto& [type, version] : bad) {
    EXPECT_FALSE(m.elf_cache_path(type, version)) << type << " " << version;
    // Refused text gives the same error as a firmware that is not published, so callers need no
    // extra case for it.
    EXPECT_EQ(fetch_text(m, type, version, s.token), "no published firmware found for " + type + " v" + version);
  }
  EXPECT_EQ(s.svc.request_count(), 0u);
  EXPECT_TRUE(m.elf_cache_path("Ab-9_.x", "1.2.3-rc.1"));
}

TEST(ElfManager, PlainHttpOnlyToLoopback) {
  // The host must match as a whole: a name that merely starts with a loopback address is refused,
  // and a user part before the @ does not hide the real host. The whole 127 block counts as
  // loopback, and https may go to any host.
  const std::pair<const char*, bool> urls[] = {
      {"https://firmware.example.com", true}, {"http://127.0.0.1:8080", true}, {"http://127.10.0.3", true},
      {"http://localhost:1", true},           {"http://[::1]:80/x", true},    {"http://10.0.0.1", false},
      {"http://example.com", false},          {"http://127.0.0.1.evil.com", false}, {"ftp://127.0.0.1", false},
      {"http://user@10.0.0.1", false},        {"127.0.0.1", false},
  };
  for (const auto& [u, ok] : urls) EXPECT_EQ(fw::url_allowed(u), ok) << u;
  Service s;
  fw::ElfManagerSettings st;
  st.base_url = "http://192.0.2.1";
  st.cache_dir = s.dir.path() / "elf";
  // Creating a manager with a refused address succeeds; the refusal appears only at the fetch, as
  // a network error.
  EXPECT_EQ(fetch_text(fw::ElfManager::create(st), "T1", "1.2.3", s.token), "network error");
  // Without a configured service nothing is asked at all, and the error says so.
  st.base_url.clear();
  EXPECT_EQ(fetch_text(fw::ElfManager::create(st), "T1", "1.2.3", s.token), "no firmware service configured");
  EXPECT_EQ(s.svc.request_count(), 0u);
}

// The process-wide settings take the service from TOVI_FIRMWARE_ENDPOINT when they are first
// used (no other test of this program reads them), so a C host can set it.
TEST(ElfManager, ServiceAddressIsARunTimeSetting) {
  Service s;
  // The variable must be set before the first call for the settings, which is when it is read. It
  // is removed right afterwards so that later code does not see it.
  tovi_core::platform::set_env_var("TOVI_FIRMWARE_ENDPOINT", s.svc.base_url());
  auto st = fw::elf_manager_settings();
  tovi_core::platform::unset_env_var("TOVI_FIRMWARE_ENDPOINT");
  EXPECT_EQ(st.base_url, s.svc.base_url());
  // The settings were copied into st, so pointing the cache at the temporary directory leaves the
  // process-wide ones unchanged.
  st.cache_dir = s.dir.path() / "elf";
  EXPECT_EQ(fetch_text(fw::ElfManager::create(st), "T1", "1.2.3", s.token), "ok:" + s.cached().string());
}

TEST(ElfManager, CancellationEndsAStalledFetchWithoutWriting) {
  Service s;
  s.svc.knobs([](auto& k) { k.stall = 30s; });
  auto m = s.manager();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    s.token.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_text(m, "T1", "1.2.3", s.token), "<cancelled>");
  // The service stalls for 30 s and the cancel comes after 200 ms, so ending within 5 s can only
  // be due to the token.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The thread uses the token inside s and must finish before s is destroyed; destroying a
  // joinable std::thread would also end the program. The checks above are EXPECTs, so a failure
  // there still reaches this join.
  canceller.join();
  EXPECT_EQ(s.files_in_cache(), 0u);
}

TEST(ElfManager, PercentEncoding) {
  EXPECT_EQ(fw::percent_encode("a7-B_9.~"), "a7-B_9.~");
  // The percent sign is encoded too, as %25, since otherwise text that already contains an escape
  // could not be told from an encoded character. Hex digits are upper case.
  EXPECT_EQ(fw::percent_encode("a b/?&%"), "a%20b%2F%3F%26%25");
}
