/*
 * Collects calibration results into one data object, renders it as a Markdown report and
 * optionally saves it to disk. Building and rendering are separate steps, so the text depends on
 * the data object alone, and file naming takes the hand and timestamp from that same object. The
 * entry point at the end is driven by an environment variable, runs build, render and write in
 * that order, and turns errors into a line on stderr.
 */
#include "tovi_caliber/report.hpp"
#include "tovi_core/platform/system.hpp"

#include "tovi_caliber/evaluation.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <tovi_core/platform/files.hpp>
#include <tovi_core/platform/system.hpp>
#include <tovi_core/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace tovi_caliber {

namespace {

using tovi_core::text::f64_fixed;

std::string fx(double v, int p) { return f64_fixed(v, p); }
std::string fxp(double v, int p) { return f64_fixed(v, p, true); }

void line(std::string& out, std::string_view s) {
  out += s;
  out += '\n';
}

}  // namespace

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  (void)tovi_core::platform::local_time(now, tm);
  // The format yields 19 characters, so 32 bytes leave ample room; strftime returns the length
  // without the terminator, which is what the string constructor needs.
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Passing a timestamp makes the output repeatable; without one the local clock is used. The
// evaluation has to come before the cost breakdown, which takes its result. Note the two sources
// of angles: the breakdown uses the calibrated ones from the inputs, while the IK section solves
// for its own.
CalibrationReportData build_report_data(const ReportInputs& in, std::optional<std::string> timestamp) {
  CalibrationReportData d;
  d.hand = is_left_hand_urdf(in.wrist_urdf) ? "left" : "right";
  d.timestamp = timestamp ? std::move(*timestamp) : local_timestamp();
  auto evals = evaluate_poses(in.tx_urdf_path, in.fitted, in.poses, in.angles, in.limits);
  // Failure here is a contract violation, unlike an IK failure, which is kept as a string in d.ik
  // and printed in Section 3.
  if (!evals) contract_violation(evals.error());
  d.weights = sigma_table(in.weights);
  d.breakdown = cost_breakdown(in.fitted, in.initial, in.poses, in.angles, in.weights, in.limits, evals.value());
  d.ik = run_ik_report(in.wrist_urdf, in.fitted, in.poses, in.limits);
  d.parameters = parameter_table(in.initial, in.fitted);
  return d;
}

std::string write_calibration_report(const CalibrationReportData& d) {
  std::string o;
  // Only a capacity hint to avoid repeated regrowth while lines are appended; longer reports still
  // work.
  o.reserve(32 * 1024);
  line(o, "# 基础矫正报告");
  line(o, "");
  line(o, "| 字段 | 值 |");
  line(o, "|------|------|");
  line(o, fmt::format("| Hand | `{}` |", d.hand));
  line(o, fmt::format("| Timestamp | {} |", d.timestamp));
  line(o, "");

  line(o, "## Section 1: Weights & 适用关系");
  line(o, "");
  line(o, fmt::format("### σ 值表（{} 项）", d.weights.rows.size()));
  line(o, "");
  line(o, "| 字段名 | 单位 | σ 值 | 1/σ² | 用途 |");
  line(o, "|--------|------|------|------|------|");
  for (const SigmaRow& r : d.weights.rows) {
    // Angular sigmas also get a degree value, chosen by the exact unit string "rad": 0.1 prints as
    // 0.1000 (5.7°).
    const std::string sigma = r.unit == "rad" ? fmt::format("{} ({}°)", fx(r.sigma, 4), fx(r.sigma * kRadToDeg, 1))
                                              : fx(r.sigma, 4);
    // The 1/σ² column is the factor applied to the squared raw residual, so a sigma of 2 shows
    // 0.2500.
    line(o, fmt::format("| `{}` | {} | {} | {} | {} |", r.name, r.unit, sigma, fx(1.0 / (r.sigma * r.sigma), 4),
                        r.description));
  }
  line(o, "");
  line(o, "### Cost 配置开关");
  line(o, "");
  line(o, "| 字段名 | 当前值 | 含义 |");
  line(o, "|--------|--------|------|");
  line(o, fmt::format("| `enable_legacy_skeleton_meta_ratio` | `{}` | 是否恢复旧的 meta_pos.x/z ÷ finger_length 比例项；默认关闭时 "
                      "skeleton_ratio 为 20 维 |",
                      d.weights.enable_legacy_skeleton_meta_ratio ? "true" : "false"));
  line(o, "");
  line(o, "### Pose × Cost 适用关系矩阵");
  line(o, "");
  line(o, "| Cost 项 | palmFlat | pinchLoop_* | tableTop |");
  line(o, "|---------|:--------:|:-----------:|:--------:|");
  // Hand-written table, not derived from the residual code. When a pose branch in
  // evaluate_residuals gains or loses a term, the matching flag here must be changed too, or the
  // report will describe a different cost.
  struct Applies {
    const char* label;
    bool flat, pinch, table;
  };
  static constexpr Applies kMatrix[] = {
      {"FK pos / rot", true, true, true},
      {"theta_ref penalty (ref = zeros)", true, false, false},
      {"coplanar (tip y 离 XZ 面)", true, false, false},
      {"orientation (tip Z 偏离)", true, false, false},
      {"mcp_x_zero (PIP.x 对齐 meta.x)", true, false, true},
      {"pinch_contact (tip-to-tip 距离)", false, true, false},
      {"tabletop_theta ([+90°,0,0,0] 拉)", false, false, true},
      {"hyperextension (反弓)", true, true, true},
  };
  auto mark = [](bool b) { return b ? "✅" : "❌"; };
  for (const Applies& a : kMatrix)
    line(o, fmt::format("| {} | {} | {} | {} |", a.label, mark(a.flat), mark(a.pinch), mark(a.table)));
  line(o, "");
  line(o, "### 全局 cost 项（与 pose 无关）");
  line(o, "");
  line(o, "| Cost 名 | σ 字段 | 涉及参数 |");
  line(o, "|---------|--------|----------|");
  // Also maintained by hand, with the row count fixed in the type: a new global term needs both a
  // new row and a larger count. These are the terms evaluate_residuals appends once, after its
  // loop over the poses.
  static constexpr std::array<std::array<const char*, 3>, 9> kGlobals{{
      {"emf_rx_range (四指 RX pos+rot 正则)", "sigma_rx_pos / sigma_rx_rot", "fingers[1..5].emf_rx_pos / emf_rx_rpy"},
      {"emf_base_ratio (base→MCP/wrist 比率)", "sigma_emf_base_ratio", "emf_tx + meta_pos"},
      {"emf_base_abs (base→MCP/wrist 距离)", "sigma_emf_base_abs", "emf_tx + meta_pos"},
      {"emf_base_lateral (base.x 对称)", "sigma_emf_base_lateral", "emf_tx_pos.x + 4 指 meta.x"},
      {"emf_base_wrist (base→wrist XZ 距离)", "sigma_emf_base_wrist", "emf_tx_pos"},
      {"emf_tx_rpy 拉向 0 (整体)", "sigma_emf_tx_rpy", "emf_tx_rpy.{roll,pitch,yaw}"},
      {"emf_tx_pos.x 紧拉到 base", "sigma_emf_tx_pos_x", "emf_tx_pos.x"},
      {"emf_tx_pitch 紧拉到 base", "sigma_emf_tx_pitch", "emf_tx_rpy.pitch"},
      {"skeleton_ratio (默认 20 维比例正则)", "sigma_skeleton_ratio",
       "全部 bones；legacy 开关开启后包含 meta_pos.x/z（5 指）"},
  }};
  for (const auto& g : kGlobals) line(o, fmt::format("| {} | `{}` | {} |", g[0], g[1], g[2]));
  line(o, "");

  line(o, "## Section 2: Per-Pose Residual & Weighted Cost");
  line(o, "");
  line(o, "> 公式：加权 cost = (原始 residual)² / σ²；占比 = 该项加权 cost / 该 pose 总加权 cost。");
  line(o, "");
  const CostBreakdown& b = d.breakdown;
  // Table A splits the pose's cost by term and table B splits just its FK part by finger, so the
  // percentages in the two tables have different denominators.
  for (const PoseCostBreakdown& p : b.poses) {
    line(o, fmt::format("### Pose: `{}`", p.pose));
    line(o, "");
    line(o, "**表 A：各 cost 项**");
    line(o, "");
    line(o, "| Cost 项 | 原始 residual | 加权 cost | 占比 |");
    line(o, "|---------|--------------|----------|------|");
    for (const CostTermRow& t : p.terms)
      line(o, fmt::format("| {} | {} | {} | {}% |", t.label, t.raw_residual, fx(t.weighted, 4), fx(t.share, 1)));
    line(o, fmt::format("| **该 pose 合计** | — | **{}** | **100.0%** |", fx(p.total, 4)));
    line(o, "");
    line(o, "**表 B：FK pos / rot 按手指展开**");
    line(o, "");
    line(o, "| Finger | pos_err mm | rot_err deg | 该指加权 cost (pos / rot / sum) | 占该 pose FK 加权 cost % |");
    line(o, "|--------|-----------|-------------|--------------------------------|------------------------|");
    for (const FingerCostRow& f : p.fingers)
      line(o, fmt::format("| {} | {} | {} | {} / {} / {} | {}% |", f.finger, fx(f.pos_err_mm, 2), fx(f.rot_err_deg, 2),
                          fx(f.weighted_pos, 4), fx(f.weighted_rot, 4), fx(f.weighted_pos + f.weighted_rot, 4),
                          fx(f.share, 1)));
    line(o, "");
  }
  line(o, "### 全局汇总");
  line(o, "");
  line(o, "| 项 | 加权 cost | 占总 cost % |");
  line(o, "|----|----------|------------|");
  // Percentage of the grand total. The guard avoids dividing zero by zero when the total cost is
  // 0, in which case each share prints as 0.0; otherwise 2.5 out of 10 gives 25.0.
  auto share = [&](double v) { return b.grand_total > 0.0 ? v / b.grand_total * 100.0 : 0.0; };
  for (const PoseCostBreakdown& p : b.poses)
    line(o, fmt::format("| pose: `{}` | {} | {}% |", p.pose, fx(p.total, 4), fx(share(p.total), 1)));
  for (const GlobalCostItem& g : b.globals)
    line(o, fmt::format("| global: {} | {} | {}% |", g.label, fx(g.value, 4), fx(share(g.value), 1)));
  line(o, fmt::format("| **总和** | **{}** | **100.0%** |", fx(b.grand_total, 4)));
  line(o, "");

  line(o, "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)");
  line(o, "");
  // d.ik holds either an error message or the per-pose results, so a failed IK run costs this
  // section alone and Section 4 is still written.
  if (const auto* err = std::get_if<std::string>(&d.ik)) {
    line(o, fmt::format("> **错误**：IK 子流程失败 —— {}", *err));
    line(o, "");
  } else {
    for (const IkPoseReport& p : std::get<std::vector<IkPoseReport>>(d.ik)) {
      line(o, fmt::format("### Pose: `{}`", p.pose));
      line(o, "");
      line(o, "| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | hyperext | theta (deg) |");
      line(o, "|--------|-----------------|--------------|---------------|----------|-------------|");
      for (const IkFingerRow& f : p.fingers) {
        std::string theta;
        // Joined by the actual number of angles, since that may differ between fingers; the
        // separator goes before each element except the first, which leaves no trailing comma.
        for (std::size_t k = 0; k < f.angles_deg.size(); ++k) {
          if (k > 0) theta += ", ";
          theta += fxp(f.angles_deg[k], 1);
        }
        line(o, fmt::format("| {} | {} | {} | {} | {} | [{}] |", f.finger, fx(f.confidence, 3), fx(f.pos_err_mm, 2),
                            fx(f.rot_err_deg, 2), f.hyperext ? "yes" : "—", theta));
      }
      line(o, "");
      line(o, fmt::format("**汇总**：avg_conf = {}，min_conf = {}（`{}`），avg_pos = {} mm，avg_rot = {}°", fx(p.avg_conf, 3),
                          fx(p.min_conf, 3), p.min_finger, fx(p.avg_pos, 2), fx(p.avg_rot, 2)));
      line(o, "");
    }
  }

  line(o, "## Section 4: HandModel 决策变量优化前后对比 (61 维)");
  line(o, "");
  line(o, "> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。");
  line(o, "> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。");
  line(o, "");
  line(o, "| 字段名 | 单位 | init | opt | Δ |");
  line(o, "|--------|------|------|-----|---|");
  // The delta is taken from the unrounded values, so it can differ from the two printed columns in
  // the last digit: 10.00004 and 10.00006 print as 10.0000 and 10.0001, yet the delta rounds to 0.
  for (const ParameterRow& r : d.parameters)
    line(o, fmt::format("| `{}` | {} | {} | {} | {} |", r.name, r.unit, fx(r.initial, 4), fx(r.calibrated, 4),
                        fxp(r.calibrated - r.initial, 4)));
  line(o, "");
  return o;
}

// Turns the timestamp into something usable as a file name. Colons are dropped because Windows
// does not allow them, and the space becomes a dash, so a time of 14:07:09 ends the stem with
// -140709.
std::string report_file_stem(const CalibrationReportData& d) {
  std::string t;
  for (const char c : d.timestamp) {
    if (c == ' ') t += '-';
    else if (c != ':') t += c;
  }
  return d.hand + "_" + t;
}

tovi_core::Result<std::filesystem::path, std::string> write_report_file(const std::filesystem::path& dir,
                                                                       std::string_view stem, std::string_view text) {
  namespace platform = tovi_core::platform;
  std::error_code ec;
  // A directory that already exists is not an error here, so repeated runs can share one.
  std::filesystem::create_directories(dir, ec);
  if (ec) return tovi_core::make_err(platform::IoError::from_error_code(ec).to_string());
  // A report written earlier in the same second keeps its file: the new one takes the next free
  // name, created exclusively so that concurrent runs cannot pick the same one either.
  for (unsigned n = 1;; ++n) {
    // The first attempt has no suffix and the second uses -2, so there is never a -1.
    const std::string name = n == 1 ? fmt::format("{}.md", stem) : fmt::format("{}-{}.md", stem, n);
    const std::filesystem::path path = dir / platform::utf8_path(name);
    auto fd = platform::create_exclusive(path, 0644);
    if (!fd) {
      // Only a name collision leads to another attempt; other errors, such as missing permission,
      // return at once. The bound ends the search after the name with suffix -1000, so the loop
      // cannot run forever.
      if (fd.error().already_exists() && n < 1000) continue;
      return tovi_core::make_err(fd.error().to_string());
    }
    const auto bytes = std::as_bytes(std::span<const char>(text.data(), text.size()));
    if (auto w = platform::write_all(fd->get(), bytes); !w) {
      // Removes the partly written file so that a truncated report is not mistaken for a complete
      // one. The outcome of the removal is ignored, and the caller gets the original write error.
      std::filesystem::remove(path, ec);
      return tovi_core::make_err(w.error().to_string());
    }
    return path;
  }
}

void write_report_if_requested(const ReportInputs& in) {
  const auto dir_var = tovi_core::platform::env_var("CALIBER_REPORT_DIR");
  // An unset variable and an empty one both mean that no report is wanted.
  if (!dir_var || dir_var->empty()) return;
  // Points into dir_var, which therefore has to outlive every use of dir.
  const char* dir = dir_var->c_str();
  std::string msg;
  try {
    const CalibrationReportData data = build_report_data(in);
    // The whole text exists before the disk is touched, so an exception while building or
    // rendering leaves neither a directory nor a file behind.
    const std::string text = write_calibration_report(data);
    auto written = write_report_file(tovi_core::platform::utf8_path(dir), report_file_stem(data), text);
    msg = written ? fmt::format("[caliber] basic report written: {}\n", written->string())
                  : fmt::format("[caliber] basic report write failed: {}\n", written.error());
  } catch (const std::exception& e) {  // the report never fails the run
    msg = fmt::format("[caliber] basic report write failed: {}\n", e.what());
  }
  // fputs and not fprintf, because the message may contain a path with a percent sign, which must
  // not be read as a format.
  std::fputs(msg.c_str(), stderr);
}

}  // namespace tovi_caliber
