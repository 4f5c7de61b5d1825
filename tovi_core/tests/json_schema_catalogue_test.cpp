// The documents of the 142 schema ids as the schema lookup delivers them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/json_schema/schema.hpp"
#include "tovi_core/schemas/json_schema.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace js = tovi_core::json_schema;
namespace json = tovi_core::codec::json;
namespace schemas = tovi_core::schemas;

namespace {

// An id without a document is reported in hex and yields a default Value, so the calling test runs
// on after the failure.
json::Value doc_of(std::uint16_t id) {
  auto v = schemas::schema_json_for_id(id);
  EXPECT_TRUE(v.has_value()) << std::hex << id;
  return v ? *v : json::Value{};
}

std::string text_of(std::uint16_t id) { return json::to_string(doc_of(id)); }

// Builds the document without the delivery step, because delivered documents have their
// definitions inlined and removed. The id must be a known one, as the result of schema_info is
// used directly.
std::vector<std::string> definition_names(std::uint16_t id) {
  js::SchemaDocument d = js::build_root_schema(js::new_schema_builder(), *schemas::schema_info(id)->type);
  std::vector<std::string> out;
  for (const auto& [name, def] : d.definitions) out.push_back(name);
  return out;
}

// A null pointer gives an empty list, so a missing member shows up as a failed comparison with the
// expected names.
std::vector<std::string> keys(const json::Value* o) {
  std::vector<std::string> out;
  if (o) for (const auto& m : o->members) out.push_back(m.key);
  return out;
}

// Reads the text of the array's items, for members such as required or a two-part type. Null gives
// an empty list here too.
std::vector<std::string> strings(const json::Value* a) {
  std::vector<std::string> out;
  if (a) for (const auto& v : a->items) out.push_back(v.text);
  return out;
}

// Returns null when there is no properties member or no such name. The pointer leads into doc, so
// it's valid only as long as doc lives: use it within the same expression when doc is a temporary,
// or copy the value.
const json::Value* prop(const json::Value& doc, std::string_view name) {
  const json::Value* p = doc.find("properties");
  return p ? p->find(name) : nullptr;
}

// Calls fn(node) for every object at every depth.
void walk(const json::Value& v, const std::function<void(const json::Value&)>& fn) {
  if (v.type == json::Value::Type::Object) {
    // fn gets the node itself and not a copy, before its children. Callers rely on this when they
    // compare addresses to recognise the root or a property node.
    fn(v);
    for (const auto& m : v.members) walk(m.value, fn);
  } else if (v.type == json::Value::Type::Array) {
    for (const auto& i : v.items) walk(i, fn);
  }
}

TEST(JsonSchemaCatalogue, DeviceLogAndFaultEdgeExactly) {
  // Compares the full text, so the order of members, the spelling of numbers and the absence of
  // extra keys are all fixed for this id.
  EXPECT_EQ(text_of(0x010b),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"data":{"items":{"format":"uint8",)"
            R"("minimum":0.0,"type":"integer"},"type":"array"},"timestamp_ms":{"format":"uint64","minimum":0.0,)"
            R"("type":"integer"}},"required":["data","timestamp_ms"],"title":"tovi.DeviceLog","type":"object"})");
  json::Value fe = doc_of(0x0159);
  // healthy_sec is optional, so error_code stands alone in required, and the type of healthy_sec
  // below ends with "null".
  EXPECT_EQ(strings(fe.find("required")), std::vector<std::string>{"error_code"});
  const json::Value* h = prop(fe, "healthy_sec");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(keys(h), (std::vector<std::string>{"description", "format", "minimum", "type"}));
  EXPECT_EQ(strings(h->find("type")), (std::vector<std::string>{"integer", "null"}));
  EXPECT_EQ(h->find("format")->text, "uint32");
  // Numbers are compared by the text they are written with, so "0" would fail here.
  EXPECT_EQ(h->find("minimum")->text, "0.0");
}

TEST(JsonSchemaCatalogue, UnknownIdsHaveNoDocument) {
  // Several of these sit right beside known ids, such as 0x000d after 0x000c, 0x0016 after 0x0015
  // and 0x9002 after 0x9001. The sum gives 0x1158, which differs from the known 0x0158 in a single
  // high bit.
  for (std::uint16_t id : {0x0000, 0x000d, 0x0010, 0x0016, 0x0107, 0x0158 + 0x1000, 0x8000, 0x9002, 0xffff}) {
    EXPECT_FALSE(schemas::schema_json_for_id(id).has_value()) << std::hex << id;
  }
}

TEST(JsonSchemaCatalogue, EveryDocumentIsSelfContainedSortedAndTitled) {
  // Fatal on purpose: the loop below would pass without checking anything if the list were empty.
  ASSERT_EQ(schemas::ALL_SCHEMA_IDS.size(), 142u);
  for (std::uint16_t id : schemas::ALL_SCHEMA_IDS) {
    json::Value d = doc_of(id);
    const schemas::SchemaInfo* info = schemas::schema_info(id);
    std::string name = js::schema_name_of_type(*info->type);
    ASSERT_NE(d.find("title"), nullptr);
    // The lookup puts "tovi." before the schema name, so for example uint8 is delivered as
    // tovi.uint8.
    EXPECT_EQ(d.find("title")->text, "tovi." + name) << std::hex << id;
    EXPECT_EQ(d.find("$schema")->text, "http://json-schema.org/draft-07/schema#");
    // The walk also visits the object under "properties", whose keys are field names. A record
    // with a field called "title" or "definitions" would therefore trip the checks below.
    walk(d, [&](const json::Value& o) {
      EXPECT_EQ(o.find("$ref"), nullptr) << std::hex << id;
      EXPECT_EQ(o.find("definitions"), nullptr) << std::hex << id;
      EXPECT_EQ(o.find("allOf"), nullptr) << std::hex << id;
      // Strictly less, so this rules out duplicate keys as well as wrong order. Objects with fewer
      // than two members skip the loop.
      for (std::size_t i = 1; i < o.members.size(); ++i) {
        EXPECT_LT(o.members[i - 1].key, o.members[i].key) << std::hex << id;
      }
      if (const json::Value* r = o.find("required")) {
        std::vector<std::string> req = strings(r);
        EXPECT_TRUE(std::is_sorted(req.begin(), req.end())) << std::hex << id;
      }
      // Only the root carries a title.
      if (&o != &d) {
        // The root is recognised by its address, which works because walk passes references into
        // d.
        EXPECT_EQ(o.find("title"), nullptr) << std::hex << id;
      }
    });
    // Building again must give an equal document, so nothing carried over from the first build may
    // change names or order.
    EXPECT_EQ(doc_of(id), d) << "a second build differs " << std::hex << id;
  }
}

TEST(JsonSchemaCatalogue, ScalarTextAndListTitles) {
  struct Case {
    std::uint16_t id;
    const char* title;
  };
  // Covers the scalar ids, the lists of scalars and one record, 0x0105, whose title is formed in
  // the same way.
  const Case cases[] = {{0x0001, "tovi.uint8"},          {0x0004, "tovi.uint64"},         {0x0005, "tovi.int8"},
                        {0x0008, "tovi.int64"},          {0x0009, "tovi.float"},          {0x000a, "tovi.double"},
                        {0x000b, "tovi.Boolean"},        {0x000c, "tovi.String"},         {0x0011, "tovi.Array_of_uint8"},
                        {0x0012, "tovi.Array_of_uint16"}, {0x0013, "tovi.Array_of_int16"}, {0x0014, "tovi.Array_of_float"},
                        {0x0015, "tovi.Array_of_double"}, {0x0105, "tovi.ImuData"}};
  for (const Case& c : cases) EXPECT_EQ(doc_of(c.id).find("title")->text, c.title);
  EXPECT_EQ(text_of(0x000b), R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"tovi.Boolean","type":"boolean"})");
}

TEST(JsonSchemaCatalogue, DefinitionsOfTheBuiltDocuments) {
  struct Case {
    std::uint16_t id;
    std::vector<std::string> names;
  };
  // The lists include records reached through other records: 0x8002 names Pose and also the
  // quaternion that Pose holds. The root's own name is left out, and a record without inner
  // records, such as 0x010b, has an empty list.
  const Case cases[] = {
      {0x0105, {"FrameHeader", "Quaternion_for_double", "Vector3F64"}},
      {0x8003, {"FingertipPose", "FrameHeader", "Pose", "Quaternion_for_float"}},
      {0x0106, {"FrameHeader", "MagnetometerData", "Vector3"}},
      {0x0232, {"DiagBus", "DiagCode", "DiagFingertip", "DiagImu", "DiagJoint", "FrameHeader", "HmsErrorCode"}},
      {0x8009, {"DiagnosticsCode", "DiagnosticsEntry", "DiagnosticsValue", "FrameHeader"}},
      {0x015a, {"FrameHeader", "HmsErrorCode"}},
      {0x0143, {"CurrentCmd"}},
      {0x0125, {"FbTrackingEntry"}},
      {0x014a, {"FrameHeader", "JointStateEntry"}},
      {0x8005, {"FingerJointAngles", "FrameHeader"}},
      {0x8002, {"Pose", "Quaternion_for_float"}},
      {0x011a, {"FingerCommunicationDiagnostics", "NodeDiagnostics", "TransferStats"}},
      {0x0242, {"BacklashConfig"}},
      {0x010b, {}},
      {0x0015, {}},
      {0x0115, {}},
  };
  // The definitions come out in name order, so the expected lists must be written sorted.
  for (const Case& c : cases) EXPECT_EQ(definition_names(c.id), c.names) << std::hex << c.id;
}

TEST(JsonSchemaCatalogue, PropertyOrderIsByteOrder) {
  struct Case {
    std::uint16_t id;
    std::vector<std::string> names;
  };
  // Each list serves for both properties and required, so these records have no optional field;
  // one would be missing from required.
  const Case cases[] = {
      {0x0226, {"adc2", "spi1", "spi2", "task", "tim12", "tim1_cc", "usart1", "window_total"}},
      {0x0156, {"kind", "len", "off", "sid"}},
      {0x0149, {"effort", "nid", "position", "velocity"}},
      {0x011b, {"major", "minor", "patch"}},
      {0x0229, {"code", "component_id"}},
      {0x0155, {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    json::Value d = doc_of(c.id);
    EXPECT_EQ(keys(d.find("properties")), c.names) << std::hex << c.id;
    EXPECT_EQ(strings(d.find("required")), c.names) << std::hex << c.id;
  }
  json::Value mtbd = doc_of(0x022e);
  std::vector<std::string> k = keys(mtbd.find("properties"));
  // Position of a name in the sorted keys, or k.size() if it isn't there.
  auto pos = [&](const char* n) { return std::find(k.begin(), k.end(), n) - k.begin(); };
  // These pairs share a long prefix and are decided by one byte: 's' before 't', then 'd' before
  // 'm', then 'e' before 'i'.
  EXPECT_LT(pos("power_on_s"), pos("power_on_total_s"));
  EXPECT_LT(pos("rise_code"), pos("rise_component_id"));
  EXPECT_LT(pos("rise_component_id"), pos("rising"));
}

// Documents that differ only in their titles.
TEST(JsonSchemaCatalogue, SamePropertiesDifferentTitles) {
  // Takes the document by value and overwrites the title in that copy, so two documents can be
  // compared on everything else.
  auto untitled = [](json::Value d) {
    d.set("title", json::Value::null());
    return d;
  };
  struct Case {
    std::uint16_t a, b;
  };
  for (Case c : {Case{0x0100, 0x0104}, Case{0x8101, 0x0104}, Case{0x8102, 0x0104}, Case{0x0142, 0x0140}}) {
    EXPECT_EQ(untitled(doc_of(c.a)), untitled(doc_of(c.b))) << std::hex << c.a;
    // Makes sure the titles really differ. Without it, two ids that deliver one identical document
    // would pass.
    EXPECT_NE(doc_of(c.a).find("title")->text, doc_of(c.b).find("title")->text);
  }
  // EmfPose equals FingertipPose, which only stands inside FingertipPoses.
  json::Value emf = doc_of(0x8002);
  // Copies the node, because the document it comes from is a temporary that is gone after this
  // statement.
  json::Value fp_items = *prop(doc_of(0x8003), "poses")->find("items");
  EXPECT_EQ(emf.find("properties") ? *emf.find("properties") : json::Value{}, *fp_items.find("properties"));
  // HmsErrorClear equals HmsErrorCode, which stands inside HmsCodesFrame.
  json::Value clear = doc_of(0x0229);
  json::Value codes_items = *prop(doc_of(0x015a), "codes")->find("items");
  EXPECT_EQ(*clear.find("properties"), *codes_items.find("properties"));
  // Both fields hold the same list type. Inlining writes the body out twice, and the two copies
  // must be equal.
  EXPECT_EQ(*prop(doc_of(0x015a), "codes"), *prop(doc_of(0x015a), "before_power_off"));
}

TEST(JsonSchemaCatalogue, ArraysAndInlinedRecords) {
  json::Value hcd = doc_of(0x011a);
  const json::Value* fingers = prop(hcd, "fingers");
  ASSERT_NE(fingers, nullptr);
  // A fixed array of 5 is described by equal lower and upper bounds.
  EXPECT_EQ(fingers->find("minItems")->text, "5");
  EXPECT_EQ(fingers->find("maxItems")->text, "5");
  // From here the checks go one level deeper, into a record that is itself an array item. Its own
  // arrays of records must be written out as objects too.
  const json::Value* fcd = fingers->find("items");
  for (const char* inner : {"transfer_stats", "nodes"}) {
    const json::Value* a = prop(*fcd, inner);
    ASSERT_NE(a, nullptr) << inner;
    EXPECT_EQ(a->find("minItems")->text, "5");
    EXPECT_EQ(a->find("items")->find("type")->text, "object");
  }
  // In these documents joints is a fixed array of 20 records, inlined to an object in items and
  // not left as a reference.
  for (std::uint16_t id : {0x0141, 0x0143, 0x013d, 0x013f, 0x013b}) {
    json::Value d = doc_of(id);
    const json::Value* j = prop(d, "joints");
    EXPECT_EQ(j->find("minItems")->text, "20") << std::hex << id;
    EXPECT_EQ(j->find("maxItems")->text, "20") << std::hex << id;
    EXPECT_EQ(j->find("items")->find("type")->text, "object");
  }
  EXPECT_EQ(json::to_string(*prop(doc_of(0x0134), "ch")),
            R"({"items":{"format":"float","type":"number"},"maxItems":10,"minItems":10,"type":"array"})");
  // A list of variable length has no minItems or maxItems.
  EXPECT_EQ(keys(prop(doc_of(0x010b), "data")), (std::vector<std::string>{"items", "type"}));
  // A record used inside a definition is written out there too.
  json::Value glove = doc_of(0x0106);
  // The same record appears directly as hand_back and as the item of the fingertip array. Both
  // places must get the full, equal body.
  EXPECT_EQ(*prop(glove, "hand_back"), *prop(glove, "fingertip")->find("items"));
  EXPECT_EQ(prop(*prop(glove, "hand_back"), "magnetic_field")->find("required")->items.size(), 3u);
  // The 64-bit quaternion only in ImuData; the 32-bit one inside Pose.
  EXPECT_EQ(prop(*prop(doc_of(0x0105), "orientation"), "w")->find("format")->text, "double");
  EXPECT_EQ(prop(*prop(*prop(doc_of(0x8002), "pose"), "orientation"), "w")->find("format")->text, "float");
  // Signed kinds carry no minimum.
  EXPECT_EQ(json::to_string(*prop(*prop(doc_of(0x0242), "config"), "first_bin")), R"({"format":"int16","type":"integer"})");
}

// The record and property texts of the described records, and the quaternion text.
constexpr std::string_view kQuaternionText =
    "四元数（泛型精度）\n\n用于表示三维旋转，兼容 ROS geometry_msgs/Quaternion。 默认类型参数为 `f64`，`Quaternion<f32>` "
    "用于 `Pose` 和 `FrameTransform`。";

// Expected texts for one id: that of the record, then pairs of property name and text. The views
// point at string literals, so they stay valid for the whole run.
struct Described {
  std::uint16_t id;
  std::string_view record;
  std::vector<std::pair<std::string_view, std::string_view>> props;
};

// Built once on first use and returned by reference, so pointers to its entries stay valid between
// calls. A test below keeps such a pointer. The "\n\n" in a record text separates paragraphs and
// is part of the exact comparison.
const std::vector<Described>& described() {
  static const std::vector<Described> d = {
      {0x9001,
       "Example 虚拟资源输出\n\n简单的示例输出类型，包含一条消息字符串。 用于验证虚拟资源框架的可行性。",
       {{"message", "输出消息"}}},
      {0x0158,
       "埋点事件流单条记录。字节 9..12 是对齐填充，写 0、读忽略。\n\nschema ID 0x0158（`primitives.yaml` `id_only`）；wire "
       "编码走本文件的定长偏移，不走 postcard。",
       {{"ts_ms", "偏移 0。publisher 排空时刻；未对时填 [`TS_UNSYNCED`]"},
        {"node_id", "偏移 8。来源节点，0 = sboard"},
        {"active_min", "偏移 12。累计上电分钟"},
        {"event_id", "偏移 16"},
        {"seq", "偏移 18"},
        {"flags", "偏移 19"},
        {"payload", "偏移 20。对本层不透明，交 [`TelemetryEvent`] 解释"}}},
      {0x0159,
       "故障周期沿（`0x0001`）。`error_code == 0` 表示全部清除。\n\n已分配 id：字段与顺序冻结（postcard "
       "按字段顺序编码，无字段名）；改语义开新 id。 schema ID 0x0159（`primitives.yaml` `id_only`）。",
       {{"error_code", "HMS 错误码，0 表示全部清除。"},
        {"healthy_sec", "`Some` = 上升沿，携带上一次故障周期结束到本次的无故障秒数"}}},
      {0x0168,
       "软限位命中（`0x0002`）。关节实际位置越过软限位、去抖确认报出软限位码那一拍上报一条， "
       "数值取本轮第一拍越界时。\n\n已分配 id：字段与顺序冻结（postcard 按字段顺序编码，无字段名）；改语义开新 id。 "
       "schema ID 0x0168（`primitives.yaml` `id_only`）。",
       {{"iq_a", "q 轴实测电流，A，即关节 OD `iq_a_fb` 的原始读数"},
        {"speed_rad_s", "输出端转速，rad/s，与 `joint_states` 的 velocity 同源，正负即方向"}}},
  };
  return d;
}

TEST(JsonSchemaCatalogue, DescribedRecordsCarryTheirTexts) {
  for (const Described& d : described()) {
    json::Value doc = doc_of(d.id);
    ASSERT_NE(doc.find("description"), nullptr) << std::hex << d.id;
    EXPECT_EQ(doc.find("description")->text, d.record) << std::hex << d.id;
    // With equal counts and each listed name found below, the document can have no property beyond
    // the listed ones, so all properties of these records have a text.
    EXPECT_EQ(doc.find("properties")->members.size(), d.props.size());
    for (const auto& [name, text] : d.props) {
      const json::Value* p = prop(doc, name);
      ASSERT_NE(p, nullptr) << name;
      ASSERT_NE(p->find("description"), nullptr) << name;
      EXPECT_EQ(p->find("description")->text, text) << name;
    }
  }
  // The payload's description sits on the array, not on its items.
  json::Value sub = doc_of(0x0158);
  const json::Value* payload = prop(sub, "payload");
  // The description is placed next to the bounds of the array, and its item node is checked
  // further down to have none.
  EXPECT_EQ(keys(payload), (std::vector<std::string>{"description", "items", "maxItems", "minItems", "type"}));
  EXPECT_EQ(payload->find("minItems")->text, "12");
  EXPECT_EQ(payload->find("items")->find("description"), nullptr);
}

TEST(JsonSchemaCatalogue, DescriptionsStandNowhereElse) {
  // Counts nodes over all documents, so a quaternion that lost its text is noticed as well as a
  // text in the wrong place.
  std::size_t quaternions = 0;
  for (std::uint16_t id : schemas::ALL_SCHEMA_IDS) {
    json::Value doc = doc_of(id);
    // Stays null for ids outside the described table. For those, any description found must belong
    // to a quaternion.
    const Described* d = nullptr;
    for (const Described& x : described()) {
      if (x.id == id) d = &x;
    }
    walk(doc, [&](const json::Value& o) {
      const json::Value* desc = o.find("description");
      if (!desc) return;
      // Tells the root from inner nodes by address, since an inner node could hold equal content.
      if (d && &o == &doc) return;  // the record text, checked above
      if (d) {
        // Accepts the direct property nodes of a described record. A text deeper down, for example
        // on the items of an array, falls through to the quaternion check and fails.
        for (const auto& m : doc.find("properties")->members) {
          if (&m.value == &o) return;  // a property text
        }
      }
      // Otherwise it must be a quaternion node.
      EXPECT_EQ(desc->text, kQuaternionText) << std::hex << id;
      // Checks the shape as well as the text, so a different record that carries the quaternion
      // text would fail.
      EXPECT_EQ(keys(o.find("properties")), (std::vector<std::string>{"w", "x", "y", "z"})) << std::hex << id;
      ++quaternions;
    });
  }
  // ImuData, EmfPose, FingertipPoses, EmfPoseArray, HandSkeleton, FrameTransforms.
  EXPECT_EQ(quaternions, 6u);
}

// Every build is independent: documents built on many threads at once equal those built alone.
TEST(JsonSchemaCatalogue, ConcurrentBuildsAgree) {
  // The reference result, built before any thread starts.
  schemas::SchemaJsonMap alone = schemas::export_all_schemas();
  ASSERT_EQ(alone.size(), 142u);
  // Sized in advance so that no element moves while the threads hold references to them. Each
  // thread writes to its own element, so no lock is needed.
  std::vector<schemas::SchemaJsonMap> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r] { r = schemas::export_all_schemas(); });
  // All threads must be joined before the results are read, and before the vector of threads is
  // destroyed.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r == alone);
}

// Record decoders name the record they expected: "struct " and the bare type name.
TEST(JsonSchemaCatalogue, ExpectationTextsOfTheGeneratedRecords) {
  std::size_t generated = 0;
  for (const tovi_core::codec::TypeDesc* t : schemas::all_record_types()) {
    const tovi_core::codec::RecordDesc* r = t->record;
    ASSERT_NE(r, nullptr);
    // Limits the check to records whose path starts with the generated namespace. The quaternion
    // types, under tovi_core::schemas::quaternion, don't match this prefix.
    if (!r->type_path.starts_with("tovi_core::schemas::generated::")) continue;
    ++generated;
    // The text uses the bare name, not type_path: a record named ImuData expects "struct ImuData".
    EXPECT_EQ(r->expecting, "struct " + std::string(r->name));
  }
  // The exact count keeps the loop honest: if the prefix matched nothing, the checks inside would
  // never run.
  EXPECT_EQ(generated, 151u);
}

}  // namespace
