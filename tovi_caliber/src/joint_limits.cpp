#include "tovi_caliber/joint_limits.hpp"

#include "json_reader.hpp"
#include "tovi_caliber/error.hpp"

#include <fmt/format.h>

namespace tovi_caliber {

const std::string_view BUILTIN_JOINT_LIMITS_JSON = R"json({
  "description": "统一关节限位。覆盖所有标定结果的 theta 范围 + 10° margin。",
  "unit": "degrees",
  "four_finger": {
    "mcp_flex": {"lower": -10, "upper": 89.5},
    "mcp_abd": {"lower": -35, "upper": 45},
    "pip": {"lower": 0.5, "upper": 89.5},
    "dip": {"lower": 0.5, "upper": 89.5}
  },
  "thumb": {
    "cmc_rot": {"lower": -45, "upper": 45},
    "cmc_flex": {"lower": -35, "upper": 50},
    "cmc_abd": {"lower": -65, "upper": 60},
    "mcp": {"lower": -15, "upper": 100},
    "ip": {"lower": -15, "upper": 95}
  }
})json";

namespace {

constexpr double kDegToRad = 0.017453292519943295;

const json::Value& member(const json::Value& obj, const char* key, std::string_view where) {
  if (!obj.IsObject()) throw json::ReadError(fmt::format("'{}' is not an object", where));
  const auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) throw json::ReadError(fmt::format("missing key '{}' in '{}'", key, where));
  return it->value;
}

JointLimit read_pair(const json::Value& group, const char* joint, std::string_view group_name) {
  const json::Value& e = member(group, joint, group_name);
  const std::string where = fmt::format("{}.{}", group_name, joint);
  const json::Value& lo = member(e, "lower", where);
  const json::Value& hi = member(e, "upper", where);
  if (!lo.IsNumber() || !hi.IsNumber()) throw json::ReadError(fmt::format("non-numeric bound in '{}'", where));
  return {lo.GetDouble() * kDegToRad, hi.GetDouble() * kDegToRad};
}

}  // namespace

tovi_core::Result<JointLimits, std::string> load_joint_limits(std::string_view json_text) {
  try {
    rapidjson::Document doc;
    json::parse_document(json_text, doc);
    if (!doc.IsObject()) throw json::ReadError("joint limits must be a JSON object");
    const json::Value& ff = member(doc, "four_finger", "root");
    std::vector<JointLimit> four;
    for (const char* j : {"mcp_flex", "mcp_abd", "pip", "dip"}) four.push_back(read_pair(ff, j, "four_finger"));
    const json::Value& th = member(doc, "thumb", "root");
    std::vector<JointLimit> thumb;
    if (th.IsObject() && th.HasMember("cmc_rot")) {
      thumb.push_back(read_pair(th, "cmc_rot", "thumb"));
    } else {
      thumb.push_back({-0.7853981633974483, 0.7853981633974483});
    }
    for (const char* j : {"cmc_flex", "cmc_abd", "mcp", "ip"}) thumb.push_back(read_pair(th, j, "thumb"));
    return JointLimits{thumb, four, four, four, four};
  } catch (const json::ReadError& e) {
    return tovi_core::make_err(fmt::format("invalid joint limits JSON: {}", e.what()));
  }
}

namespace {
const JointLimit& at(const JointLimits& limits, std::size_t f, std::size_t k) {
  if (f >= limits.size() || k >= limits[f].size()) {
    contract_violation(fmt::format("joint limit index out of range: finger {} joint {}", f, k));
  }
  return limits[f][k];
}
}  // namespace

double joint_lower(const JointLimits& limits, std::size_t f, std::size_t k) { return at(limits, f, k).lower; }
double joint_upper(const JointLimits& limits, std::size_t f, std::size_t k) { return at(limits, f, k).upper; }

double hyperextension_margin(const JointLimits& limits, std::size_t f, std::size_t k, double angle) {
  const double lo = at(limits, f, k).lower;
  return angle < lo ? angle - lo : 0.0;
}

}  // namespace tovi_caliber
