/*
 * Produces the JSON schema documents of the registered types, with shared definitions written out
 * in place. For an id, schema_json_for_id builds the schema, serialize_root_schema replaces the
 * references and drops the definitions, and the title gets its prefix. The export functions do
 * this for all ids and turn the results into compact text. schema_json_texts keeps that text table
 * for the life of the program.
 */
#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "tovi_core/schemas/json_schema.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace tovi_core::schemas {

using codec::json::Value;

namespace {

constexpr std::string_view kDefinitionsPrefix = "#/definitions/";
constexpr std::string_view kTitlePrefix = "tovi.";

std::atomic<std::size_t> g_text_table_builds{0};

void erase_member(Value& o, std::string_view key) {
  auto it = std::find_if(o.members.begin(), o.members.end(), [&](const codec::json::Member& m) { return m.key == key; });
  if (it != o.members.end()) o.members.erase(it);
}

}  // namespace

// Replaces references in place, depth first. The expanding set holds the names open on the current
// path: in a type that contains itself, the inner reference loses its $ref instead of being
// expanded without end.
void resolve_schema_ref(Value& value, const Value& definitions, std::set<std::string, std::less<>>& expanding) {
  if (value.type == Value::Type::Array) {
    for (Value& item : value.items) resolve_schema_ref(item, definitions, expanding);
    return;
  }
  if (value.type != Value::Type::Object) return;
  if (const Value* ref = value.find("$ref");
      ref && ref->type == Value::Type::String && ref->text.starts_with(kDefinitionsPrefix)) {
    std::string_view name = std::string_view(ref->text).substr(kDefinitionsPrefix.size());
    if (expanding.find(name) != expanding.end()) {
      erase_member(value, "$ref");
      return;
    }
    if (const Value* def = definitions.find(name)) {
      auto [slot, inserted] = expanding.emplace(name);
      // Works on a copy, because other references to the same name need the definition as it was.
      Value copy = *def;
      resolve_schema_ref(copy, definitions, expanding);
      if (copy.type == Value::Type::Object) {
        for (codec::json::Member& m : value.members) {
          if (m.key == "$ref") continue;
          // Keys written beside $ref are carried over only where the definition lacks them, so the
          // definition wins.
          if (!copy.find(m.key)) copy.set(m.key, std::move(m.value));
        }
      }
      // Closing the name lets a sibling reference to the same definition expand in full; only
      // nesting is cut.
      if (inserted) expanding.erase(slot);
      value = std::move(copy);
      return;
    }
  }
  // Also reached for a reference whose name is unknown, which stays in the output as it is.
  for (codec::json::Member& m : value.members) resolve_schema_ref(m.value, definitions, expanding);
}

Value serialize_root_schema(json_schema::SchemaDocument doc) {
  Value v = json_schema::document_to_json(doc);
  Value definitions = Value::object();
  // Copied out because v, which contains the definitions, is rewritten during the walk.
  if (const Value* d = v.find("definitions")) definitions = *d;
  std::set<std::string, std::less<>> expanding;
  resolve_schema_ref(v, definitions, expanding);
  if (v.type == Value::Type::Object) erase_member(v, "definitions");
  return v;
}

// Gives nullopt for an unknown id and for an entry without a type.
std::optional<Value> schema_json_for_id(std::uint16_t id) {
  const SchemaInfo* info = schema_info(id);
  if (!info || !info->type) return std::nullopt;
  json_schema::SchemaDocument doc = json_schema::build_root_schema(json_schema::new_schema_builder(), *info->type);
  Value v = serialize_root_schema(std::move(doc));
  if (v.type == Value::Type::Object) {
    for (codec::json::Member& m : v.members) {
      if (m.key != "title") continue;
      // The prefix is added once: "Foo" becomes "tovi.Foo", and a title that has it already is
      // left alone.
      if (m.value.type == Value::Type::String && !m.value.text.starts_with(kTitlePrefix)) {
        m.value.text.insert(0, kTitlePrefix);
      }
      break;
    }
  }
  return v;
}

SchemaJsonMap export_all_schemas() {
  SchemaJsonMap out;
  out.reserve(ALL_SCHEMA_IDS.size());
  for (std::uint16_t id : ALL_SCHEMA_IDS) {
    if (auto v = schema_json_for_id(id)) out.insert_or_assign(id, std::move(*v));
  }
  return out;
}

SchemaTextMap build_schema_json_texts(SchemaJsonMap documents) {
  // The compact writer has no failure: every key is text and every number already holds
  // its JSON text, so each document yields its entry.
  SchemaTextMap out;
  out.reserve(documents.size());
  for (auto& [id, value] : documents) {
    std::string text;
    codec::json::write_compact(value, text);
    out.insert_or_assign(id, std::move(text));
  }
  return out;
}

const SchemaTextMap& schema_json_texts() {
  static const SchemaTextMap table = [] {
    // Counted inside the initializer, which the language runs once even when threads race, so the
    // counter shows real builds and not calls.
    g_text_table_builds.fetch_add(1, std::memory_order_relaxed);
    return build_schema_json_texts(export_all_schemas());
  }();
  return table;
}

std::size_t schema_json_texts_builds() noexcept { return g_text_table_builds.load(std::memory_order_relaxed); }

}  // namespace tovi_core::schemas
