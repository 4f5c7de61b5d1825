// The stream message types: all 138 subscribable types with their schema ids, type names and
// type paths, checked against an independent reading of the schema data, and the little-endian
// refusal of every type but the byte vector through its own typed instance.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_core/encoding/payload_encoding.hpp"
#include "tovi_core/schemas/registry.hpp"
#include "tovi_core/schemas/subscribable.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/child_process.hpp"

namespace {

// One expected catalogue entry: the schema id and the short type name. The module path is not kept
// here, because python_table() derives it from the schema data.
struct Row {
  std::uint16_t id;
  const char* name;
};

// The stream message types in their fixed order.
const std::vector<Row> kOrder = {
    {0x0015, "Vec<f64>"}, {0x0014, "Vec<f32>"}, {0x0011, "Vec<u8>"}, {0x0013, "Vec<i16>"}, {0x0012, "Vec<u16>"},
    {0x000c, "String"}, {0x010b, "DeviceLog"}, {0x0232, "DiagFrame"}, {0x011b, "HwVersion"}, {0x0118, "MitParams"},
    {0x0140, "TorqueCmd"}, {0x0142, "CurrentCmd"}, {0x0115, "JointEntry"}, {0x0116, "JointState"}, {0x8007, "PointCloud"},
    {0x0104, "EmfRawData"}, {0x0146, "ErrorStatus"}, {0x013c, "PositionCmd"}, {0x0224, "RateRequest"}, {0x013e, "VelocityCmd"},
    {0x0134, "VofaEntry10"}, {0x0136, "VofaEntry16"}, {0x0138, "VofaEntry20"}, {0x0135, "VofaFrame10"}, {0x0137, "VofaFrame16"},
    {0x0139, "VofaFrame20"}, {0x8006, "HandSkeleton"}, {0x013a, "JointCommand"}, {0x0100, "TactileFrame"}, {0x0102, "TactileZones"},
    {0x0153, "UpgradeCount"}, {0x8001, "EmfPoseArray"}, {0x015b, "MotionProfile"}, {0x8101, "TactileBinary"}, {0x0244, "BacklashConfig"},
    {0x0243, "BacklashStatus"}, {0x0148, "ErrorLogEntry"}, {0x0120, "FbMotionEntry"}, {0x0121, "FbMotionFrame"}, {0x8103, "FingertipImage"},
    {0x8003, "FingertipPoses"}, {0x015a, "HmsCodesFrame"}, {0x0229, "HmsErrorClear"}, {0x0156, "JointCalibReq"}, {0x0225, "ProductionInfo"},
    {0x0145, "ControlModeVec"}, {0x0144, "EffortLimitVec"}, {0x8004, "FrameTransforms"}, {0x0227, "HmsErrorInject"}, {0x8102, "TactileResidual"},
    {0x0141, "TorqueCmdFrame"}, {0x0177, "CarryCountEntry"}, {0x0178, "CarryCountFrame"}, {0x0143, "CurrentCmdFrame"}, {0x8009, "DiagnosticsFrame"},
    {0x0114, "Enc1CalibResult"}, {0x0117, "Enc2CalibResult"}, {0x0126, "FbDiagL2_0Entry"}, {0x0127, "FbDiagL2_0Frame"}, {0x0128, "FbDiagL2_1Entry"},
    {0x0129, "FbDiagL2_1Frame"}, {0x012a, "FbDiagL2_2Entry"}, {0x012b, "FbDiagL2_2Frame"}, {0x012c, "FbDiagL2_3Entry"}, {0x012d, "FbDiagL2_3Frame"},
    {0x012e, "FbDiagL3_0Entry"}, {0x012f, "FbDiagL3_0Frame"}, {0x0130, "FbDiagL3_1Entry"}, {0x0131, "FbDiagL3_1Frame"}, {0x0132, "FbDiagL3_2Entry"},
    {0x0133, "FbDiagL3_2Frame"}, {0x0124, "FbTrackingEntry"}, {0x0125, "FbTrackingFrame"}, {0x8005, "HandJointAngles"}, {0x0211, "HandJointStates"},
    {0x0228, "HmsErrorHistory"}, {0x0157, "JointCalibChunk"}, {0x0149, "JointStateEntry"}, {0x014a, "JointStateFrame"}, {0x022e, "MtbdPeriodFrame"},
    {0x0223, "RateCapabilities"}, {0x0101, "TactileRawFrame"}, {0x014d, "FactoryEntryInfo"}, {0x0150, "FingertipInfoReq"}, {0x0152, "Hand2CommSummary"},
    {0x0212, "HandJointCommand"}, {0x015c, "MotionProfileVec"}, {0x013d, "PositionCmdFrame"}, {0x013f, "VelocityCmdFrame"}, {0x0233, "DiagSnapshotFrame"},
    {0x013b, "JointCommandFrame"}, {0x0220, "TactileGloveFrame"}, {0x0245, "BacklashDiagnostics"}, {0x010a, "EmfCalibrationData"}, {0x0155, "EmfFrequencyPoints"},
    {0x0170, "FingertipConfigReq"}, {0x0151, "FingertipInfoChunk"}, {0x0215, "TactileGloveStatus"}, {0x0241, "BacklashExportChunk"}, {0x011c, "Enc1CalibResultVec"},
    {0x011f, "Enc2CalibResultVec"}, {0x014f, "FingertipSensorData"}, {0x014e, "FingertipSensorInfo"}, {0x0122, "RealtimeStreamEntry"}, {0x0123, "RealtimeStreamFrame"},
    {0x0242, "BacklashConfigUpdate"}, {0x0171, "FingertipConfigChunk"}, {0x0172, "FingertipConfigWrite"}, {0x0226, "JointCpuLoadIsrPct"}, {0x8008, "FusedHandJointAngles"},
    {0x0106, "GloveMagnetometerData"}, {0x014b, "JointDiagnosticsEntry"}, {0x014c, "JointDiagnosticsFrame"}, {0x0240, "BacklashExportExchange"}, {0x0222, "TactileGloveDeviceInfo"},
    {0x0221, "TactileGloveDiagnostics"}, {0x022a, "LoadSpectrumSnapshotReq"}, {0x022c, "LoadSpectrumSnapshotHead"}, {0x0154, "EmfSpatialCalibrationData"}, {0x022b, "LoadSpectrumSnapshotChunk"},
    {0x0173, "FingertipConfigWriteStatus"}, {0x011a, "HandCommunicationDiagnostics"}, {0x8002, "EmfPose"}, {0x0105, "ImuData"}, {0x0103, "ZoneMap"},
    {0x0147, "ErrorLog"}, {0x0110, "MitParam"}, {0x0005, "i8"}, {0x000b, "bool"}, {0x000a, "f64"},
    {0x0009, "f32"}, {0x0001, "u8"}, {0x0007, "i32"}, {0x0003, "u32"}, {0x0006, "i16"},
    {0x0002, "u16"}, {0x0008, "i64"}, {0x0004, "u64"},
};

// Python reads the schema data and derives each record's module from its type name: snake case,
// an underscore before a capital that follows a lower-case letter or a digit, except after a
// digit that itself follows an underscore (FbDiagL2_0Entry -> fb_diag_l2_0entry).
std::map<std::uint16_t, std::pair<std::string, std::string>> python_table() {
  // Without the variable the schema file is looked up relative to the working directory.
  const char* root = std::getenv("TOVI_SOURCE_DIR");
  const std::string data = std::string(root ? root : ".") + "/tovi_core/schemas/schemas.toml";
  // The script prints one line per id: id, name, path. A scalar's path is just its name. For
  // Enc1CalibResult, C follows a digit that has no underscore before it, giving enc1_calib_result;
  // in FbDiagL2_0Entry the E follows "_0", so no underscore is added. An id found in neither table
  // raises KeyError and ends the script early, which leaves the result short of 138 entries.
  const std::string script =
      "import re,sys,tomllib\n"
      "d=tomllib.load(open(sys.argv[1],'rb'))\n"
      "names={s['id']:s['name'] for s in d['scalar']}\n"
      "recs={r['id']:r['name'] for r in d['record'] if 'id' in r}\n"
      "def mod(n):\n"
      "  o=''\n"
      "  for i,c in enumerate(n):\n"
      "    p=n[i-1] if i else ''\n"
      "    pp=n[i-2] if i>1 else ''\n"
      "    if c.isupper() and (p.islower() or (p.isdigit() and pp!='_')): o+='_'\n"
      "    o+=c.lower()\n"
      "  return o\n"
      "for i in d['all_schema_ids']:\n"
      "  if i in (0x0158,0x0159,0x0168,0x9001): continue\n"
      "  if i in names: print(i, names[i], names[i])\n"
      "  else: print(i, recs[i], 'tovi_core::schemas::generated::'+mod(recs[i])+'::'+recs[i])\n";
  std::map<std::uint16_t, std::pair<std::string, std::string>> out;
  // With -c, Python puts the next argument in sys.argv[1], which is where the script expects the
  // data path.
  tovi_testing::ChildProcess p({"/usr/bin/python3", "-c", script, data});
  unsigned id = 0;
  // The widths in the scan format are one less than these sizes, leaving room for the terminating
  // zero.
  char name[128], path[256];
  while (auto l = p.line()) {
    // Lines that do not yield all three fields are skipped. %s stops at white space, so this
    // relies on names and paths without spaces.
    if (std::sscanf(l->c_str(), "%u %127s %255s", &id, name, path) == 3) out[static_cast<std::uint16_t>(id)] = {name, path};
  }
  // Waiting comes after reading to the end of the output; the other way round, a child blocked on
  // a full pipe would never exit. A failed run shows up in the caller as a wrong table size.
  p.wait();
  return out;
}

}  // namespace

// Compares three sources for each id: the handwritten kOrder, the table Python derives from the
// schema data, and the compiled catalogue.
TEST(TypedStreamTypes, TableOfAll138MatchesTheSchemaData) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so on Windows the code below is compiled but not run.
  GTEST_SKIP() << "checked against the build machine's Python, which a Windows program does not reach";
#endif
  const auto py = python_table();
  // Stops here if Python gave nothing, instead of failing once for each row.
  ASSERT_EQ(py.size(), 138u);
  ASSERT_EQ(kOrder.size(), 138u);
  // Both tables have 138 entries, so unique ids in kOrder that are all found in py mean that the
  // two hold exactly the same set.
  std::set<std::uint16_t> seen;
  for (const auto& row : kOrder) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.insert(row.id).second) << "duplicate id";
    auto it = py.find(row.id);
    // An ASSERT, since the iterator is dereferenced next; it ends the whole test, not just this
    // row.
    ASSERT_NE(it, py.end()) << "not a stream message type in the data";
    EXPECT_EQ(it->second.first, row.name);
    const auto* info = tovi_core::schemas::schema_info(row.id);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->subscribable);
    EXPECT_EQ(tovi_core::schemas::schema_type_name(row.id), row.name);
    // For a record this name is the full module path, and for a scalar the short name, matching
    // the third column of the script's output.
    EXPECT_EQ(tovi_core::encoding::le_bytes_type_name(*info->type), it->second.second);
  }
  // The four catalogue ids without stream operations.
  for (std::uint16_t id : {0x0158, 0x0159, 0x0168, 0x9001}) {
    // The script skips these same four ids. They must be in the catalogue with their subscribable
    // flag off, so a missing entry is a failure too.
    const auto* info = tovi_core::schemas::schema_info(id);
    ASSERT_NE(info, nullptr) << id;
    EXPECT_FALSE(info->subscribable) << id;
    EXPECT_EQ(seen.count(id), 0u);
  }
}

// Every typed instance: its id and descriptor agree with the catalogue, and only the byte
// vector decodes little-endian bytes (a two-byte payload, so even u16 could have read it).
TEST(TypedStreamTypes, EveryInstanceRefusesLeBytesButTheByteVector) {
  tovi_sim::LogCapture logs;
  std::set<std::uint16_t> ids;
  const std::vector<std::uint8_t> two{0x01, 0x02};
  // Runs once per type, with the decode result passed in as ok. An ASSERT in a lambda leaves only
  // the lambda, so one bad id does not stop the checks of the others.
  auto check = [&](std::uint16_t id, const tovi_core::codec::TypeDesc& desc, bool ok) {
    // Recorded before any check can return, so the comparison with kOrder at the end covers failed
    // ids too.
    ids.insert(id);
    const auto* info = tovi_core::schemas::schema_info(id);
    ASSERT_NE(info, nullptr) << id;
    // Compares addresses: the catalogue must point to the very descriptor that type_desc gives for
    // the C++ type, not to an equal copy.
    EXPECT_EQ(info->type, &desc) << id;
    const std::string refusal = std::string(tovi_core::encoding::le_bytes_type_name(desc)) +
                                " does not support le_bytes deserialization";
    if (id == 0x0011) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_FALSE(ok) << id;
      // The decode is an argument of check(), so its log line is already written when this counts.
      // The text is fixed at both ends: "error: " before the name keeps u8 apart from Vec<u8>, and
      // " does" after it keeps MitParam apart from MitParams. A count of 1 also fails if such a
      // type is listed twice.
      EXPECT_EQ(logs.count_containing("DEBUG tovi_client::stream: LE bytes deserialize error: " + refusal), 1u) << id;
    }
  };
// Turns one list entry into a run of check() and a compile-time test that the type maps back to
// the same id. The list passes Name as well, but the body does not need it.
#define TOVI_CHECK_TYPE(id, Name, Type)                                                             \
  check(id, tovi_core::codec::type_desc<Type>(),                                                    \
        tovi_client::backend::stream_decode_typed<Type>(two, 2).ok());                              \
  static_assert(tovi_core::schemas::schema_id_of<Type> == id);
  // The list expands in place, so each type gets its own instance of stream_decode_typed, and a
  // wrong id mapping stops the build.
  TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_CHECK_TYPE)
#undef TOVI_CHECK_TYPE
  std::set<std::uint16_t> expected;
  // Set equality works in both directions: a type missing from the macro list fails, and so does
  // one missing from kOrder.
  for (const auto& row : kOrder) expected.insert(row.id);
  EXPECT_EQ(ids, expected);
  // check() only sees success or failure; this shows that the bytes also come back unchanged.
  EXPECT_EQ(tovi_client::backend::stream_decode_typed<std::vector<std::uint8_t>>(two, 2).value(), two);
}
