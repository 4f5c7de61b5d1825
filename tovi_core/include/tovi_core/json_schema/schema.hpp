#pragma once
// JSON Schema (draft-07) documents of the message types, built from the field tables.
//
// A document is built with a fresh SchemaBuilder: the root type's node is built in place,
// every record met inside it is built once into the builder's definitions and referenced
// ("$ref": "#/definitions/<name>") wherever it is used. `document_to_json` gives the JSON
// value of a document (objects sorted by key). The lookup by schema id that inlines the
// references and delivers the self-contained document is in tovi_core/schemas/json_schema.hpp.
//
//   auto doc = json_schema::build_root_schema(json_schema::new_schema_builder(), type_desc<ImuData>());
//   codec::json::Value v = json_schema::document_to_json(doc);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/type_desc.hpp"

namespace tovi_core::json_schema {

/// JSON Schema instance type names, in the order the catalogue writes them.
enum class InstanceType : std::uint8_t { Null, Boolean, Object, Array, Number, String, Integer };
std::string_view instance_type_name(InstanceType t) noexcept;

struct Property;

/// One JSON Schema: the boolean schema (only false is used, as a placeholder while a
/// definition is built) or an object schema with the keywords below, each present or absent.
struct SchemaNode {
  bool is_bool = false;     // boolean schema
  bool bool_value = false;  // its value

  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<InstanceType> type;        // empty: no "type"; one: a string; more: a list
  std::optional<std::string> format;
  std::optional<double> minimum;
  std::unique_ptr<SchemaNode> items;
  std::optional<std::uint32_t> max_items;
  std::optional<std::uint32_t> min_items;
  std::vector<Property> properties;      // sorted by name (byte order), unique names
  std::vector<std::string> required;     // sorted, unique
  std::optional<std::string> ref;        // "$ref"
  std::vector<SchemaNode> all_of;        // empty: no "allOf"

  SchemaNode() = default;
  SchemaNode(SchemaNode&&) noexcept = default;
  SchemaNode& operator=(SchemaNode&&) noexcept = default;
  SchemaNode(const SchemaNode& o);
  SchemaNode& operator=(const SchemaNode& o);
  ~SchemaNode();

  static SchemaNode boolean(bool v);
  static SchemaNode of_type(InstanceType t);
  /// A node holding only "$ref".
  static SchemaNode reference(std::string ref);

  const SchemaNode* property(std::string_view name) const;
  bool is_required(std::string_view name) const;

  friend bool operator==(const SchemaNode& a, const SchemaNode& b);
};

struct Property {
  std::string name;
  SchemaNode node;
  friend bool operator==(const Property&, const Property&) = default;
};

enum class DocumentPass : std::uint8_t { MoveRefSiblings };

/// The settings every build uses (draft-07).
struct SchemaBuilderSettings {
  std::string_view definitions_path = "#/definitions/";
  std::string_view meta_schema = "http://json-schema.org/draft-07/schema#";
  bool option_add_null_type = true;  // an optional value's node admits null
  bool option_nullable = false;      // no "nullable" keyword
  std::vector<DocumentPass> passes = {DocumentPass::MoveRefSiblings};
};

SchemaBuilderSettings draft07_settings();

/// The state of one build. Made by new_schema_builder, consumed by build_root_schema.
struct SchemaBuilder {
  SchemaBuilderSettings settings;
  std::map<std::string, SchemaNode, std::less<>> definitions;     // by name, byte order
  std::unordered_map<std::string, std::string> key_names;         // type key -> definition name
  std::unordered_set<std::string> used_names;                     // definition names given out
};

SchemaBuilder new_schema_builder();

/// The result of one build.
struct SchemaDocument {
  std::string meta_schema;
  SchemaNode root;
  std::map<std::string, SchemaNode, std::less<>> definitions;
  friend bool operator==(const SchemaDocument&, const SchemaDocument&) = default;
};

// ---- nodes --------------------------------------------------------------------------------

/// The node standing for a value of `t` inside a property or as array items: scalars,
/// texts, arrays and optionals in place; a record as a reference into the definitions
/// (building the definition on its first use in this builder).
SchemaNode subschema_for_type(SchemaBuilder& b, const codec::TypeDesc& t);

/// A record's own object node: "type" "object", its fields as properties in declaration
/// order, all required but optional ones, descriptions where the field tables give them.
SchemaNode json_schema_body(SchemaBuilder& b, const codec::RecordDesc& r);

/// The node of a list or fixed-size array type.
SchemaNode build_array_schema(SchemaBuilder& b, const codec::TypeDesc& t);

/// The node of an optional value: the element's node with "null" added to its "type".
SchemaNode optional_schema(SchemaBuilder& b, const codec::TypeDesc& elem);

/// Runs the record's body with a placeholder stored under `name`, then stores the result.
void insert_definition(SchemaBuilder& b, const codec::RecordDesc& r, const std::string& name);

/// The schema name: "uint8", "Boolean", "String", "Array_of_float", a record's name.
std::string schema_name_of_type(const codec::TypeDesc& t);

/// Identity text of a record type: its namespace, "::", its schema name.
std::string type_key(const codec::RecordDesc& r);

/// Stores a property, and its name in "required" unless it has a default.
void add_property(SchemaNode& obj, std::string name, SchemaNode prop, bool has_default);
/// The optional form: required only when `required` is set and there is no default.
void add_property(SchemaNode& obj, std::string name, SchemaNode prop, bool has_default, bool required);

/// Sets "description" (replacing an earlier one); an empty text changes nothing.
SchemaNode& set_description(SchemaNode& node, std::string_view text);

// ---- documents ----------------------------------------------------------------------------

/// The document of type `t`: its node in place with the title set to its schema name,
/// the definitions the build collected, and the settings' passes run over it.
SchemaDocument build_root_schema(SchemaBuilder b, const codec::TypeDesc& t);

/// Moves "$ref" off any node that has other keywords into a one-entry node appended to
/// its "allOf" (children before parents; root, then every definition).
void move_ref_siblings(SchemaDocument& doc);

/// The JSON value of a document: "$schema", the root's keywords, "definitions" when any.
codec::json::Value document_to_json(const SchemaDocument& doc);
/// The JSON value of one node.
codec::json::Value node_to_json(const SchemaNode& node);

}  // namespace tovi_core::json_schema
