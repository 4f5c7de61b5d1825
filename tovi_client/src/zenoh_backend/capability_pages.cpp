/*
 * Reads and writes the pages in which a device describes its resources and nodes. Field tables tie
 * each struct to its JSON keys, and the readers decode through them. Summary pages go through
 * read_summary_page, are joined by merge_capability_pages and become a DeviceCapability in
 * capability_from_summary. A merged summary that carries a flag points to separate node-type and
 * node pages instead, and the flag's value is the encoding their readers are given. In the other
 * direction, capability_summary_json builds a single summary page from resource records. Nothing
 * is kept between calls.
 */
#include "tovi_client/zenoh_backend/capability_pages.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "tovi_client/message/wire.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/codec/record_table.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::zenoh_backend {

using tovi_core::make_err;
using tovi_core::encoding::PayloadEncoding;
namespace codec = tovi_core::codec;
namespace json = tovi_core::codec::json;

namespace {
constexpr const char* kTarget = "tovi_client::capability";
}  // namespace

// JSON forms of the node pages.
namespace pages {
// Used for the JSON encoding only; from_json_page turns it into a capability::ResourceEntry. The
// default of 2 for default_priority is stated again in the field table through kTwo, so the two
// must change together.
struct ZenohResourceInfo {
  std::uint16_t resource_id = 0;
  std::string path;
  std::uint8_t access = 0;
  std::uint16_t schema_id = 0;
  std::uint8_t default_priority = 2;
  bool internal = false;
};
struct ZenohNodeTypeEntry {
  std::uint8_t type_id = 0;
  std::vector<ZenohResourceInfo> resources;
};
// One page of a listing that may span several. A page that leaves out current_index and
// total_count reads as page 0 with a total of 0, which next_page_index takes as the end of the
// listing.
struct ZenohNodeTypePage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeTypeEntry> node_types;
};
struct ZenohNodeInfo {
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  std::string path;
};
struct ZenohNodeListPage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeInfo> nodes;
};
}  // namespace pages
using namespace pages;

namespace {
using namespace tovi_core::codec;
constexpr std::uint8_t kOpt = kDefaultWhenMissing;
// For optional members whose absence means something: a missing flag stays unset, which differs
// from a flag of 0, because later code tests for presence and not for the value.
constexpr std::uint8_t kOptOmit = kDefaultWhenMissing | kOmitWhenAbsent;
// A page may name the serde_format member "encoding" instead; either key fills the same field.
constexpr std::string_view kEncodingAlias[] = {"encoding"};
constexpr TypeDesc kOptText = optional_of<std::string>(kStringDesc);
constexpr TypeDesc kOptU64 = optional_of<std::uint64_t>(kU64Desc);
constexpr TypeDesc kOptU8 = optional_of<std::uint8_t>(kU8Desc);
constexpr std::uint8_t kTwo = 2;

// Only path is required; the other rows fall back to a default when the key is missing. Row order
// matters too, because take_json_schemas reads the array form by position and expects json_schema
// at index 9, counting from 0. A row inserted above it would shift that index.
const FieldDesc kEntryFields[] = {
    {.name = "path", .type = &kStringDesc, .offset = offsetof(ZenohCapabilityEntry, path)},
    {.name = "schema_id", .type = &kU16Desc, .offset = offsetof(ZenohCapabilityEntry, schema_id), .flags = kOpt},
    {.name = "can_get", .type = &kBoolDesc, .offset = offsetof(ZenohCapabilityEntry, can_get), .flags = kOpt},
    {.name = "can_set", .type = &kBoolDesc, .offset = offsetof(ZenohCapabilityEntry, can_set), .flags = kOpt},
    {.name = "can_sub", .type = &kBoolDesc, .offset = offsetof(ZenohCapabilityEntry, can_sub), .flags = kOpt},
    {.name = "can_pub", .type = &kBoolDesc, .offset = offsetof(ZenohCapabilityEntry, can_pub), .flags = kOpt},
    {.name = "can_exec", .type = &kBoolDesc, .offset = offsetof(ZenohCapabilityEntry, can_exec), .flags = kOpt},
    {.name = "internal", .type = &kBoolDesc, .offset = offsetof(ZenohCapabilityEntry, internal), .flags = kOpt},
    {.name = "serde_format", .type = &kStringDesc, .offset = offsetof(ZenohCapabilityEntry, serde_format),
     .aliases = kEncodingAlias, .flags = kOpt},
    // Any JSON value: skipped by the table reader, taken from the value tree afterwards.
    {.name = "json_schema", .type = &kOptText, .offset = offsetof(ZenohCapabilityEntry, json_schema),
     .flags = kOpt | kSkipValue},
};
}  // namespace
// Has to come before kEntries, whose list descriptor is built from t_ZenohCapabilityEntry. The
// later tables keep the same inside-out order: element record, list descriptor, then the record
// holding the list.
TOVI_RECORD(ZenohCapabilityEntry, kEntryFields)

namespace {
const FieldDesc kNodeEntryFields[] = {
    {.name = "path", .type = &kStringDesc, .offset = offsetof(ZenohNodeEntry, path)},
};
}  // namespace
TOVI_RECORD(ZenohNodeEntry, kNodeEntryFields)

namespace {
constexpr TypeDesc kEntries = list_of<ZenohCapabilityEntry>(t_ZenohCapabilityEntry);
constexpr TypeDesc kNodeEntries = list_of<ZenohNodeEntry>(t_ZenohNodeEntry);
// Row order is relied on here as well: device_id is 0, flag is 4 and resources is 5, the index
// take_json_schemas uses for a page in array form. No row is required, so a page may carry only
// part of the response.
const FieldDesc kResponseFields[] = {
    {.name = "device_id", .type = &kU16Desc, .offset = offsetof(ZenohCapabilityResponse, device_id), .flags = kOpt},
    {.name = "firmware_version", .type = &kStringDesc, .offset = offsetof(ZenohCapabilityResponse, firmware_version),
     .flags = kOpt},
    {.name = "serial_number", .type = &kStringDesc, .offset = offsetof(ZenohCapabilityResponse, serial_number),
     .flags = kOpt},
    {.name = "uptime_s", .type = &kOptU64, .offset = offsetof(ZenohCapabilityResponse, uptime_s), .flags = kOptOmit},
    {.name = "flag", .type = &kOptU8, .offset = offsetof(ZenohCapabilityResponse, flag), .flags = kOptOmit},
    {.name = "resources", .type = &kEntries, .offset = offsetof(ZenohCapabilityResponse, resources), .flags = kOpt},
    {.name = "nodes", .type = &kNodeEntries, .offset = offsetof(ZenohCapabilityResponse, nodes), .flags = kOpt},
};
}  // namespace
TOVI_RECORD(ZenohCapabilityResponse, kResponseFields)

namespace {
// resource_id and path must be present. A missing default_priority becomes 2 through kTwo, while
// the other optional rows have no default value of their own in the table.
const FieldDesc kResourceInfoFields[] = {
    {.name = "resource_id", .type = &kU16Desc, .offset = offsetof(ZenohResourceInfo, resource_id)},
    {.name = "path", .type = &kStringDesc, .offset = offsetof(ZenohResourceInfo, path)},
    {.name = "access", .type = &kU8Desc, .offset = offsetof(ZenohResourceInfo, access), .flags = kOpt},
    {.name = "schema_id", .type = &kU16Desc, .offset = offsetof(ZenohResourceInfo, schema_id), .flags = kOpt},
    {.name = "default_priority", .type = &kU8Desc, .offset = offsetof(ZenohResourceInfo, default_priority),
     .flags = kOpt, .default_value = &kTwo},
    {.name = "internal", .type = &kBoolDesc, .offset = offsetof(ZenohResourceInfo, internal), .flags = kOpt},
};
}  // namespace
namespace pages {
TOVI_RECORD(ZenohResourceInfo, kResourceInfoFields)
}  // namespace pages

namespace {
constexpr TypeDesc kResourceInfos = list_of<ZenohResourceInfo>(t_ZenohResourceInfo);
// A type without a resources key is accepted and yields an entry with an empty resource list; a
// type without type_id is refused.
const FieldDesc kNodeTypeEntryFields[] = {
    {.name = "type_id", .type = &kU8Desc, .offset = offsetof(ZenohNodeTypeEntry, type_id)},
    {.name = "resources", .type = &kResourceInfos, .offset = offsetof(ZenohNodeTypeEntry, resources), .flags = kOpt},
};
}  // namespace
namespace pages {
TOVI_RECORD(ZenohNodeTypeEntry, kNodeTypeEntryFields)
}  // namespace pages

namespace {
constexpr TypeDesc kNodeTypeEntries = list_of<ZenohNodeTypeEntry>(t_ZenohNodeTypeEntry);
const FieldDesc kNodeTypePageFields[] = {
    {.name = "current_index", .type = &kU8Desc, .offset = offsetof(ZenohNodeTypePage, current_index), .flags = kOpt},
    {.name = "total_count", .type = &kU8Desc, .offset = offsetof(ZenohNodeTypePage, total_count), .flags = kOpt},
    {.name = "node_types", .type = &kNodeTypeEntries, .offset = offsetof(ZenohNodeTypePage, node_types), .flags = kOpt},
};
}  // namespace
namespace pages {
TOVI_RECORD(ZenohNodeTypePage, kNodeTypePageFields)
}  // namespace pages

namespace {
// All three rows are required, so one node lacking a key makes the whole page fail to parse
// instead of dropping that node.
const FieldDesc kNodeInfoFields[] = {
    {.name = "node_id", .type = &kU16Desc, .offset = offsetof(ZenohNodeInfo, node_id)},
    {.name = "type_id", .type = &kU8Desc, .offset = offsetof(ZenohNodeInfo, type_id)},
    {.name = "path", .type = &kStringDesc, .offset = offsetof(ZenohNodeInfo, path)},
};
}  // namespace
namespace pages {
TOVI_RECORD(ZenohNodeInfo, kNodeInfoFields)
}  // namespace pages

namespace {
constexpr TypeDesc kNodeInfos = list_of<ZenohNodeInfo>(t_ZenohNodeInfo);
const FieldDesc kNodeListPageFields[] = {
    {.name = "current_index", .type = &kU8Desc, .offset = offsetof(ZenohNodeListPage, current_index), .flags = kOpt},
    {.name = "total_count", .type = &kU8Desc, .offset = offsetof(ZenohNodeListPage, total_count), .flags = kOpt},
    {.name = "nodes", .type = &kNodeInfos, .offset = offsetof(ZenohNodeListPage, nodes), .flags = kOpt},
};
}  // namespace
namespace pages {
TOVI_RECORD(ZenohNodeListPage, kNodeListPageFields)
}  // namespace pages

namespace {

// Makes a view, not a copy: the text is valid only while the page's bytes are alive.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The json_schema values of a page the table reader accepted (so the text is valid JSON and the
// records have the shapes the table names): object members by key, array forms by position.
//
// A page can carry one only in a "json_schema" member that is not null, in a record of the array
// form, or behind an escaped key; pages with none of these (such as the ones this SDK writes) are
// not read a second time. The test is textual and errs only towards reading.
bool may_carry_json_schema(std::string_view text) {
  // A key can be spelled with unicode escapes for some of its letters, which the literal search
  // below would miss, so one such escape anywhere is enough to ask for the full read.
  if (text.find("\\u") != std::string_view::npos) return true;
  auto skip_ws = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  constexpr std::string_view kKey = "\"json_schema\"";
  // Each hit is judged by what follows it. A key with the value null moves on to the next hit,
  // while a key with an object, such as {"type":"object"}, ends the search with true.
  for (auto at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + kKey.size())) {
    std::size_t i = skip_ws(at + kKey.size());
    if (i >= text.size() || text[i] != ':') continue;  // a value, not a key
    i = skip_ws(i + 1);
    // skip_ws stops at the end of the text, so i is at most text.size() and compare cannot throw.
    // If nothing followed the colon, the comparison would differ from null and ask for the full
    // read.
    if (text.compare(i, 4, "null") != 0) return true;
  }
  // In the object form a list directly follows a key, as in "resources":[, so a colon precedes its
  // bracket. A bracket at the start of the text, or after another bracket or a comma, marks a
  // record written as an array, which has no key to search for. A bracket inside a string can also
  // match, which only costs a second read.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    std::size_t j = i;
    while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t' || text[j - 1] == '\n' || text[j - 1] == '\r')) --j;
    if (j == 0 || text[j - 1] != ':') return true;  // an array form, as a page or in a list
  }
  return false;
}

// Fills json_schema in records that the table reader has already produced, since that reader skips
// the value. The records must still be in page order, because they are matched by index.
void take_json_schemas(std::string_view text, ZenohCapabilityResponse& out) {
  if (!may_carry_json_schema(text)) return;
  auto tree = json::parse(text);
  // A failure here is not reported: the page keeps its records, only without their schemas.
  if (!tree) return;
  const json::Value* list = nullptr;
  if (tree->type == json::Value::Type::Object) list = tree->find("resources");
  else if (tree->type == json::Value::Type::Array && tree->items.size() > 5) list = &tree->items[5];
  if (!list || list->type != json::Value::Type::Array) return;
  // Both lists come from the same text, so index i means the same record in each. The loop is
  // bounded by the shorter one, which keeps both accesses in range.
  for (std::size_t i = 0; i < list->items.size() && i < out.resources.size(); ++i) {
    const json::Value& e = list->items[i];
    const json::Value* s = nullptr;
    if (e.type == json::Value::Type::Object) s = e.find("json_schema");
    else if (e.type == json::Value::Type::Array && e.items.size() > 9) s = &e.items[9];
    // The value is written back to text from the tree, so its spacing may differ from the page's.
    // A null counts as no schema and leaves the member unset.
    if (s && !s->is_null()) out.resources[i].json_schema = json::to_string(*s);
  }
}

}  // namespace

// Decodes one page in two passes: the field table for the typed members, then take_json_schemas
// for the free-form ones. The second pass runs only after the first has accepted the text, which
// it relies on.
tovi_core::Result<ZenohCapabilityResponse, std::string> read_summary_page(std::span<const std::uint8_t> page) {
  const std::string_view text = as_text(page);
  auto r = codec::from_json<ZenohCapabilityResponse>(text);
  if (!r) return make_err(r.error().to_string());
  take_json_schemas(text, *r);
  return std::move(r).value();
}

// Joins the resources and nodes of all pages in page order, and takes the device fields as one set
// from a single page. That is the first page with a flag, serial number, uptime or firmware
// version, or page 0 if none has them. For example, if page 0 has only a device_id and page 1 has
// a serial number, all five fields come from page 1, its device_id included. One page that fails
// to parse fails the merge.
ClientResult<ZenohCapabilityResponse> merge_capability_pages(const std::vector<std::vector<std::uint8_t>>& pages) {
  if (pages.empty()) return make_err(ClientError::protocol("Zenoh capability response had no pages"));
  ZenohCapabilityResponse merged;
  std::optional<ZenohCapabilityResponse> meta;
  bool first = true;
  for (const auto& p : pages) {
    auto page = read_summary_page(p);
    if (!page) return make_err(ClientError::protocol(fmt::format("Failed to parse capability page: {}", page.error())));
    for (auto& e : page->resources) merged.resources.push_back(std::move(e));
    for (auto& n : page->nodes) merged.nodes.push_back(std::move(n));
    // The elements have been moved out; clearing the lists keeps the emptied records from being
    // copied into meta along with the device fields.
    page->resources.clear();
    page->nodes.clear();
    // device_id is not part of the test, because a missing one reads as a default and cannot be
    // told from one that was sent.
    const bool carries = page->flag || !page->serial_number.empty() || page->uptime_s || !page->firmware_version.empty();
    // Page 0 always enters, to supply the fallback values. A later page enters only while no page
    // has supplied meta, so the first one that carries device fields wins.
    if (first || (carries && !meta)) {
      if (carries) meta = *page;
      if (first) {
        merged.device_id = page->device_id;
        merged.firmware_version = page->firmware_version;
        merged.serial_number = page->serial_number;
        merged.uptime_s = page->uptime_s;
        merged.flag = page->flag;
      }
    }
    first = false;
  }
  if (meta) {
    merged.device_id = meta->device_id;
    merged.firmware_version = std::move(meta->firmware_version);
    merged.serial_number = std::move(meta->serial_number);
    merged.uptime_s = meta->uptime_s;
    merged.flag = meta->flag;
  }
  return merged;
}

namespace {
capability::ResourceEntry from_wire(const message::WireResourceInfo& r) {
  return {r.path, r.resource_id, r.schema_id, r.internal, r.default_priority, r.access};
}
// Priorities of 5 and above are replaced by 2, so 4 stays 4 and 7 becomes 2. The postcard path,
// from_wire, passes the value on unchanged.
capability::ResourceEntry from_json_page(const ZenohResourceInfo& r) {
  return {r.path, r.resource_id, r.schema_id, r.internal, r.default_priority >= 5 ? std::uint8_t{2} : r.default_priority,
          r.access};
}
std::string unsupported_flag(std::uint8_t flag) { return fmt::format("unsupported page encoding {}", flag); }
}  // namespace

// Decodes one node-type page, as JSON for flag 1 and as postcard for flag 2; another flag is an
// error. Both branches fill the same NodeTypePage, so the caller need not know the encoding. The
// page's own index and total are handed back unchecked, and the caller compares the index with the
// one it asked for.
tovi_core::Result<NodeTypePage, std::string> read_node_type_page(std::span<const std::uint8_t> page, std::uint8_t flag) {
  NodeTypePage out;
  if (flag == 1) {
    auto r = codec::from_json<ZenohNodeTypePage>(as_text(page));
    if (!r) return make_err(r.error().to_string());
    out.current_index = r->current_index;
    out.total_count = r->total_count;
    for (const auto& t : r->node_types) {
      capability::NodeTypeEntry e{t.type_id, {}};
      for (const auto& res : t.resources) e.resources.push_back(from_json_page(res));
      out.entries.push_back(std::move(e));
    }
    return out;
  }
  if (flag != 2) return make_err(unsupported_flag(flag));
  message::NodeTypeRespBody body;
  // The descriptor is picked by the type of body, and decode writes into that same object, so both
  // arguments must refer to the same struct.
  auto r = codec::postcard::decode(message::tovi_type_desc(&body), page, &body);
  if (!r) return make_err(std::string(codec::to_string(r.error())));
  out.current_index = body.current_index;
  out.total_count = body.total_count;
  for (const auto& t : body.node_types) {
    capability::NodeTypeEntry e{t.type_id, {}};
    for (const auto& res : t.resources) e.resources.push_back(from_wire(res));
    out.entries.push_back(std::move(e));
  }
  return out;
}

// Works as read_node_type_page does, with the same flag values, for the pages that list nodes.
// Entries keep their page order and their paths exactly as sent.
tovi_core::Result<NodeListPage, std::string> read_node_list_page(std::span<const std::uint8_t> page, std::uint8_t flag) {
  NodeListPage out;
  if (flag == 1) {
    auto r = codec::from_json<ZenohNodeListPage>(as_text(page));
    if (!r) return make_err(r.error().to_string());
    out.current_index = r->current_index;
    out.total_count = r->total_count;
    for (const auto& n : r->nodes) out.entries.push_back({n.path, n.node_id, n.type_id});
    return out;
  }
  if (flag != 2) return make_err(unsupported_flag(flag));
  message::NodeListRespBody body;
  auto r = codec::postcard::decode(message::tovi_type_desc(&body), page, &body);
  if (!r) return make_err(std::string(codec::to_string(r.error())));
  out.current_index = body.current_index;
  out.total_count = body.total_count;
  for (const auto& n : body.nodes) out.entries.push_back({n.path, n.node_id, n.type_id});
  return out;
}

// Gives the index to ask for next, or nothing at the end of the listing. With a total of 3, index
// 0 gives 1 and index 2 gives nothing; a total of 0 also ends it.
std::optional<std::uint8_t> next_page_index(std::uint8_t current_index, std::uint8_t total_count) {
  // Index 255 is held at 255 instead of wrapping to 0. A total of at most 255 can then never
  // exceed it, so the listing ends and does not start over.
  const unsigned next = current_index == 255 ? 255u : current_index + 1u;
  if (total_count != 0 && next < total_count) return static_cast<std::uint8_t>(next);
  return std::nullopt;
}

// Wraps the core function of the same name so that its warning text reaches the log; the caller
// gets just the encoding.
PayloadEncoding capability_data_format(std::string_view serde_format) {
  std::string warning;
  const PayloadEncoding e = tovi_core::encoding::capability_data_format(serde_format, &warning);
  if (!warning.empty()) TOVI_LOG_WARN(kTarget, "{}", warning);
  return e;
}

// Settles the schema id and the encoding together, since one path replaces both. The comparison is
// exact, so "/joint_command" does not match; capability_from_summary strips leading slashes before
// calling.
std::pair<std::uint16_t, PayloadEncoding> resource_format_for_path(std::string_view path, std::uint16_t schema_id,
                                                                    std::string_view serde_format) {
  // For this pair the entry's serde_format is not looked at, so no warning about it is logged
  // either.
  if (schema_id == 17 && path == "joint_command") return {0x013a, PayloadEncoding::LeBytes};
  return {schema_id, capability_data_format(serde_format)};
}

namespace {
// Removes every leading slash and nothing else: "//arm/state" becomes "arm/state", and a trailing
// slash stays. The result points into the argument.
std::string_view strip_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}
}  // namespace

// Builds the capability from the summary alone. The summary carries no ids, so nodes and resources
// are each numbered from 1 in list order, and those numbers depend on the order of the pages.
// Nodes go first because each resource looks up its node by path.
capability::DeviceCapability capability_from_summary(const std::vector<ZenohCapabilityEntry>& resources,
                                                     const std::vector<ZenohNodeEntry>& nodes) {
  capability::DeviceCapability cap;
  std::unordered_map<std::string, std::uint16_t> node_ids;
  std::uint16_t next_node = 1;
  for (const auto& n : nodes) {
    std::string path(strip_slashes(n.path));
    const std::uint16_t id = next_node++;
    cap.nodes[id] = capability::NodeEntry{path, id, 0};
    node_ids[path] = id;
  }
  std::uint16_t next_resource = 1;
  for (const auto& e : resources) {
    std::string path(strip_slashes(e.path));
    const std::uint16_t rid = next_resource++;
    // The first path segment names the node: "arm/state" gives "arm". A path without a slash is
    // used whole, since find then returns npos. The view points into path, so the lookup has to
    // happen before path is moved below.
    const std::string_view first = std::string_view(path).substr(0, path.find('/'));
    auto it = node_ids.find(std::string(first));
    const auto [schema, format] = resource_format_for_path(path, e.schema_id, e.serde_format);
    // If two entries have the same path, the index keeps the later id while both records stay in
    // resource_list.
    cap.path_index[path] = rid;
    capability::ResourceRecord rec;
    rec.path = std::move(path);
    rec.json_schema = e.json_schema;
    rec.resource_id = rid;
    // 0 means that no listed node matches; real node ids start at 1.
    rec.node_id = it == node_ids.end() ? 0 : it->second;
    rec.schema_id = schema;
    rec.internal = e.internal;
    rec.format = format;
    rec.default_priority = 2;
    // One bit for each permission: an entry that can get and subscribe has 1 | 4 = 5, and one with
    // all five has 31.
    rec.access = static_cast<std::uint8_t>((e.can_get ? 1 : 0) | (e.can_set ? 2 : 0) | (e.can_sub ? 4 : 0) |
                                           (e.can_pub ? 8 : 0) | (e.can_exec ? 16 : 0));
    cap.resource_list.push_back(std::move(rec));
  }
  return cap;
}

// Writes the object form that read_summary_page accepts. Strings go through json::write_string for
// quoting and escaping, while numbers and booleans are formatted directly. Unset optionals and
// empty lists are left out, and the field tables let the reader do without those keys.
std::string write_summary_page(const ZenohCapabilityResponse& page) {
  std::string out = fmt::format("{{\"device_id\":{},\"firmware_version\":", page.device_id);
  json::write_string(page.firmware_version, out);
  out += ",\"serial_number\":";
  json::write_string(page.serial_number, out);
  if (page.uptime_s) out += fmt::format(",\"uptime_s\":{}", *page.uptime_s);
  if (page.flag) out += fmt::format(",\"flag\":{}", *page.flag);
  auto b = [](bool v) { return v ? "true" : "false"; };
  if (!page.resources.empty()) {
    out += ",\"resources\":[";
    for (std::size_t i = 0; i < page.resources.size(); ++i) {
      const auto& e = page.resources[i];
      if (i) out += ',';
      out += "{\"path\":";
      json::write_string(e.path, out);
      out += fmt::format(",\"schema_id\":{},\"can_get\":{},\"can_set\":{},\"can_sub\":{},\"can_pub\":{},\"can_exec\":{},"
                         "\"internal\":{},\"serde_format\":",
                         e.schema_id, b(e.can_get), b(e.can_set), b(e.can_sub), b(e.can_pub), b(e.can_exec),
                         b(e.internal));
      json::write_string(e.serde_format, out);
      out += ",\"json_schema\":";
      // The schema is inserted as it stands, without quotes, so it must already be valid JSON
      // text; anything else would break the whole page.
      out += e.json_schema ? *e.json_schema : std::string("null");
      out += '}';
    }
    out += ']';
  }
  if (!page.nodes.empty()) {
    out += ",\"nodes\":[";
    for (std::size_t i = 0; i < page.nodes.size(); ++i) {
      if (i) out += ',';
      out += "{\"path\":";
      json::write_string(page.nodes[i].path, out);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Describes the given resources and nodes in a single page. The flag stays unset, so a reader
// takes the resources from this page and asks for no node pages. Record schemas are not copied, so
// each entry is written with json_schema null.
std::vector<std::uint8_t> capability_summary_json(const std::vector<capability::ResourceRecord>& resources,
                                                  const std::vector<std::string>& node_paths,
                                                  std::string_view firmware_version, std::string_view serial_number,
                                                  std::uint16_t device_id) {
  ZenohCapabilityResponse page;
  page.device_id = device_id;
  page.firmware_version = firmware_version;
  page.serial_number = serial_number;
  for (const auto& r : resources) {
    ZenohCapabilityEntry e;
    e.path = r.path;
    e.schema_id = r.schema_id;
    e.can_get = (r.access & capability::kAccessGet) != 0;
    e.can_set = (r.access & capability::kAccessSet) != 0;
    e.can_sub = (r.access & capability::kAccessSub) != 0;
    e.can_pub = (r.access & capability::kAccessPub) != 0;
    e.can_exec = (r.access & capability::kAccessExec) != 0;
    e.internal = r.internal;
    e.serde_format = tovi_core::encoding::capability_text(r.format);
    page.resources.push_back(std::move(e));
  }
  for (const auto& p : node_paths) page.nodes.push_back({p});
  const std::string text = write_summary_page(page);
  // Copies the text into bytes, with no terminating zero.
  return {text.begin(), text.end()};
}

}  // namespace tovi_client::zenoh_backend
