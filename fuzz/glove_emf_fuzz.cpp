// The glove's EMF and hand-model paths on arbitrary bytes. The first byte picks the path:
// even: calibration, spatial calibration and raw frames (postcard) through the solver and
// the structural offset; every pose and offset that comes out is finite or the channel was
// left unsolved. Odd: the rest as a URDF text through the reach planes, the IK joint table
// and the wrist-to-transmitter transform.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/algorithms/emf_solver.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sdk/devices/tovi_glove/emf_reach.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/structural.hpp"

namespace {

namespace es = tovi_sdk::algorithms::emf_solver;
using tovi_sdk::devices::tovi_glove::HandSide;

// Takes a length-prefixed piece (one byte of length / 4) off the front.
std::span<const std::uint8_t> piece(std::span<const std::uint8_t>& in) {
  if (in.empty()) return {};
  const std::size_t n = std::min<std::size_t>(std::size_t{in[0]} * 4, in.size() - 1);
  auto p = in.subspan(1, n);
  in = in.subspan(1 + n);
  return p;
}

void emf(std::span<const std::uint8_t> in) {
  auto calib = tovi_core::codec::from_postcard<es::EmfCalibrationData>(piece(in));
  if (!calib) return;
  if (calib->channels.size() > 64) return;  // a glove has five; keep the run short
  es::EmfSolver solver(*calib);
  const auto sp_bytes = piece(in);
  auto spatial = es::parse_spatial_calib(sp_bytes);
  if (spatial) (void)solver.apply_spatial_calibration(*spatial);
  const auto side = (in.empty() || in[0] & 1) ? HandSide::Right : HandSide::Left;
  while (!in.empty()) {
    auto raw = tovi_core::codec::from_postcard_prefix<es::EmfRawData>(in);
    if (!raw) return;
    in = raw->second;
    auto out = solver.solve(raw->first, "fuzz");
    if (out.poses.size() != solver.channels()) std::abort();
    for (const auto& p : out.poses) {
      const bool finite = std::isfinite(p.confidence) && std::isfinite(p.pose.position[0]) &&
                          std::isfinite(p.pose.position[1]) && std::isfinite(p.pose.position[2]);
      if (!finite) std::abort();
      if (p.confidence < 0 || p.confidence > 1.0001f) std::abort();
    }
    if (spatial) {
      const auto rec = tovi_sdk::devices::tovi_glove::handlers::structural_records(*spatial);
      tovi_sdk::devices::tovi_glove::handlers::apply_structural(out, rec, side);
    }
  }
}

void urdf(std::string_view text) {
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    auto g = tovi_sdk::devices::tovi_glove::emf_reach::reach_geometry_from_urdf(text, side);
    if (g && !g->available) std::abort();
  }
  auto table = tovi_sdk::algorithms::hand_ik_solver::hand_ik_joint_table(text);
  if (table && table->size() != 21) std::abort();
  (void)tovi_sdk::algorithms::hand_ik_solver::wrist_to_emf_tx_transform(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    emf(rest);
  } else {
    urdf(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
