// User-data bundles: export and import of about 1 GiB of calibration bags beside Info-ZIP's
// zip and unzip on the same files, and the peak memory of importing a zip bomb.
// BM_ImportAlternating imports the bundle and unzips it in turns (tovi_bench::alternate), the
// figure to compare them by. TOVI_BENCH_BUNDLE_BAGS sets the number of bags (17, about 1 GiB;
// at least 4, one per motion step).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>

#include "alternating.hpp"
#include "child_role.hpp"
#include "tovi_sdk/user_data/bundle.hpp"

namespace fs = std::filesystem;
using namespace tovi_sdk;

namespace {

// Unset gives 17. Text that is not a number reads as 0 through atoi, so it ends up at 4, as "2"
// does. The floor of 4 lets i % 4 + 1 in Fixture reach each of step1 to step4.
int bag_count() {
  const char* v = std::getenv("TOVI_BENCH_BUNDLE_BAGS");
  const int n = v ? std::atoi(v) : 17;
  return n < 4 ? 4 : n;
}
// The margin below the limit is only about 4 MB, so a larger load has to come from more bags, not
// from longer ones.
constexpr std::uint32_t kFrames = 20000;  // ~62.9 MB per bag, under the 64 MiB member limit

// Owns a temporary home with one user and the generated bags, shared by the benchmarks. The two
// zip paths are only names at first; the benchmarks create the files.
struct Fixture {
  fs::path root, home, run_dir, bundle, peer_zip;
  std::string user_id;
  std::uint64_t bag_bytes = 0;

  Fixture() {
    char tmpl[] = "/tmp/tovi-user-data-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USERPROFILE", home.c_str(), 1);
    // Built only after HOME and USERPROFILE point into the temporary directory, so that a home
    // looked up through them is not the real one.
    users::UserOps ops;
    user_id = ops.create_user("Bench", {}, {})->user_id;
    run_dir = *users::user_tactile_calibration_dir(user_id, "GL1") / "run_bench";
    fs::create_directories(run_dir);
    // A fixed seed makes the bags the same in each run, so compression figures stay comparable. It
    // carries on from bag to bag, so the pressure data is not simply repeated.
    std::uint32_t seed = 12345;
    for (int i = 0, bags = bag_count(); i < bags; ++i) {
      user_data::CalibrationBag b;
      b.pose = "bench";
      b.recorded_at = "2026-01-01T00:00:00Z";
      b.frames = kFrames;
      b.t.resize(kFrames);
      b.qpos.resize(std::size_t(kFrames) * 20);
      b.pressure.resize(std::size_t(kFrames) * 744);
      for (std::uint32_t f = 0; f < kFrames; ++f) {
        b.t[f] = f / 120.0;
        for (int j = 0; j < 20; ++j) b.qpos[std::size_t(f) * 20 + j] = std::sin(f * 0.01 + j);
        for (int p = 0; p < 744; ++p) {
          // Unsigned arithmetic wraps modulo 2^32. A seed whose top four bits are zero, about 1 in
          // 16, gives a pressed value of 0 to 4095: 0x0ABCDEF0 gives 0xCDE, 3294. Otherwise the
          // top three bits give noise of 0 to 7: 0x70000000 gives 3.
          seed = seed * 1664525u + 1013904223u;
          // Sensor-like: mostly a low baseline with some noise, a few pressed taxels.
          b.pressure[std::size_t(f) * 744 + p] = (seed >> 28) == 0 ? float((seed >> 8) & 0xFFF) : float((seed >> 29));
        }
      }
      auto bytes = user_data::encode_calibration_bag(b);
      // Sums the encoded size before zipping, the common basis for the throughput of both
      // directions.
      bag_bytes += bytes.size();
      // The index keeps names distinct when steps repeat: i = 5 gives step2_5.bag.
      std::ofstream(run_dir / ("step" + std::to_string(i % 4 + 1) + "_" + std::to_string(i) + ".bag"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    bundle = root / "bundle.zip";
    peer_zip = root / "peer.zip";
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
};

// Built on first call, which each benchmark makes before its timed loop. The zip bomb's child role
// never calls it, so generating bags does not add to that process's peak memory.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExportBundle(benchmark::State& st) {
  auto& f = fixture();
  users::UserOps ops;
  for (auto _ : st) {
    auto r = user_data::run_user_data_export(ops, f.user_id, f.bundle.string());
    if (!r) st.SkipWithError(r.error().to_string().c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.bag_bytes));
}

void BM_InfoZipZip(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    // zip updates an archive that already exists, so the old one goes first and each pass starts
    // from nothing.
    fs::remove(f.peer_zip);
    std::string cmd = "cd '" + f.run_dir.string() + "' && zip -q -r '" + f.peer_zip.string() + "' .";
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("zip failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.bag_bytes));
}

void BM_ImportBundle(benchmark::State& st) {
  auto& f = fixture();
  users::UserOps ops;
  // Reuses the bundle BM_ExportBundle left behind. When a filter runs this benchmark alone, one is
  // made here, outside the timed loop.
  if (!fs::exists(f.bundle)) (void)user_data::run_user_data_export(ops, f.user_id, f.bundle.string());
  for (auto _ : st) {
    auto r = user_data::run_user_data_import(ops, f.bundle.string());
    if (!r) st.SkipWithError(r.error().to_string().c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.bag_bytes));
}

void BM_InfoZipUnzip(benchmark::State& st) {
  auto& f = fixture();
  users::UserOps ops;
  if (!fs::exists(f.bundle)) (void)user_data::run_user_data_export(ops, f.user_id, f.bundle.string());
  fs::path out = f.root / "unzipped";
  for (auto _ : st) {
    // This removal falls inside the timed loop, unlike the one in BM_ImportAlternating.
    fs::remove_all(out);
    std::string cmd = "unzip -q -o '" + f.bundle.string() + "' -d '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("unzip failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.bag_bytes));
}

// Wall time, so that work done in a child process such as unzip counts too. A failed call marks
// the benchmark as failed but still returns its time.
double seconds_of(const std::function<bool()>& f, benchmark::State& st, const char* what) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) st.SkipWithError(what);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Import and unzip of the same bundle in turns: seconds per pass on each side.
void BM_ImportAlternating(benchmark::State& st) {
  auto& f = fixture();
  users::UserOps ops;
  if (!fs::exists(f.bundle)) (void)user_data::run_user_data_export(ops, f.user_id, f.bundle.string());
  fs::path out = f.root / "unzipped";
  tovi_bench::alternate(
      st,
      [&] {
        return seconds_of([&] { return bool(user_data::run_user_data_import(ops, f.bundle.string())); }, st,
                          "import failed");
      },
      [&] {
        // Cleared before seconds_of starts its clock, so deleting the previous pass's files is not
        // charged to unzip.
        fs::remove_all(out);
        const std::string cmd = "unzip -q -o '" + f.bundle.string() + "' -d '" + out.string() + "'";
        return seconds_of([&] { return std::system(cmd.c_str()) == 0; }, st, "unzip failed");
      });
  fs::remove_all(out);
  // The size of the bags before zipping, about 1019 for 17 bags, not that of the zip file.
  st.counters["bundle_MiB"] = static_cast<double>(f.bag_bytes) / 1048576.0;
}

// A bundle whose one member inflates to 1 GiB of zeros, imported in a process of its own so that
// its peak resident set is its own: the whole process's peak, and how far the import raised it
// beyond what the process held before it.
constexpr const char* kBombVar = "TOVI_BENCH_BOMB";
// Exits with 0 only when the import is refused with exactly this text, so a reworded message makes
// the benchmark report an error.
TOVI_BENCH_ROLE(import_zip_bomb) {
  // ru_maxrss is a high-water mark, in KiB on Linux, and never falls. The difference is 0 when the
  // import stays below the earlier peak.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  users::UserOps ops;
  auto r = user_data::run_user_data_import(ops, std::getenv(kBombVar));
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("peak_kib %ld %ld\n", after.ru_maxrss, after.ru_maxrss - before.ru_maxrss);
  return !r && r.error().text == "zip entry exceeds user data bundle size limits" ? 0 : 1;
}

void BM_ImportZipBombPeakRss(benchmark::State& st) {
  auto& f = fixture();
  fs::path bomb = f.root / "bomb.zip";
  if (!fs::exists(bomb)) {
    fs::path src = f.root / "bomb-src";
    fs::create_directories(src / "devices");
    // 1073741824 bytes is 16 times the 64 MiB member limit. The zeros are deleted once zipped,
    // leaving only the small archive.
    std::string cmd = "cd '" + src.string() + "' && head -c 1073741824 /dev/zero > devices/zeros.bin && zip -q '" +
                      bomb.string() + "' devices/zeros.bin && rm -f devices/zeros.bin";
    if (std::system(cmd.c_str()) != 0) {
      st.SkipWithError("cannot build the zip bomb");
      return;
    }
  }
  double peak_mib = 0, growth_mib = 0;
  for (auto _ : st) {
    auto child = tovi_bench::start_role("import_zip_bomb", {{kBombVar, bomb.string()}});
    const auto peak = child->line_starting("peak_kib ");
    if (child->wait() != 0) st.SkipWithError("bomb was not refused");
    // Stays -1 when the child printed no figures, which shows as a slightly negative counter
    // instead of a believable 0.
    long peak_kib = -1, growth_kib = -1;
    if (peak) std::sscanf(peak->c_str(), "%ld %ld", &peak_kib, &growth_kib);
    peak_mib = static_cast<double>(peak_kib) / 1024.0;
    growth_mib = static_cast<double>(growth_kib) / 1024.0;
  }
  st.counters["peak_rss_MiB"] = peak_mib;
  st.counters["peak_rss_growth_MiB"] = growth_mib;
}

}  // namespace

// Iterations are fixed because one pass handles about 1 GiB. Real time is used since zip and unzip
// spend their CPU time in other processes.
BENCHMARK(BM_ExportBundle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_InfoZipZip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ImportBundle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_InfoZipUnzip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ImportAlternating)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ImportZipBombPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
