// The tactile contact model: the residual and binary steps per frame beside the network's
// products through OpenBLAS sgemv, one training epoch of 10,000 frames beside its forward and
// backward products through OpenBLAS sgemm, the peak memory of a training run, and loading a
// trained model directory.
#include "../tovi_tactile_calibrator/tests/synthetic_bags.hpp"

#include <tovi_tactile_calibrator/contact_info.hpp>
#include <tovi_tactile_calibrator/contact_net.hpp>
#include <tovi_tactile_calibrator/inference.hpp>
#include <tovi_tactile_calibrator/loader.hpp>
#include <tovi_tactile_calibrator/safetensors.hpp>
#include <tovi_tactile_calibrator/train.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include "alternating.hpp"
#include "child_role.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#ifdef TOVI_BENCH_HAVE_OPENBLAS
#include <cblas.h>
// An OpenBLAS extension rather than part of the CBLAS interface, so it is declared here in case
// the cblas.h in use lacks it.
extern "C" void openblas_set_num_threads(int);
#endif

namespace fs = std::filesystem;
using namespace tovi_tactile_calibrator;

// Heap allocations of this process (operator new and Eigen's buffers both end in malloc), to
// show what one step allocates.
static std::atomic<std::uint64_t> g_allocs{0};
extern "C" void* __libc_malloc(std::size_t);
// Replaces malloc for the whole program and hands the request to glibc's own allocator; calling
// malloc here would recurse without end. Blocks still come from glibc's heap, so the ordinary free
// can release them. calloc, realloc and the aligned variants do not pass through here and are not
// counted.
extern "C" void* malloc(std::size_t n) {
  // Relaxed order is enough, since the counter guards no other data. It counts the allocations of
  // every thread.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace {

// The weights file of a freshly initialised network.
std::vector<std::uint8_t> random_weights(std::uint64_t seed) {
  // The generator is seeded explicitly, so one seed gives the same weights in each run.
  ChaCha12Rng rng(seed);
  return contact_net_weights(ContactNetT<float>::init(rng));
}

// The fixed seed makes every call return a model with the same weights, so benchmarks that build
// their own copies work on equal numbers. A failed build ends the program, as there would be
// nothing to measure.
ContactModel random_model() {
  auto model = build_contact_model(random_weights(3), blank_contact_model_files(0.0f).npz);
  if (!model) std::abort();
  return std::move(*model);
}

// Only the number of frames varies between callers; noise and offset are the same for all of them.
CalibrationBag frames_bag(std::uint32_t frames) {
  testing::SyntheticBagShape shape;
  shape.frames = frames;
  shape.noise_scale = 0.5;
  shape.offset = 0.0;
  return testing::synthetic_bag(shape);
}

void BM_ResidualInfer(benchmark::State& state) {
  ResidualInferState s = new_residual_state(random_model());
  const CalibrationBag bag = frames_bag(64);
  // The stamp is raised before it is passed, so the first frame gets 7,692 and the second 15,384.
  // It keeps rising when the frame index wraps from 63 to 0, so the state sees one continuous
  // stream although the bag repeats.
  std::uint64_t stamp = 0, allocs = 0, steps = 0;
  std::size_t f = 0;
  for (auto _ : state) {
    // Both spans view row f of the flat arrays in the bag without copying, so the bag must outlive
    // the call; row 2 of the pressure starts at 2 * TAXEL_COUNT.
    std::span<const float> frame(bag.pressure.data() + f * TAXEL_COUNT, TAXEL_COUNT);
    std::span<const double> q(bag.qpos.data() + f * QPOS_DIM, QPOS_DIM);
    // The counter is read right around the call, which keeps the allocations of the benchmark loop
    // out of the figure: 2,000 counted over 1,000 steps would show as 2 per frame.
    const auto before = g_allocs.load(std::memory_order_relaxed);
    auto out = contact_residual_infer(s, frame, q, stamp += 7'692);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    ++steps;
    benchmark::DoNotOptimize(out);
    f = (f + 1) % 64;
  }
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(steps);
}
BENCHMARK(BM_ResidualInfer);

void BM_BinaryInfer(benchmark::State& state) {
  ContactArrays a = default_contact_arrays();
  std::fill(a.z_threshold.begin(), a.z_threshold.end(), 2.0f);
  BinaryInferState s = new_binary_state(a);
  std::vector<float> z(TAXEL_COUNT);
  // Spreads the inputs over 0 to 4.95 on both sides of the 2.0 threshold: i = 1 gives 19 * 0.05 =
  // 0.95, below it, and i = 3 gives 57 * 0.05 = 2.85, above it.
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = static_cast<float>((i * 7919) % 100) * 0.05f;
  for (auto _ : state) benchmark::DoNotOptimize(contact_binary_infer(s, z));
}
BENCHMARK(BM_BinaryInfer);

void BM_OpenContactModel(benchmark::State& state) {
  // The process id in the name keeps benchmark processes running at the same time out of each
  // other's directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovi-tactile-bench-{}", ::getpid());
  if (!publish_contact_model(dir, random_weights(4), blank_contact_model_files(0.0f).npz, {})) std::abort();
  for (auto _ : state) {
    auto m = open_contact_model(dir);
    // Two separate failures: the call returned an error, or it succeeded but holds no model.
    if (!m || !*m) std::abort();
    benchmark::DoNotOptimize(m);
  }
  // With an error code, a failed removal does not throw and the finished benchmark keeps its
  // result.
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_OpenContactModel)->Unit(benchmark::kMillisecond);

// One epoch of the training loop on 10,000 frames (9,000 training rows in batches of 512, then
// the validation pass), exactly as a run does it.
struct EpochSetup {
  TrainingData data;
  std::vector<std::uint32_t> train_rows;
  EpochSetup() {
    const CalibrationBag bags[] = {frames_bag(10'000)};
    data = assemble_training_data(bags, std::nullopt, std::nullopt);
    // Rows 0 to 999 are held back for validation; BM_TrainEpoch10k takes the same rows with
    // topRows(1'000), so the two numbers must change together.
    for (std::uint32_t i = 1'000; i < 10'000; ++i) train_rows.push_back(i);
  }
};

void BM_TrainEpoch10k(benchmark::State& state) {
  // Static, so the 10,000 frames are built once even if the function is entered again. The
  // network, optimiser and generators below start afresh on each entry, with fixed seeds.
  static EpochSetup setup;
  ChaCha12Rng init(1), noise(2), order_rng(0);
  ContactNetT<float> net = ContactNetT<float>::init(init);
  AdamW<float> adam;
  EpochWork work;
  const auto& d = setup.data;
  // These are copies of the validation rows, made before the timed loop.
  RowMatrix<float> vx = d.states.topRows(1'000), vy = d.pressure.topRows(1'000), vm = d.mask.topRows(1'000);
  for (auto _ : state) {
    // Training continues from one iteration to the next: each epoch starts from the weights and
    // optimiser state the last one left.
    benchmark::DoNotOptimize(train_epoch(net, adam, d, setup.train_rows, order_rng, noise, work));
    // The forward pass leaves mu and sigma in work.pass, where the loss on the next line reads
    // them.
    net.forward(vx, work.pass, false);
    benchmark::DoNotOptimize(contact_nll(work.pass.mu, work.pass.sigma, vy, vm));
  }
  // A rate is iterations per second and kInvert turns it over: 3 epochs in 1.5 s give 2, reported
  // as 0.5 s per epoch.
  state.counters["s_per_epoch"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrainEpoch10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory of a whole training run on 10,000 frames (one epoch, then the
// calibration arrays and publication), measured in a process of its own beyond what it held
// before the run, beside the training tensors' T x 6,112 bytes.
constexpr const char* kTrainDirVar = "TOVI_BENCH_TRAIN_DIR";
// ru_maxrss is a high-water mark that never falls, so the run needs a fresh process; inside the
// benchmark process, earlier peaks would hide its growth. The bag is built before the first
// reading and so belongs to the baseline.
TOVI_BENCH_ROLE(train_peak_rss) {
  const fs::path dir = std::getenv(kTrainDirVar);
  const std::vector<CalibrationBag> bags = {frames_bag(10'000)};
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  TrainSink sink = [](TrainEvent) {};
  // Never cancels, so the run goes through to publication.
  CancelProbe cancel = [] { return false; };
  auto r = train_contact_model(bags, dir, std::nullopt, 1, std::nullopt, std::nullopt, sink, cancel);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in kilobytes. A failed run prints -1 in place of a growth.
  std::printf("grown_kb %ld\n", r ? after.ru_maxrss - before.ru_maxrss : -1L);
  return 0;
}

void BM_TrainRunPeakRss(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("tovi-tactile-train-{}", ::getpid());
    auto child = tovi_bench::start_role("train_peak_rss", {{kTrainDirVar, dir.string()}});
    const auto grown = child->line_starting("grown_kb ");
    // The child must have ended before its directory is removed, or it could still be writing
    // there.
    child->wait();
    // No line at all, when the child ended early, counts as -1 too; either failure shows as about
    // -0.001 MB.
    const long grown_kb = grown ? std::atol(grown->c_str()) : -1;
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.counters["peak_rss_growth_MB"] = static_cast<double>(grown_kb) / 1024.0;
    // 6,112 bytes are 1,528 floats per frame: 40 states, 744 pressures and 744 mask values. For
    // 10,000 frames that makes about 58.3 MB.
    state.counters["training_tensors_MB"] = 10'000.0 * 6'112.0 / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_TrainRunPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef TOVI_BENCH_HAVE_OPENBLAS
// The four matrix-vector products of one network pass (fc1, fc2, the two heads).
void BM_PeerSgemvProducts(benchmark::State& state) {
  // One thread, so that the figure is the plain arithmetic on a single core.
  openblas_set_num_threads(1);
  const ContactModel m = random_model();
  const BaselineMlp& n = *m.mlp;
  std::vector<float> x(40, 0.3f), h1(256), h2(256), mu(744), ls(744);
  for (auto _ : state) {
    // A row-major 256 x 40 matrix, hence the leading dimension 40. Beta 0 overwrites the output,
    // so no buffer needs clearing between iterations. Biases and activations are left out; the
    // four products together take 456,704 multiply-adds.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 256, 40, 1.0f, n.fc1_weight.data(), 40, x.data(), 1, 0.0f, h1.data(), 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 256, 256, 1.0f, n.fc2_weight.data(), 256, h1.data(), 1, 0.0f, h2.data(), 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 744, 256, 1.0f, n.mu_head_weight.data(), 256, h2.data(), 1, 0.0f, mu.data(), 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 744, 256, 1.0f, n.log_sigma_head_weight.data(), 256, h2.data(), 1, 0.0f,
                ls.data(), 1);
    benchmark::DoNotOptimize(ls.data());
  }
}
BENCHMARK(BM_PeerSgemvProducts);

// One residual inference and the network's four sgemv products in turns
// (tovi_bench::alternate), µs per frame.
void BM_ResidualInferAlternating(benchmark::State& state) {
  openblas_set_num_threads(1);
  ResidualInferState s = new_residual_state(random_model());
  const CalibrationBag bag = frames_bag(64);
  const ContactModel m = random_model();
  const BaselineMlp& n = *m.mlp;
  std::vector<float> x(40, 0.3f), h1(256), h2(256), mu(744), ls(744);
  // The stamp and frame index live outside the lambdas, so the residual state sees rising stamps
  // across all rounds.
  std::uint64_t stamp = 0;
  std::size_t f = 0;
  constexpr std::size_t kFrames = 5000;
  tovi_bench::alternate(
      state,
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              std::span<const float> frame(bag.pressure.data() + f * TAXEL_COUNT, TAXEL_COUNT);
              std::span<const double> q(bag.qpos.data() + f * QPOS_DIM, QPOS_DIM);
              benchmark::DoNotOptimize(contact_residual_infer(s, frame, q, stamp += 7'692));
              f = (f + 1) % 64;
            },
            kFrames);
      },
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              cblas_sgemv(CblasRowMajor, CblasNoTrans, 256, 40, 1.0f, n.fc1_weight.data(), 40, x.data(), 1, 0.0f, h1.data(), 1);
              cblas_sgemv(CblasRowMajor, CblasNoTrans, 256, 256, 1.0f, n.fc2_weight.data(), 256, h1.data(), 1, 0.0f, h2.data(), 1);
              cblas_sgemv(CblasRowMajor, CblasNoTrans, 744, 256, 1.0f, n.mu_head_weight.data(), 256, h2.data(), 1, 0.0f, mu.data(), 1);
              cblas_sgemv(CblasRowMajor, CblasNoTrans, 744, 256, 1.0f, n.log_sigma_head_weight.data(), 256, h2.data(), 1, 0.0f,
                          ls.data(), 1);
              benchmark::DoNotOptimize(ls.data());
            },
            kFrames);
      });
}
BENCHMARK(BM_ResidualInferAlternating)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

// The forward and backward products of one epoch (18 batches of up to 512 rows and the
// validation pass of 1,000 rows) through sgemm: the arithmetic floor of an epoch.
void BM_PeerSgemmEpochProducts(benchmark::State& state) {
  openblas_set_num_threads(1);
  ChaCha12Rng rng(1);
  const ContactNetT<float> net = ContactNetT<float>::init(rng);
  // The weights lie in one flat parameter array, each matrix at its own offset; the pointers are
  // valid only while net lives.
  const float* w1 = net.params.data() + net_offset(Fc1W);
  const float* w2 = net.params.data() + net_offset(Fc2W);
  const float* wm = net.params.data() + net_offset(MuW);
  const float* wl = net.params.data() + net_offset(LsW);
  // The layer buffers hold 1,000 rows because the validation pass reuses them; x and the hidden
  // gradients need only a batch of 512. gw has room for the weight gradients of both heads, one
  // behind the other.
  std::vector<float> x(512 * 40, 0.1f), h1(1000 * 256), h2(1000 * 256), mu(1000 * 744), ls(1000 * 744);
  std::vector<float> g1(512 * 256), g2(512 * 256), gw(744 * 256 * 2);
  // Beta 0 replaces the contents of c, beta 1 adds to them.
  auto mm = [](CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, const float* a, int lda, const float* b,
               int ldb, float* c, int ldc, float beta = 0.0f) {
    cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
  };
  std::vector<float> vx(1000 * 40, 0.1f);
  for (auto _ : state) {
    for (int start = 0; start < 9'000; start += 512) {
      // 17 full batches cover 8,704 rows, so the 18th has the remaining 296.
      const int b = std::min(512, 9'000 - start);
      // forward: x W1^T, h1 W2^T, h2 Wmu^T, h2 Wls^T
      mm(CblasNoTrans, CblasTrans, b, 256, 40, x.data(), 40, w1, 40, h1.data(), 256);
      mm(CblasNoTrans, CblasTrans, b, 256, 256, h1.data(), 256, w2, 256, h2.data(), 256);
      mm(CblasNoTrans, CblasTrans, b, 744, 256, h2.data(), 256, wm, 256, mu.data(), 744);
      mm(CblasNoTrans, CblasTrans, b, 744, 256, h2.data(), 256, wl, 256, ls.data(), 744);
      // backward: weight gradients g^T h and the gradients of the hidden layers g W
      mm(CblasTrans, CblasNoTrans, 744, 256, b, mu.data(), 744, h2.data(), 256, gw.data(), 256);
      // Written behind the first head's 744 x 256 gradients. The head outputs themselves serve as
      // the gradients here, since only the shapes matter for the time.
      mm(CblasTrans, CblasNoTrans, 744, 256, b, ls.data(), 744, h2.data(), 256, gw.data() + 744 * 256, 256);
      mm(CblasNoTrans, CblasNoTrans, b, 256, 744, mu.data(), 744, wm, 256, g2.data(), 256);
      // Both heads read h2, so its gradient is the sum of their two products: the line above
      // overwrites g2 and this one adds to it with beta 1.
      mm(CblasNoTrans, CblasNoTrans, b, 256, 744, ls.data(), 744, wl, 256, g2.data(), 256, 1.0f);
      mm(CblasTrans, CblasNoTrans, 256, 256, b, g2.data(), 256, h1.data(), 256, gw.data(), 256);
      // Needs the finished g2, and its result g1 feeds the gradient of the first layer's weights
      // below.
      mm(CblasNoTrans, CblasNoTrans, b, 256, 256, g2.data(), 256, w2, 256, g1.data(), 256);
      mm(CblasTrans, CblasNoTrans, 256, 40, b, g1.data(), 256, x.data(), 40, gw.data(), 40);
    }
    // Validation takes no backward products, only the four forward ones on all 1,000 rows at once.
    mm(CblasNoTrans, CblasTrans, 1000, 256, 40, vx.data(), 40, w1, 40, h1.data(), 256);
    mm(CblasNoTrans, CblasTrans, 1000, 256, 256, h1.data(), 256, w2, 256, h2.data(), 256);
    mm(CblasNoTrans, CblasTrans, 1000, 744, 256, h2.data(), 256, wm, 256, mu.data(), 744);
    mm(CblasNoTrans, CblasTrans, 1000, 744, 256, h2.data(), 256, wl, 256, ls.data(), 744);
    benchmark::DoNotOptimize(gw.data());
  }
}
BENCHMARK(BM_PeerSgemmEpochProducts)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
