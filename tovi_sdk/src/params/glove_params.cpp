/*
 * Builds the table of parameters that a glove accepts, each row giving a dotted key, a description
 * and the schema id of its value. The first call puts the rows together and later calls return the
 * same vector. The parameter store searches it by key to tell a defined parameter from an unknown
 * one; it does not compare a value with the row's schema id.
 */
#include "tovi_sdk/params/glove_params.hpp"

#include <string>

#include <fmt/format.h>

#include "tovi_core/schemas/subscribable.hpp"

namespace tovi_sdk::params {

namespace {
constexpr std::uint16_t kF64 = tovi_core::schemas::schema_id_of<double>;
constexpr std::uint16_t kText = tovi_core::schemas::schema_id_of<std::string>;
constexpr std::uint16_t kF64List = tovi_core::schemas::schema_id_of<std::vector<double>>;
}  // namespace

const std::vector<ParamMetadata>& glove_param_metadata() {
  // Made once and never destroyed: a glove's tasks may still set parameters while the process exits.
  static const std::vector<ParamMetadata>* const rows = new std::vector<ParamMetadata>([] {
    std::vector<ParamMetadata> r = {
        {"visualization.waist_to_wrist_offset.position",
         "waist→wrist 用户自定义位置偏移 [x, y, z]（米），waist 坐标系", kF64List},
        {"visualization.waist_to_wrist_offset.rpy",
         "waist→wrist 用户自定义旋转偏移 [roll, pitch, yaw]（度），waist 坐标系", kF64List},
        {"calibration.hand_model_path",
         "用户自定义外部手部 URDF 模型文件路径；设置后实时 IK 优先使用该路径。未设置时使用当前 SDK user 标定生成的 "
         "left/right hand model，未标定时使用内置默认模型",
         kText},
    };
    static const char* const fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
    static std::vector<std::string> keep;  // storage for the composed texts
    // Five fingers add four texts each, 20 in all, so the vector does not reallocate while it
    // fills. The rows take their texts only after this loop, when it has stopped growing.
    keep.reserve(40);
    for (const char* f : fingers) {
      keep.push_back(fmt::format("imu_mount.{}.r_dh_imu", f));
      keep.push_back(fmt::format("IMU mounting: {} bone frame <- {} IMU rotation, row-major 3x3 flattened to 9 values", f, f));
      keep.push_back(fmt::format("imu_mount.{}.r_rx_imu", f));
      keep.push_back(
          fmt::format("IMU mounting: {} EMF sensor frame <- {} IMU rotation, row-major 3x3 flattened to 9 values", f, f));
    }
    // Texts lie in pairs, key at an even index and description right after it: i = 0 gives the row
    // imu_mount.thumb.r_dh_imu, i = 2 gives imu_mount.thumb.r_rx_imu, and 20 texts give 10 rows.
    for (std::size_t i = 0; i < keep.size(); i += 2) r.push_back({keep[i], keep[i + 1], kF64List});
    r.push_back({"imu_mount.palm.b_palm",
                 "IMU mounting: chain base <- palm IMU rotation, row-major 3x3 flattened to 9 values", kF64List});
    r.push_back({"imu_mount.palm.b_palm_emf",
                 "IMU mounting: EMF transmitter frame <- palm IMU rotation (transmitter-anchored variant), row-major 3x3 "
                 "flattened to 9 values",
                 kF64List});
    r.push_back({"imu_mount.palm.b_palm_planted",
                 "IMU mounting: EMF transmitter frame <- palm IMU rotation (planted-fingertips calibration), row-major "
                 "3x3 flattened to 9 values",
                 kF64List});
    r.push_back({"imu_mount.meta",
                 "IMU mounting calibration metadata (JSON: created, source, per-step quality); informational only", kText});
    // Still listed, so a set of this key is accepted, but the store's legacy cleanup removes the
    // value before the parameter file is written.
    r.push_back({"calibration.tip_offsets",
                 "[DEPRECATED] EMF 传感器到指尖偏移 [dx,dy,dz] x 5 指 = 15 个 f64。SDK 已不消费此值——指尖偏移现在 bake "
                 "进 caliber 标定生成的 URDF。请改用 calibration.hand_model_path 拿当前生效的手部模型",
                 kF64List});
    r.push_back({"hand_model_content", "当前加载的手部 URDF 模型内容（由 IK handler 自动填充，供 Studio 读取）", kText});
    // The store does not enforce this range when the value is set. Its cleanup drops a stored 1.0,
    // which then reads as not set.
    r.push_back({"algorithms.tactile_binary.sensitivity",
                 "tactile_binary contact-detection sensitivity multiplier. Default 1.0; values above 1 are more sensitive "
                 "(more contact), below 1 are less sensitive. The SDK clamps to [0.5, 3.0] and applies z_threshold / "
                 "sensitivity.",
                 kF64});
    return r;
  }());
  return *rows;
}

}  // namespace tovi_sdk::params
