// The schema document model: nodes, properties, references and definitions, the JSON form,
// and the reference inlining of the delivery step.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovi_core/json_schema/schema.hpp"
#include "tovi_core/schemas/all.hpp"
#include "tovi_core/schemas/json_schema.hpp"

namespace js = tovi_core::json_schema;
namespace json = tovi_core::codec::json;
using tovi_core::codec::FieldDesc;
using tovi_core::codec::Kind;
using tovi_core::codec::RecordDesc;
using tovi_core::codec::TypeDesc;
using tovi_core::codec::type_desc;

// Hand-made tables: a record that holds itself, and two different records that share
// one schema name.
namespace js_test_tables {
// The tables form a loop: r_tree holds f_tree, whose children field points to t_list_tree, then
// t_tree, then back to r_tree. This declaration lets t_tree take the address before the
// definition. It needs extern because a plain const at namespace scope would have to be defined on
// the spot.
extern const RecordDesc r_tree;
const TypeDesc t_tree{.kind = Kind::Record, .name = "Tree", .record = &r_tree};
const TypeDesc t_list_tree{.kind = Kind::List, .name = "Vec", .elem = &t_tree};
const FieldDesc f_tree[] = {
    {.name = "label", .type = &tovi_core::codec::kStringDesc},
    {.name = "children", .type = &t_list_tree},
};
// Closes the loop. The tables hold only addresses of one another, so a record can contain itself
// without infinite data, but code that follows elem and record pointers needs its own stop.
const RecordDesc r_tree{.name = "Tree", .type_path = "test::tree::Tree", .schema_name = "Tree", .fields = f_tree};

// The field names tell the two X records apart in the tests: the one from test::a has "a", the one
// from test::b has "b". Their schema_name is equal and their type_path differs.
const FieldDesc f_a_x[] = {{.name = "a", .type = &tovi_core::codec::kU8Desc}};
const RecordDesc r_a_x{.name = "X", .type_path = "test::a::X", .schema_name = "X", .fields = f_a_x};
const TypeDesc t_a_x{.kind = Kind::Record, .name = "X", .record = &r_a_x};
const FieldDesc f_b_x[] = {{.name = "b", .type = &tovi_core::codec::kF32Desc}};
const RecordDesc r_b_x{.name = "X", .type_path = "test::b::X", .schema_name = "X", .fields = f_b_x};
const TypeDesc t_b_x{.kind = Kind::Record, .name = "X", .record = &r_b_x};
// The third field repeats the type of the first, so a type met a second time has to come back
// under the name it already has instead of drawing a new number.
const FieldDesc f_pair[] = {
    {.name = "first", .type = &t_a_x},
    {.name = "second", .type = &t_b_x},
    {.name = "again", .type = &t_a_x},
};
// The outer record is called X as well, which lets a test see whether the root uses up a
// definition name.
const RecordDesc r_pair{.name = "X", .type_path = "test::pair::X", .schema_name = "X", .fields = f_pair};
const TypeDesc t_pair{.kind = Kind::Record, .name = "X", .record = &r_pair};
}  // namespace js_test_tables

namespace {

// Comparing the written text, not the node, also pins member order and number spelling, for
// example 0.0 against 0.
std::string text_of(const js::SchemaNode& n) { return json::to_string(js::node_to_json(n)); }

// Uses EXPECT because gtest's fatal ASSERT macros need a function that returns void. Bad input is
// reported with its text, and the caller goes on with a default Value.
json::Value parse(std::string_view s) {
  auto r = json::parse(s);
  EXPECT_TRUE(r) << s;
  return r ? *r : json::Value{};
}

TEST(JsonSchemaNodes, ScalarNodesAndTheirMemberOrder) {
  struct Case {
    const TypeDesc* t;
    const char* json;
    const char* name;
  };
  // Unsigned kinds carry a minimum of 0.0, signed and floating kinds carry none. The schema name
  // is separate from the JSON type: kBoolDesc has type "boolean" but name "Boolean", and a list
  // puts "Array_of_" before the name of its element.
  const Case cases[] = {
      {&tovi_core::codec::kU8Desc, R"({"format":"uint8","minimum":0.0,"type":"integer"})", "uint8"},
      {&tovi_core::codec::kU64Desc, R"({"format":"uint64","minimum":0.0,"type":"integer"})", "uint64"},
      {&tovi_core::codec::kI8Desc, R"({"format":"int8","type":"integer"})", "int8"},
      {&tovi_core::codec::kI16Desc, R"({"format":"int16","type":"integer"})", "int16"},
      {&tovi_core::codec::kI64Desc, R"({"format":"int64","type":"integer"})", "int64"},
      {&tovi_core::codec::kF32Desc, R"({"format":"float","type":"number"})", "float"},
      {&tovi_core::codec::kF64Desc, R"({"format":"double","type":"number"})", "double"},
      {&tovi_core::codec::kBoolDesc, R"({"type":"boolean"})", "Boolean"},
      {&tovi_core::codec::kStringDesc, R"({"type":"string"})", "String"},
      {&tovi_core::codec::kVecI16Desc, R"({"items":{"format":"int16","type":"integer"},"type":"array"})",
       "Array_of_int16"},
  };
  for (const Case& c : cases) {
    // A new builder for each case keeps the emptiness checks below from seeing state left by an
    // earlier type.
    js::SchemaBuilder b = js::new_schema_builder();
    js::SchemaNode first = js::subschema_for_type(b, *c.t);
    EXPECT_EQ(text_of(first), c.json) << c.name;
    EXPECT_EQ(js::subschema_for_type(b, *c.t), first) << c.name;  // equal on every call
    EXPECT_EQ(js::schema_name_of_type(*c.t), c.name);
    // Scalars and lists of scalars are written in place: they leave no definition behind and
    // reserve no name, so they can't push a record of the same name to a numbered one.
    EXPECT_TRUE(b.definitions.empty()) << c.name;
    EXPECT_TRUE(b.used_names.empty()) << c.name;
  }
}

TEST(JsonSchemaNodes, OptionalAddsNullAfterTheTypeAndStaysOutOfRequired) {
  js::SchemaBuilder b = js::new_schema_builder();
  // Optional has no node form of its own. The element's node is taken and its single type becomes
  // a pair with "null" last, while format and minimum stay as they were.
  const TypeDesc opt{.kind = Kind::Optional, .name = "Option", .elem = &tovi_core::codec::kU32Desc};
  js::SchemaNode n = js::subschema_for_type(b, opt);
  EXPECT_EQ(text_of(n), R"({"format":"uint32","minimum":0.0,"type":["integer","null"]})");

  js::SchemaNode obj = js::SchemaNode::of_type(js::InstanceType::Object);
  // A nullable node with both flags false is left out of required, whereas "must" below gets in
  // with the same first flag because its type has no "null".
  js::add_property(obj, "maybe", n, false, false);
  js::add_property(obj, "must", js::subschema_for_type(b, tovi_core::codec::kU8Desc), false);
  // The last flag puts a property into required even though its type admits null.
  js::add_property(obj, "marked", n, false, true);
  // The first flag wins over the second: with both set, the property is still left out of
  // required.
  js::add_property(obj, "defaulted", n, true, true);
  // "must" was added before "marked", yet "marked" comes first, so required is kept in sorted
  // order and not in order of insertion.
  EXPECT_EQ(obj.required, (std::vector<std::string>{"marked", "must"}));
  EXPECT_EQ(obj.properties.size(), 4u);
}

TEST(JsonSchemaNodes, PropertiesAndRequiredComeOutSortedAndReplaceOnRepeat) {
  js::SchemaBuilder b = js::new_schema_builder();
  js::SchemaNode obj = js::SchemaNode::of_type(js::InstanceType::Object);
  // The names go in unsorted. Byte order decides: "tim12" precedes "tim1_cc" because '2' is 0x32
  // and '_' is 0x5F, and "a" precedes "ab" as its prefix.
  for (const char* name : {"tim1_cc", "tim12", "b", "a", "ab"}) {
    js::add_property(obj, name, js::subschema_for_type(b, tovi_core::codec::kU8Desc), false);
  }
  // Adding "a" again swaps its uint8 node for a string node. The name must still appear once in
  // properties and once in required.
  js::add_property(obj, "a", js::subschema_for_type(b, tovi_core::codec::kStringDesc), false);
  EXPECT_EQ(text_of(obj),
            R"({"properties":{"a":{"type":"string"},"ab":{"format":"uint8","minimum":0.0,"type":"integer"},)"
            R"("b":{"format":"uint8","minimum":0.0,"type":"integer"},)"
            R"("tim12":{"format":"uint8","minimum":0.0,"type":"integer"},)"
            R"("tim1_cc":{"format":"uint8","minimum":0.0,"type":"integer"}},)"
            R"("required":["a","ab","b","tim12","tim1_cc"],"type":"object"})");
}

TEST(JsonSchemaNodes, DescriptionEmptyIsNoneAndASecondReplacesTheFirst) {
  js::SchemaNode n = js::SchemaNode::of_type(js::InstanceType::String);
  // An empty text counts as no description, so the member is absent and not written as "".
  js::set_description(n, "");
  EXPECT_EQ(text_of(n), R"({"type":"string"})");
  // The inner call hands back the node it was given, not a copy. Otherwise n would still read
  // "first" after the outer call.
  js::set_description(js::set_description(n, "first"), "second");
  EXPECT_EQ(text_of(n), R"({"description":"second","type":"string"})");
}

TEST(JsonSchemaNodes, FixedArraysCarryBothBoundsAsIntegers) {
  js::SchemaBuilder b = js::new_schema_builder();
  // The count of 20 becomes both minItems and maxItems, written as plain integers, unlike the 0.0
  // used for minimum.
  const TypeDesc arr{.kind = Kind::Array, .count = 20, .name = "array", .elem = &tovi_core::codec::kF32Desc};
  EXPECT_EQ(text_of(js::subschema_for_type(b, arr)),
            R"({"items":{"format":"float","type":"number"},"maxItems":20,"minItems":20,"type":"array"})");
}

TEST(JsonSchemaBuilder, RecordsAreBuiltOnceAndReferenced) {
  using tovi_core::schemas::generated::ImuData;
  // The root record is written out in the document itself, while the records it holds go to
  // definitions and are pointed to by "$ref". ImuData is therefore missing from the list of names
  // below.
  js::SchemaDocument doc = js::build_root_schema(js::new_schema_builder(), type_desc<ImuData>());
  std::vector<std::string> names;
  for (const auto& [name, def] : doc.definitions) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"FrameHeader", "Quaternion_for_double", "Vector3F64"}));
  // A fatal check, since the next lines dereference the result.
  ASSERT_NE(doc.root.property("angular_velocity"), nullptr);
  EXPECT_EQ(text_of(*doc.root.property("angular_velocity")), R"({"$ref":"#/definitions/Vector3F64"})");
  // Two fields of one type get equal nodes, here the same reference. The covariance fields on the
  // next line are compared in the same way.
  EXPECT_EQ(*doc.root.property("angular_velocity"), *doc.root.property("linear_acceleration"));
  EXPECT_EQ(*doc.root.property("orientation_covariance"), *doc.root.property("linear_acceleration_covariance"));
  EXPECT_EQ(doc.root.title, "ImuData");
  EXPECT_EQ(doc.meta_schema, "http://json-schema.org/draft-07/schema#");
  // FrameHeader: members "properties", "required", "type"; names in byte order.
  EXPECT_EQ(text_of(doc.definitions.at("FrameHeader")),
            R"({"properties":{"frame_id":{"type":"string"},"seq":{"format":"uint32","minimum":0.0,"type":"integer"},)"
            R"("timestamp_us":{"format":"uint64","minimum":0.0,"type":"integer"}},)"
            R"("required":["frame_id","seq","timestamp_us"],"type":"object"})");
  // Top-level member order of a record's document.
  json::Value v = js::document_to_json(doc);
  // No "description" key is expected because this record has no text. Absent parts are left out of
  // the JSON and not written as null.
  std::vector<std::string> keys;
  for (const auto& m : v.members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "definitions", "properties", "required", "title", "type"}));
}

TEST(JsonSchemaBuilder, TypeKeysAndQuaternionNames) {
  using namespace tovi_core::schemas::generated;
  // The key holds the full module path as well as the name, so records that share a schema name
  // still have different keys.
  EXPECT_EQ(js::type_key(*type_desc<FrameHeader>().record), "tovi_core::schemas::generated::frame_header::FrameHeader");
  EXPECT_EQ(js::type_key(*type_desc<FbDiagL2_0Entry>().record),
            "tovi_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry");
  // Both instantiations come from one template. Their keys stay apart because the last part
  // carries the parameter, as in Quaternion_for_float and Quaternion_for_double.
  const TypeDesc& q32 = type_desc<tovi_core::schemas::quaternion::Quaternion<float>>();
  const TypeDesc& q64 = type_desc<tovi_core::schemas::quaternion::Quaternion<double>>();
  EXPECT_EQ(js::type_key(*q32.record), "tovi_core::schemas::quaternion::Quaternion_for_float");
  EXPECT_EQ(js::type_key(*q64.record), "tovi_core::schemas::quaternion::Quaternion_for_double");
  EXPECT_EQ(js::schema_name_of_type(q32), "Quaternion_for_float");
}

TEST(JsonSchemaBuilder, ASelfHoldingRecordGetsOneDefinitionAndAnInnerReference) {
  js::SchemaBuilder b = js::new_schema_builder();
  // While the fields of Tree are being built, children asks for Tree again. That inner request has
  // to be answered with a reference, or the descent would never end.
  js::SchemaNode ref = js::subschema_for_type(b, js_test_tables::t_tree);
  EXPECT_EQ(text_of(ref), R"({"$ref":"#/definitions/Tree"})");
  ASSERT_EQ(b.definitions.size(), 1u);
  EXPECT_EQ(text_of(b.definitions.at("Tree")),
            R"({"properties":{"children":{"items":{"$ref":"#/definitions/Tree"},"type":"array"},)"
            R"("label":{"type":"string"}},"required":["children","label"],"type":"object"})");

  // Delivered: inlined once, the inner reference loses its "$ref".
  js::SchemaDocument doc = js::build_root_schema(js::new_schema_builder(), js_test_tables::t_list_tree);
  // The items reference is replaced by the body of Tree. Inside it, children.items names Tree
  // while Tree is still being expanded, so only the "$ref" is dropped and an empty object remains.
  // The title has no "tovi." in front, so this step doesn't add that prefix.
  json::Value v = tovi_core::schemas::serialize_root_schema(std::move(doc));
  EXPECT_EQ(json::to_string(v),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","items":{"properties":{"children":)"
            R"({"items":{},"type":"array"},"label":{"type":"string"}},"required":["children","label"],)"
            R"("type":"object"},"title":"Array_of_Tree","type":"array"})");
}

TEST(JsonSchemaBuilder, TwoTypesWithOneNameAreNumberedAndTheRootTakesNoName) {
  js::SchemaDocument doc = js::build_root_schema(js::new_schema_builder(), js_test_tables::t_pair);
  // Fields are met in the order first, second, again: test::a gets X, test::b finds X taken and
  // gets X2, and again finds test::a already known as X. Had the root claimed X, the numbers would
  // start one higher.
  ASSERT_EQ(doc.definitions.size(), 2u);
  EXPECT_EQ(text_of(*doc.root.property("first")), R"({"$ref":"#/definitions/X"})");
  EXPECT_EQ(text_of(*doc.root.property("again")), R"({"$ref":"#/definitions/X"})");
  EXPECT_EQ(text_of(*doc.root.property("second")), R"({"$ref":"#/definitions/X2"})");
  // Checks that the bodies went with the right names: the numbered definition must be the one with
  // field "b".
  EXPECT_NE(doc.definitions.at("X").property("a"), nullptr);
  EXPECT_NE(doc.definitions.at("X2").property("b"), nullptr);
  EXPECT_EQ(doc.root.title, "X");
}

TEST(JsonSchemaBuilder, MoveRefSiblingsSplitsAReferenceWithOtherKeywords) {
  js::SchemaDocument doc;
  doc.meta_schema = "m";
  doc.root = js::SchemaNode::of_type(js::InstanceType::Object);
  js::SchemaNode r = js::SchemaNode::reference("#/definitions/A");
  // Gives the reference a second keyword. In draft-07 a reader ignores the members next to "$ref",
  // so the description would be lost if it stayed there.
  js::set_description(r, "d");
  js::add_property(doc.root, "p", r, false);
  js::add_property(doc.root, "q", js::SchemaNode::reference("#/definitions/A"), false);
  js::move_ref_siblings(doc);
  // The reference moves into a one-element allOf and the description stays outside it. The bare
  // reference in "q" has nothing beside it and is left unchanged.
  EXPECT_EQ(text_of(*doc.root.property("p")), R"({"allOf":[{"$ref":"#/definitions/A"}],"description":"d"})");
  EXPECT_EQ(text_of(*doc.root.property("q")), R"({"$ref":"#/definitions/A"})");
}

TEST(JsonSchemaResolve, InliningCases) {
  struct Case {
    const char* name;
    const char* value;
    const char* defs;
    const char* want;
  };
  // In the first case p becomes A's body, its b becomes B's body, and the a inside B names A again
  // while A is still open. The "$ref" is removed there, but the sibling x stays, which gives
  // {"x":1}. In the last case the definition is false, which has no members to merge into, so it
  // replaces the whole object and d is dropped.
  const Case cases[] = {
      {"cycle A-B-A is cut at the inner A", R"({"p":{"$ref":"#/definitions/A"}})",
       R"({"A":{"properties":{"b":{"$ref":"#/definitions/B"}}},"B":{"properties":{"a":{"$ref":"#/definitions/A","x":1}}}})",
       R"({"p":{"properties":{"b":{"properties":{"a":{"x":1}}}}}})"},
      {"a sibling the definition lacks is added", R"({"p":{"$ref":"#/definitions/A","description":"outer"}})",
       R"({"A":{"type":"object"}})", R"({"p":{"description":"outer","type":"object"}})"},
      {"the definition's own member wins", R"({"p":{"$ref":"#/definitions/A","description":"outer"}})",
       R"({"A":{"description":"inner"}})", R"({"p":{"description":"inner"}})"},
      {"added siblings are not resolved", R"({"p":{"$ref":"#/definitions/A","s":{"$ref":"#/definitions/A"}}})",
       R"({"A":{"t":1}})", R"({"p":{"s":{"$ref":"#/definitions/A"},"t":1}})"},
      {"a missing definition stays", R"({"p":{"$ref":"#/definitions/Z","k":[{"$ref":"#/definitions/A"}]}})",
       R"({"A":{"t":1}})", R"({"p":{"$ref":"#/definitions/Z","k":[{"t":1}]}})"},
      {"other prefixes and non-text refs are walked into", R"({"p":{"$ref":"#/other/A","q":{"$ref":5}}})",
       R"({"A":{"t":1}})", R"({"p":{"$ref":"#/other/A","q":{"$ref":5}}})"},
      {"a non-object definition replaces the object", R"([{"$ref":"#/definitions/F","d":1}])", R"({"F":false})",
       R"([false])"},
  };
  for (const Case& c : cases) {
    json::Value v = parse(c.value);
    json::Value defs = parse(c.defs);
    // Holds the names of the definitions being expanded on the current path, which is how a cycle
    // is noticed.
    std::set<std::string, std::less<>> expanding;
    // Rewrites v in place, with defs as the lookup table.
    tovi_core::schemas::resolve_schema_ref(v, defs, expanding);
    EXPECT_EQ(json::to_string(v), c.want) << c.name;
    // A name has to be taken out once its definition is done. One left behind would make a later,
    // unrelated reference to the same definition look like a cycle and lose its "$ref".
    EXPECT_TRUE(expanding.empty()) << c.name;
  }
}

TEST(JsonSchemaResolve, SerializeRemovesDefinitionsEvenWithAMissingOne) {
  js::SchemaDocument doc;
  doc.meta_schema = "m";
  doc.root = js::SchemaNode::of_type(js::InstanceType::Object);
  // This reference has no matching definition. It stays in the output as it is, while "here" is
  // replaced by its body.
  js::add_property(doc.root, "gone", js::SchemaNode::reference("#/definitions/Missing"), false);
  js::add_property(doc.root, "here", js::SchemaNode::reference("#/definitions/Here"), false);
  doc.definitions.emplace("Here", js::SchemaNode::of_type(js::InstanceType::Boolean));
  // The definitions member is dropped although "gone" still points into it. The root was given no
  // title, so none is written.
  json::Value v = tovi_core::schemas::serialize_root_schema(std::move(doc));
  EXPECT_EQ(json::to_string(v),
            R"({"$schema":"m","properties":{"gone":{"$ref":"#/definitions/Missing"},"here":{"type":"boolean"}},)"
            R"("required":["gone","here"],"type":"object"})");
}

}  // namespace
