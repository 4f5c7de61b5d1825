/*
 * Builds JSON Schema documents from type descriptors and turns them into JSON values.
 * build_root_schema walks a TypeDesc: scalars become inline nodes, while records met below the
 * root become "$ref" nodes whose bodies are stored once in the builder's definitions. The
 * SchemaBuilder is the shared state of that walk, holding the settings, the names given out and
 * the definitions. Once the tree is complete, the document passes rewrite it, and document_to_json
 * writes it out. Properties and required names are kept sorted on insertion, which the lookups and
 * the JSON writer depend on.
 */
#include "tovi_core/json_schema/schema.hpp"

#include <algorithm>
#include <utility>

namespace tovi_core::json_schema {

using codec::Kind;
using codec::RecordDesc;
using codec::TypeDesc;
using Value = codec::json::Value;

std::string_view instance_type_name(InstanceType t) noexcept {
  switch (t) {
    case InstanceType::Null: return "null";
    case InstanceType::Boolean: return "boolean";
    case InstanceType::Object: return "object";
    case InstanceType::Array: return "array";
    case InstanceType::Number: return "number";
    case InstanceType::String: return "string";
    case InstanceType::Integer: return "integer";
  }
  return "null";
}

// ---- SchemaNode ----------------------------------------------------------------------------

SchemaNode::SchemaNode(const SchemaNode& o)
    : is_bool(o.is_bool),
      bool_value(o.bool_value),
      title(o.title),
      description(o.description),
      type(o.type),
      format(o.format),
      minimum(o.minimum),
      items(o.items ? std::make_unique<SchemaNode>(*o.items) : nullptr),
      max_items(o.max_items),
      min_items(o.min_items),
      properties(o.properties),
      required(o.required),
      ref(o.ref),
      all_of(o.all_of) {}

// The full copy is built before this node changes, so o may sit inside this node's own tree, and a
// throw while copying leaves this node as it was.
SchemaNode& SchemaNode::operator=(const SchemaNode& o) {
  if (this != &o) {
    SchemaNode copy(o);
    *this = std::move(copy);
  }
  return *this;
}

SchemaNode::~SchemaNode() = default;

// A boolean node stands for the schema true or false; node_to_json then ignores the other fields.
SchemaNode SchemaNode::boolean(bool v) {
  SchemaNode n;
  n.is_bool = true;
  n.bool_value = v;
  return n;
}

SchemaNode SchemaNode::of_type(InstanceType t) {
  SchemaNode n;
  n.type.push_back(t);
  return n;
}

SchemaNode SchemaNode::reference(std::string r) {
  SchemaNode n;
  n.ref = std::move(r);
  return n;
}

// Binary search, valid only while properties is sorted by name, as store_property keeps it. The
// pointer can go stale when properties changes.
const SchemaNode* SchemaNode::property(std::string_view name) const {
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const Property& p, std::string_view k) { return std::string_view(p.name) < k; });
  if (it != properties.end() && it->name == name) return &it->node;
  return nullptr;
}

bool SchemaNode::is_required(std::string_view name) const {
  return std::binary_search(required.begin(), required.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// Two boolean nodes compare by value alone. items is a pointer, so presence is compared first and
// then the pointed-to nodes, not the addresses.
bool operator==(const SchemaNode& a, const SchemaNode& b) {
  if (a.is_bool != b.is_bool) return false;
  if (a.is_bool) return a.bool_value == b.bool_value;
  if ((a.items == nullptr) != (b.items == nullptr)) return false;
  if (a.items && !(*a.items == *b.items)) return false;
  return a.title == b.title && a.description == b.description && a.type == b.type && a.format == b.format &&
         a.minimum == b.minimum && a.max_items == b.max_items && a.min_items == b.min_items &&
         a.properties == b.properties && a.required == b.required && a.ref == b.ref && a.all_of == b.all_of;
}

// ---- settings and builder ----------------------------------------------------------------

SchemaBuilderSettings draft07_settings() { return SchemaBuilderSettings{}; }

SchemaBuilder new_schema_builder() { return SchemaBuilder{draft07_settings(), {}, {}, {}}; }

// ---- properties and descriptions ---------------------------------------------------------

namespace {

// Keeps the list sorted and without duplicates: adding "b" to a, c gives a, b, c, and adding it
// again changes nothing.
void insert_required(SchemaNode& obj, std::string_view name) {
  auto it = std::lower_bound(obj.required.begin(), obj.required.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it != obj.required.end() && *it == name) return;
  obj.required.insert(it, std::string(name));
}

void store_property(SchemaNode& obj, std::string name, SchemaNode prop) {
  auto it = std::lower_bound(obj.properties.begin(), obj.properties.end(), name,
                             [](const Property& p, const std::string& k) { return p.name < k; });
  if (it != obj.properties.end() && it->name == name) {
    it->node = std::move(prop);
    return;
  }
  obj.properties.insert(it, Property{std::move(name), std::move(prop)});
}

}  // namespace

void add_property(SchemaNode& obj, std::string name, SchemaNode prop, bool has_default) {
  // Must precede store_property, which takes name by move.
  if (!has_default) insert_required(obj, name);
  store_property(obj, std::move(name), std::move(prop));
}

// A default wins over required: with both set, the name is not added to the required list.
void add_property(SchemaNode& obj, std::string name, SchemaNode prop, bool has_default, bool required) {
  if (required && !has_default) insert_required(obj, name);
  store_property(obj, std::move(name), std::move(prop));
}

SchemaNode& set_description(SchemaNode& node, std::string_view text) {
  // Leaves the field unset rather than empty, so no "description" key is written.
  if (text.empty()) return node;
  node.description = std::string(text);
  return node;
}

// ---- scalar nodes, names, keys --------------------------------------------------------------

namespace {

struct ScalarRow {
  std::string_view schema_name;
  InstanceType type;
  std::string_view format;  // empty: none
  bool unsigned_min;
};

// Returns null for kinds that are not scalars, which callers use to go on to their own switch. The
// rows are indexed by the numeric Kind, so they must follow the enum's order from Bool = 0 to
// String.
const ScalarRow* scalar_row(Kind k) noexcept {
  static constexpr ScalarRow kRows[] = {
      {"Boolean", InstanceType::Boolean, "", false},  // Bool
      {"uint8", InstanceType::Integer, "uint8", true},
      {"uint16", InstanceType::Integer, "uint16", true},
      {"uint32", InstanceType::Integer, "uint32", true},
      {"uint64", InstanceType::Integer, "uint64", true},
      {"int8", InstanceType::Integer, "int8", false},
      {"int16", InstanceType::Integer, "int16", false},
      {"int32", InstanceType::Integer, "int32", false},
      {"int64", InstanceType::Integer, "int64", false},
      {"float", InstanceType::Number, "float", false},
      {"double", InstanceType::Number, "double", false},
      {"String", InstanceType::String, "", false},
  };
  static constexpr ScalarRow kText{"String", InstanceType::String, "", false};
  switch (k) {
    case Kind::Bool:
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
    case Kind::F32:
    case Kind::F64:
    case Kind::String: return &kRows[static_cast<int>(k)];
    case Kind::StrView:
    case Kind::FixedStr:
    case Kind::Enum: return &kText;  // texts on the wire
    default: return nullptr;
  }
}

SchemaNode scalar_node(const ScalarRow& row) {
  SchemaNode n = SchemaNode::of_type(row.type);
  if (!row.format.empty()) n.format = std::string(row.format);
  if (row.unsigned_min) n.minimum = 0.0;
  return n;
}

// A record reference: choose the definition name, build the definition on first use.
SchemaNode record_reference(SchemaBuilder& b, const RecordDesc& r) {
  // Names are tied to the key rather than the bare name, so two records both called Item in
  // different namespaces become Item and Item2, and later uses of either find the same name again.
  std::string key = type_key(r);
  std::string name;
  if (auto it = b.key_names.find(key); it != b.key_names.end()) {
    name = it->second;
  } else {
    std::string base(r.schema_name.empty() ? r.name : r.schema_name);
    name = base;
    for (unsigned n = 2; b.used_names.count(name) != 0; ++n) name = base + std::to_string(n);
    b.used_names.insert(name);
    b.key_names.emplace(std::move(key), name);
  }
  std::string ref;
  ref.reserve(b.settings.definitions_path.size() + name.size());
  ref.append(b.settings.definitions_path).append(name);
  if (b.definitions.find(name) == b.definitions.end()) insert_definition(b, r, name);
  return SchemaNode::reference(std::move(ref));
}

}  // namespace

// Composes names recursively: an optional list of f32 gives "Nullable_Array_of_float". A missing
// element descriptor gives "null" as the inner name.
std::string schema_name_of_type(const TypeDesc& t) {
  if (const ScalarRow* row = scalar_row(t.kind)) return std::string(row->schema_name);
  switch (t.kind) {
    case Kind::List:
    case Kind::Array: return "Array_of_" + (t.elem ? schema_name_of_type(*t.elem) : std::string("null"));
    case Kind::Optional: return "Nullable_" + (t.elem ? schema_name_of_type(*t.elem) : std::string("null"));
    case Kind::Record:
      if (t.record) return std::string(t.record->schema_name.empty() ? t.record->name : t.record->schema_name);
      return std::string(t.name);
    case Kind::Map: return "Map_of_" + (t.elem ? schema_name_of_type(*t.elem) : std::string("null"));
    default: return std::string(t.name);
  }
}

std::string type_key(const RecordDesc& r) {
  std::string_view path = r.type_path;
  std::string_view schema = r.schema_name.empty() ? r.name : r.schema_name;
  std::string out;
  // Searching back from the first '<' keeps template arguments out of it: "a::b::Vec<c::D>" is cut
  // after "a::b", not inside "<c::D>". Without '<', find gives npos and the whole path is
  // searched. With no "::" the key is the schema name alone.
  auto cut = path.rfind("::", path.find('<'));
  if (cut != std::string_view::npos) {
    out.reserve(cut + 2 + schema.size());
    out.append(path.substr(0, cut)).append("::");
  }
  out.append(schema);
  return out;
}

// ---- node operations ------------------------------------------------------------------------

SchemaNode optional_schema(SchemaBuilder& b, const TypeDesc& elem) {
  SchemaNode n = subschema_for_type(b, elem);
  // Turns "integer" into ["integer", "null"]. A "$ref" node has no type and stays as it is, and so
  // does a node that already lists two types, such as a nested optional.
  if (b.settings.option_add_null_type && !n.is_bool && n.type.size() == 1 && n.type[0] != InstanceType::Null) {
    n.type.push_back(InstanceType::Null);
  }
  return n;
}

SchemaNode build_array_schema(SchemaBuilder& b, const TypeDesc& t) {
  SchemaNode n = SchemaNode::of_type(InstanceType::Array);
  if (t.elem) n.items = std::make_unique<SchemaNode>(subschema_for_type(b, *t.elem));
  if (t.kind == Kind::Array) {
    n.max_items = t.count;
    n.min_items = t.count;
  }
  return n;
}

// Meeting a record may add definitions to b. A map gives a plain object, so records inside its
// values are not visited. Missing element or record pointers give a plain node instead of an
// error.
SchemaNode subschema_for_type(SchemaBuilder& b, const TypeDesc& t) {
  if (const ScalarRow* row = scalar_row(t.kind)) return scalar_node(*row);
  switch (t.kind) {
    case Kind::List:
    case Kind::Array: return build_array_schema(b, t);
    case Kind::Optional: return t.elem ? optional_schema(b, *t.elem) : SchemaNode::of_type(InstanceType::Null);
    case Kind::Record:
      if (t.record) return record_reference(b, *t.record);
      return SchemaNode::of_type(InstanceType::Object);
    case Kind::Map: return SchemaNode::of_type(InstanceType::Object);
    default: return SchemaNode::of_type(InstanceType::Null);
  }
}

// Makes a field required unless it is optional or has kDefaultWhenMissing. A described field of
// record type holds both "$ref" and "description" at this point; the MoveRefSiblings pass
// separates them later.
SchemaNode json_schema_body(SchemaBuilder& b, const RecordDesc& r) {
  SchemaNode obj = SchemaNode::of_type(InstanceType::Object);
  for (const codec::FieldDesc& f : r.fields) {
    if (!f.type) continue;
    SchemaNode prop = subschema_for_type(b, *f.type);
    set_description(prop, f.description);
    std::string name(f.wire_key());
    // A field that readers fill in when its key is missing need not be present.
    const bool has_default = (f.flags & codec::kDefaultWhenMissing) != 0;
    if (f.type->kind == Kind::Optional) {
      add_property(obj, std::move(name), std::move(prop), has_default, false);
    } else {
      add_property(obj, std::move(name), std::move(prop), has_default);
    }
  }
  set_description(obj, r.description);
  return obj;
}

// The false placeholder must be in place before json_schema_body runs, since a record that refers
// to itself comes back through record_reference, which would otherwise build it without end. The
// finished body then replaces the placeholder.
void insert_definition(SchemaBuilder& b, const RecordDesc& r, const std::string& name) {
  b.definitions.insert_or_assign(name, SchemaNode::boolean(false));
  SchemaNode body = json_schema_body(b, r);
  b.definitions.insert_or_assign(name, std::move(body));
}

// ---- documents --------------------------------------------------------------------------------

namespace {

// Lists the fields that can sit beside "$ref"; a new SchemaNode keyword must be added here too, or
// it could stay as a sibling.
bool has_other_keywords(const SchemaNode& n) {
  return n.title || n.description || !n.type.empty() || n.format || n.minimum || n.items || n.max_items ||
         n.min_items || !n.properties.empty() || !n.required.empty() || !n.all_of.empty();
}

// Children come first, then the node itself: {"$ref": R, "title": T} becomes {"allOf": [{"$ref":
// R}], "title": T}. Draft-07 ignores keywords beside "$ref", so the title would otherwise have no
// effect. A lone "$ref" is left alone, and a second run changes nothing.
void move_ref_siblings_in(SchemaNode& n) {
  if (n.is_bool) return;
  if (n.items) move_ref_siblings_in(*n.items);
  for (SchemaNode& s : n.all_of) move_ref_siblings_in(s);
  for (Property& p : n.properties) move_ref_siblings_in(p.node);
  if (n.ref && has_other_keywords(n)) {
    n.all_of.push_back(SchemaNode::reference(std::move(*n.ref)));
    n.ref.reset();
  }
}

}  // namespace

void move_ref_siblings(SchemaDocument& doc) {
  move_ref_siblings_in(doc.root);
  for (auto& [name, def] : doc.definitions) move_ref_siblings_in(def);
}

// Takes the builder by value, so the walk adds nothing to a builder the caller keeps. A record at
// the root is written out in place rather than as a reference. An optional record gives a "$ref"
// root, which the title set below turns into a case for MoveRefSiblings.
SchemaDocument build_root_schema(SchemaBuilder b, const TypeDesc& t) {
  SchemaNode root;
  if (t.kind == Kind::Record && t.record) {
    root = json_schema_body(b, *t.record);
  } else {
    root = subschema_for_type(b, t);
  }
  if (!root.is_bool && !root.title) root.title = schema_name_of_type(t);
  SchemaDocument doc{std::string(b.settings.meta_schema), std::move(root), std::move(b.definitions)};
  for (DocumentPass p : b.settings.passes) {
    switch (p) {
      case DocumentPass::MoveRefSiblings: move_ref_siblings(doc); break;
    }
  }
  return doc;
}

namespace {

// Members are appended in ascending byte order of their keys, so the object stays sorted
// without searching: "$ref" "allOf" "description" "format" "items" "maxItems" "minItems"
// "minimum" "properties" "required" "title" "type".
void append(Value& o, std::string_view key, Value v) {
  o.members.push_back(codec::json::Member{std::string(key), std::move(v)});
}

// The calls must stay in the key order given at append; a keyword added out of place would break
// the sorting.
void write_node_members(const SchemaNode& n, Value& o) {
  if (n.ref) append(o, "$ref", Value::string(*n.ref));
  if (!n.all_of.empty()) {
    Value a = Value::array();
    a.items.reserve(n.all_of.size());
    for (const SchemaNode& s : n.all_of) a.push(node_to_json(s));
    append(o, "allOf", std::move(a));
  }
  if (n.description) append(o, "description", Value::string(*n.description));
  if (n.format) append(o, "format", Value::string(*n.format));
  if (n.items) append(o, "items", node_to_json(*n.items));
  if (n.max_items) append(o, "maxItems", Value::from_u64(*n.max_items));
  if (n.min_items) append(o, "minItems", Value::from_u64(*n.min_items));
  if (n.minimum) append(o, "minimum", Value::from_f64(*n.minimum));
  if (!n.properties.empty()) {
    Value p = Value::object();
    p.members.reserve(n.properties.size());
    for (const Property& prop : n.properties) append(p, prop.name, node_to_json(prop.node));
    append(o, "properties", std::move(p));
  }
  if (!n.required.empty()) {
    Value r = Value::array();
    r.items.reserve(n.required.size());
    for (const std::string& name : n.required) r.push(Value::string(name));
    append(o, "required", std::move(r));
  }
  if (n.title) append(o, "title", Value::string(*n.title));
  // One type is written as a string, several as an array such as ["integer", "null"], and none is
  // left out.
  if (n.type.size() == 1) {
    append(o, "type", Value::string(std::string(instance_type_name(n.type[0]))));
  } else if (!n.type.empty()) {
    Value a = Value::array();
    for (InstanceType t : n.type) a.push(Value::string(std::string(instance_type_name(t))));
    append(o, "type", std::move(a));
  }
}

}  // namespace

Value node_to_json(const SchemaNode& n) {
  if (n.is_bool) return Value::from_bool(n.bool_value);
  Value o = Value::object();
  write_node_members(n, o);
  return o;
}

Value document_to_json(const SchemaDocument& doc) {
  Value o = Value::object();
  if (doc.root.is_bool) {
    // Not produced by the catalogue; keep the document an object anyway.
    o.set("$schema", Value::string(doc.meta_schema));
    return o;
  }
  write_node_members(doc.root, o);
  // "$schema" and "definitions" go through set because keys that sort after them may already be
  // written, so append would break the order.
  o.set("$schema", Value::string(doc.meta_schema));
  if (!doc.definitions.empty()) {
    Value d = Value::object();
    d.members.reserve(doc.definitions.size());
    for (const auto& [name, def] : doc.definitions) append(d, name, node_to_json(def));
    o.set("definitions", std::move(d));
  }
  return o;
}

}  // namespace tovi_core::json_schema
