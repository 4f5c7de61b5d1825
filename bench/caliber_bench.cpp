// The IK front per EMF frame (5 fingers), sequential and parallel, warm-started and cold, beside
// Orocos KDL's Levenberg-Marquardt position IK on the same finger chains and targets, at KDL's
// default tolerance and at the position error ours reaches. Per solve each case also reports the
// pool's worker wake-ups, the caller's sleeps and the whole process's CPU time.
//
// Sequential and parallel do the same work (their results are bitwise equal), so any difference
// between them is either the pool's or the machine's. To tell the two apart:
// - every run of a case replays the same frames in the same order from the same state: a fixed
//   number of whole passes over the trajectory, after one untimed pass when warm;
// - a second sequential case (mode 2) does exactly what mode 0 does: the spread between the two
//   is the noise floor of this machine (A/A);
// - BM_SolveFingersAlternating runs sequential, parallel and sequential again on three solvers
//   fed the same frames, one pass each in turn (the order rotating from round to round), and
//   reports per side the minimum and the median over the rounds of the time per frame, the CPU
//   per frame of the caller and of the pool's workers, and the workers' wake-ups per frame.
//   Passes of the three sides are interleaved a few milliseconds apart, so a change of clock
//   speed or of vCPU placement hits all three alike.
#include <tovi_caliber/api/solve_ik.hpp>
#include <tovi_caliber/builtin_urdf.hpp>
#include <tovi_caliber/finger_fk.hpp>
#include <tovi_caliber/kinematic_tree.hpp>
#include <tovi_caliber/urdf_tools.hpp>
#include <tovi_core/platform/thread.hpp>
#include <tovi_testing/thread_stats.hpp>

#include <benchmark/benchmark.h>

#include "alternating.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#ifdef TOVI_BENCH_HAVE_KDL
#include <kdl/chain.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#endif

using namespace tovi_caliber;
using namespace tovi_caliber::api;

namespace {

constexpr std::size_t kFrames = 240;  // two seconds of a 120 Hz stream

struct Fixture {
  std::string wrist_text;
  HandChainModel model;
  std::vector<std::array<FingerObservation, 5>> frames;
  std::vector<std::array<double, 21>> angles;

  Fixture() {
    wrist_text = reroot_urdf(builtin_hand_urdf(), tx_base_to_wrist_base_args()).value();
    auto solver = IkApiSolver::from_urdf_str(wrist_text);
    model = *solver.value().finger_solver(0).hand_model();
    const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
    // A slow open-close motion: each joint moves between 25% and 75% of its range.
    for (std::size_t t = 0; t < kFrames; ++t) {
      std::array<double, 21> a{};
      const double phase = 2.0 * M_PI * static_cast<double>(t) / static_cast<double>(kFrames);
      for (std::size_t f = 0; f < 5; ++f) {
        const std::size_t n = f == 0 ? 5 : 4;
        for (std::size_t k = 0; k < n; ++k) {
          const double lo = l[f][k].lower, hi = l[f][k].upper;
          const double mid = 0.5 * (lo + hi), amp = 0.25 * (hi - lo);
          a[finger_angle_offset(f) + k] = mid + amp * std::sin(phase + 0.3 * static_cast<double>(k + f));
        }
      }
      std::array<FingerObservation, 5> obs{};
      for (std::size_t f = 0; f < 5; ++f) {
        const std::size_t n = f == 0 ? 5 : 4;
        set_finger_angles(model, f, std::span<const double>(a.data() + finger_angle_offset(f), n));
        const RigidTransform p = coil_pose(model, f);
        for (std::size_t c = 0; c < 4; ++c) obs[f].orientation[c] = static_cast<float>(p.rotation[c]);
        for (std::size_t c = 0; c < 3; ++c) obs[f].position[c] = static_cast<float>(p.translation[c]);
      }
      frames.push_back(obs);
      angles.push_back(a);
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Sleeps of the pool's workers (each one is a wake-up later) and of the calling thread, and CPU time.
struct Switches {
  long workers = 0;
  long caller = 0;
  double cpu_s = 0.0;              // the whole process
  std::int64_t worker_cpu_ns = 0;  // the pool's workers

  static Switches now() {
    Switches s;
    const tovi_testing::ThreadTotals w = tovi_testing::named_thread_totals("caliber-ik-");
    s.workers = w.sleeps;
    s.worker_cpu_ns = w.cpu_ns;
    s.caller = tovi_testing::voluntary_switches("/proc/thread-self");
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    s.cpu_s = static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    return s;
  }
};

// Per solve: worker wake-ups, caller sleeps and process CPU, beside the position errors.
void report(benchmark::State& state, const Switches& before, double max_err, double sum_err, std::size_t fingers) {
  const Switches after = Switches::now();
  const auto n = static_cast<double>(state.iterations());
  state.counters["worker_wakeups"] = static_cast<double>(after.workers - before.workers) / n;
  state.counters["caller_sleeps"] = static_cast<double>(after.caller - before.caller) / n;
  state.counters["proc_cpu_us"] = (after.cpu_s - before.cpu_s) * 1e6 / n;
  state.counters["max_pos_err_mm"] = max_err * 1000.0;
  state.counters["mean_pos_err_mm"] = fingers == 0 ? 0.0 : sum_err * 1000.0 / static_cast<double>(fingers);
}

// How a case solves: one after the other, on the pool, or one after the other again (A/A).
enum Mode : int { kSequential = 0, kParallel = 1, kSequentialAgain = 2 };

const char* mode_name(std::int64_t mode) {
  return mode == kParallel ? "parallel" : mode == kSequentialAgain ? "sequential_aa" : "sequential";
}

// A solver in the given mode, warm-started by one untimed pass over the trajectory when warm.
std::unique_ptr<IkApiSolver> make_solver(std::int64_t mode, bool warm) {
  const Fixture& fx = fixture();
  auto solver = std::make_unique<IkApiSolver>(IkApiSolver::from_urdf_str(fx.wrist_text).value());
  if (mode == kParallel && !solver->set_parallel(true).ok()) return nullptr;
  if (warm) {
    for (const auto& obs : fx.frames) benchmark::DoNotOptimize(solver->solve_fingers(obs));
  }
  return solver;
}

// Whole passes per run: each run replays the same frames, whatever the iteration count would
// have been.
constexpr std::size_t kPasses = 8;

double min_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

void BM_SolveFingers(benchmark::State& state) {
  const std::int64_t mode = state.range(0);
  const bool warm = state.range(1) != 0;
  const Fixture& fx = fixture();
  const auto solver = make_solver(mode, warm);
  if (!solver) {
    state.SkipWithError("pool");
    return;
  }
  std::size_t i = 0;
  double max_err = 0.0, sum_err = 0.0;
  std::size_t fingers = 0;
  const Switches before = Switches::now();
  for (auto _ : state) {
    if (!warm) solver->reset_all();
    const HandIkResult r = solver->solve_fingers(fx.frames[i]);
    benchmark::DoNotOptimize(r);
    for (double e : r.solution.position_error) {
      max_err = std::max(max_err, e);
      sum_err += e;
      ++fingers;
    }
    i = (i + 1) % kFrames;
  }
  report(state, before, max_err, sum_err, fingers);
  state.SetLabel(std::string(mode_name(mode)) + (warm ? "/warm" : "/cold"));
}
BENCHMARK(BM_SolveFingers)
    ->ArgNames({"parallel", "warm"})
    ->Args({kSequential, 1})
    ->Args({kParallel, 1})
    ->Args({kSequentialAgain, 1})
    ->Args({kSequential, 0})
    ->Args({kParallel, 0})
    ->Args({kSequentialAgain, 0})
    ->Iterations(kFrames * kPasses)
    ->ComputeStatistics("min", min_of)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

std::int64_t thread_cpu_ns() { return tovi_core::platform::current_thread_cpu_ns(); }

double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Per pass, per frame: wall time, the caller's CPU, the workers' CPU and wake-ups (us, us, us, count).
struct PassFigures {
  std::vector<double> wall_us, caller_cpu_us, worker_cpu_us, wakeups;
};

void BM_SolveFingersAlternating(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  const Fixture& fx = fixture();
  constexpr std::array<std::int64_t, 3> kModes{kSequential, kParallel, kSequentialAgain};
  std::array<std::unique_ptr<IkApiSolver>, 3> solvers;
  for (std::size_t m = 0; m < 3; ++m) {
    solvers[m] = make_solver(kModes[m], warm);
    if (!solvers[m]) {
      state.SkipWithError("pool");
      return;
    }
  }
  std::array<PassFigures, 3> fig;
  std::array<HandIkResult, 3> last{};
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t m = (round + j) % 3;
      IkApiSolver& solver = *solvers[m];
      const Switches s0 = Switches::now();
      const std::int64_t cpu0 = thread_cpu_ns();
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& obs : fx.frames) {
        if (!warm) solver.reset_all();
        last[m] = solver.solve_fingers(obs);
        benchmark::DoNotOptimize(last[m]);
      }
      const auto t1 = std::chrono::steady_clock::now();
      const std::int64_t cpu1 = thread_cpu_ns();
      const Switches s1 = Switches::now();
      constexpr auto n = static_cast<double>(kFrames);
      fig[m].wall_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / n);
      fig[m].caller_cpu_us.push_back(static_cast<double>(cpu1 - cpu0) * 1e-3 / n);
      fig[m].worker_cpu_us.push_back(static_cast<double>(s1.worker_cpu_ns - s0.worker_cpu_ns) * 1e-3 / n);
      fig[m].wakeups.push_back(static_cast<double>(s1.workers - s0.workers) / n);
    }
    ++round;
  }
  // The three sides solved the same frames from the same state: their results must agree.
  for (std::size_t m = 1; m < 3; ++m) {
    if (std::memcmp(&last[m].solution, &last[0].solution, sizeof(IkSolution)) != 0) {
      state.SkipWithError("sides disagree");
      return;
    }
  }
  const char* keys[3] = {"seq", "par", "aa"};
  for (std::size_t m = 0; m < 3; ++m) {
    const std::string k = keys[m];
    state.counters[k + "_min_us"] = min_of(fig[m].wall_us);
    state.counters[k + "_med_us"] = median_of(fig[m].wall_us);
    state.counters[k + "_cpu_us"] = median_of(fig[m].caller_cpu_us) + median_of(fig[m].worker_cpu_us);
  }
  state.counters["par_worker_cpu_us"] = median_of(fig[1].worker_cpu_us);
  state.counters["par_wakeups"] = median_of(fig[1].wakeups);
  state.counters["par_wakeups_max"] = *std::max_element(fig[1].wakeups.begin(), fig[1].wakeups.end());
  state.counters["par/seq_min"] = min_of(fig[1].wall_us) / min_of(fig[0].wall_us);
  state.counters["aa/seq_min"] = min_of(fig[2].wall_us) / min_of(fig[0].wall_us);
  state.counters["par/seq_med"] = median_of(fig[1].wall_us) / median_of(fig[0].wall_us);
  state.counters["aa/seq_med"] = median_of(fig[2].wall_us) / median_of(fig[0].wall_us);
  state.SetLabel(warm ? "warm" : "cold");
}
// Nine rounds: the minimum and median are over nine passes per side.
BENCHMARK(BM_SolveFingersAlternating)
    ->ArgNames({"warm"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef TOVI_BENCH_HAVE_KDL

// The finger chains of the description as KDL chains: each URDF joint becomes a fixed segment
// carrying its origin, then (for a revolute joint) a rotation about its axis.
std::array<KDL::Chain, 5> kdl_chains() {
  auto robot = tovi_core::urdf::parse_urdf(builtin_hand_urdf()).value();
  const KinematicTree tree = KinematicTree::from_robot(robot).value();
  std::array<KDL::Chain, 5> chains;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t j : tree.chain_to(*tree.find_joint(kCoilJointNames[f]))) {
      const TreeJoint& tj = tree.joints()[j];
      const auto& q = tj.origin.rotation;
      const KDL::Frame origin(KDL::Rotation::Quaternion(q[0], q[1], q[2], q[3]),
                              KDL::Vector(tj.origin.translation[0], tj.origin.translation[1], tj.origin.translation[2]));
      chains[f].addSegment(KDL::Segment(KDL::Joint(KDL::Joint::Fixed), origin));
      if (tj.kind == JointKind::Revolute) {
        chains[f].addSegment(KDL::Segment(
            KDL::Joint(KDL::Vector::Zero(), KDL::Vector(tj.axis.x(), tj.axis.y(), tj.axis.z()), KDL::Joint::RotAxis),
            KDL::Frame::Identity()));
      }
    }
  }
  return chains;
}

// KDL's default tolerance (1e-5 on the weighted task-space error) ends about 0.01 mm from the
// target; the matched tolerance stops it at the 1 mm our solver tracks to (its warm max_pos_err_mm),
// so both sides do the same work.
constexpr double kKdlDefaultEps = 1e-5;
constexpr double kKdlMatchedEps = 1e-3;

// One KDL LMA solver per finger chain, started from the rest angles (cold) or from its last
// answer (warm).
struct KdlHand {
  std::array<KDL::Chain, 5> chains = kdl_chains();  // the solvers hold references to these
  std::vector<std::unique_ptr<KDL::ChainIkSolverPos_LMA>> solvers;
  std::array<KDL::JntArray, 5> q, q_out, rest;
  double max_err = 0.0, sum_err = 0.0;
  std::size_t fingers = 0;

  KdlHand(const KdlHand&) = delete;
  KdlHand& operator=(const KdlHand&) = delete;
  explicit KdlHand(double eps) {
    const JointLimits limits = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
    for (std::size_t f = 0; f < 5; ++f) {
      solvers.push_back(std::make_unique<KDL::ChainIkSolverPos_LMA>(chains[f], eps));
      const unsigned n = chains[f].getNrOfJoints();
      q[f] = KDL::JntArray(n);
      q_out[f] = KDL::JntArray(n);
      rest[f] = KDL::JntArray(n);
      const auto r = QpIkSolver::rest_angles_for(f, limits, n);
      for (unsigned k = 0; k < n; ++k) rest[f](k) = r[k];
      q[f] = rest[f];
    }
  }

  // The five fingers of one frame; the position errors are summed up when `measure`.
  void solve(const std::array<FingerObservation, 5>& obs, bool warm, bool measure) {
    for (std::size_t f = 0; f < 5; ++f) {
      const FingerObservation& o = obs[f];
      const KDL::Frame target(
          KDL::Rotation::Quaternion(o.orientation[0], o.orientation[1], o.orientation[2], o.orientation[3]),
          KDL::Vector(o.position[0], o.position[1], o.position[2]));
      const KDL::JntArray& init = warm ? q[f] : rest[f];
      solvers[f]->CartToJnt(init, target, q_out[f]);
      q[f] = q_out[f];
      if (measure) {
        const double e = KDL::diff(solvers[f]->T_base_head, target).vel.Norm();
        max_err = std::max(max_err, e);
        sum_err += e;
        ++fingers;
      }
    }
    benchmark::DoNotOptimize(q_out);
  }
};

void BM_KdlLma(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  const bool matched = state.range(1) != 0;
  const double eps = matched ? kKdlMatchedEps : kKdlDefaultEps;
  const Fixture& fx = fixture();
  KdlHand kdl(eps);
  if (warm) {
    for (const auto& obs : fx.frames) kdl.solve(obs, true, false);
  }
  std::size_t i = 0;
  const Switches before = Switches::now();
  for (auto _ : state) {
    kdl.solve(fx.frames[i], warm, true);
    i = (i + 1) % kFrames;
  }
  report(state, before, kdl.max_err, kdl.sum_err, kdl.fingers);
  state.SetLabel(std::string("kdl_lma/") + (warm ? "warm" : "cold") + (matched ? "/matched" : "/default"));
}
BENCHMARK(BM_KdlLma)
    ->ArgNames({"warm", "matched"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// IK cold, sequential, beside KDL's LMA at the matched tolerance, in turns (tovi_bench::alternate):
// each side solves one whole pass over the trajectory per round, every frame from the rest angles,
// and reports its time per frame (us). The mean position error of each side is reported beside.
void BM_IkColdSequentialVsKdl(benchmark::State& state) {
  const Fixture& fx = fixture();
  const auto ours = make_solver(kSequential, false);
  KdlHand kdl(kKdlMatchedEps);
  double our_err = 0.0;
  std::size_t our_fingers = 0;
  tovi_bench::alternate(
      state,
      [&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& obs : fx.frames) {
          ours->reset_all();
          const HandIkResult r = ours->solve_fingers(obs);
          benchmark::DoNotOptimize(r);
          for (double e : r.solution.position_error) our_err += e;
          our_fingers += 5;
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
               static_cast<double>(kFrames);
      },
      [&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& obs : fx.frames) kdl.solve(obs, false, true);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
               static_cast<double>(kFrames);
      });
  if (our_fingers > 0) state.counters["ours_mean_pos_err_mm"] = our_err * 1000.0 / static_cast<double>(our_fingers);
  if (kdl.fingers > 0) {
    state.counters["peer_mean_pos_err_mm"] = kdl.sum_err * 1000.0 / static_cast<double>(kdl.fingers);
  }
  state.SetLabel("us per frame: ours IK cold sequential, peer KDL LMA cold matched");
}
BENCHMARK(BM_IkColdSequentialVsKdl)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace
