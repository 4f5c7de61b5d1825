/*
 * Builds resource and node records and describes their layout, with that of NodeTypeInfo, to the
 * codec. The make functions copy a path into fixed storage and raise path_overflow when it does
 * not fit, rather than fail. The constant tables chain from field rows to a record and then to a
 * type, and NodeTypeInfo reaches ResourceInfo through a list type. Other code gets at these tables
 * through the tovi_type_desc overloads.
 */
#include "tovi_core/schemas/descriptor.hpp"

#include <cstddef>
#include <cstdio>
#include <string>

#include "tovi_core/codec/record_table.hpp"

namespace tovi_core::descriptor {

// Always returns a record: a path that is too long costs only the path, so callers must look at
// path_overflow to tell it from an empty one.
ResourceInfo ResourceInfo::make(std::uint16_t resource_id, std::string_view path, std::uint8_t access,
                                std::uint16_t schema_id, std::uint8_t default_priority) {
  ResourceInfo r;
  r.resource_id = resource_id;
  r.access = access;
  r.schema_id = schema_id;
  r.default_priority = default_priority;
  if (!r.path.try_assign(path)) {
    r.path_overflow = true;
    std::string line = "[tovi_core] ResourceInfo::new: path '" + std::string(path) + "' (len=" +
                       std::to_string(path.size()) + ") exceeds 32 chars, storing empty\n";
    // The line is built whole and written in one call, so output from other threads does not land
    // in its middle.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return r;
}

// Flags an overflow as ResourceInfo::make does, but prints nothing.
NodeInfo NodeInfo::make(std::uint16_t node_id, std::uint8_t type_id, std::string_view path) {
  NodeInfo n;
  n.node_id = node_id;
  n.type_id = type_id;
  if (!n.path.try_assign(path)) n.path_overflow = true;
  return n;
}

namespace {
using namespace codec;

// Each row ties a name and a value type to a byte offset. A new member needs its own row;
// path_overflow has none, so these tables do not describe it.
constinit const FieldDesc kResourceFields[] = {
    {.name = "resource_id", .type = &kU16Desc, .offset = offsetof(ResourceInfo, resource_id)},
    {.name = "path", .type = &fixed_str_desc_for<RESOURCE_PATH_CAPACITY>, .offset = offsetof(ResourceInfo, path)},
    {.name = "access", .type = &kU8Desc, .offset = offsetof(ResourceInfo, access)},
    {.name = "schema_id", .type = &kU16Desc, .offset = offsetof(ResourceInfo, schema_id)},
    {.name = "default_priority", .type = &kU8Desc, .offset = offsetof(ResourceInfo, default_priority)},
    {.name = "internal", .type = &kBoolDesc, .offset = offsetof(ResourceInfo, internal)},
};
constinit const RecordDesc kResourceRecord = record_desc<ResourceInfo, "ResourceInfo">(
    kResourceFields, {.type_path = "tovi_core::descriptor::ResourceInfo", .codecs = kPostcardEncode | kPostcardDecode});
constinit const TypeDesc kResourceInfoDesc = record_type<ResourceInfo, "ResourceInfo">(kResourceRecord);
// Must precede kNodeTypeFields, whose resources row takes its address.
constinit const TypeDesc kResourceListDesc = list_of<ResourceInfo>(kResourceInfoDesc);

constinit const FieldDesc kNodeTypeFields[] = {
    {.name = "type_id", .type = &kU8Desc, .offset = offsetof(NodeTypeInfo, type_id)},
    {.name = "resources", .type = &kResourceListDesc, .offset = offsetof(NodeTypeInfo, resources)},
};
constinit const RecordDesc kNodeTypeRecord = record_desc<NodeTypeInfo, "NodeTypeInfo">(
    kNodeTypeFields, {.type_path = "tovi_core::descriptor::NodeTypeInfo", .codecs = kPostcardEncode | kPostcardDecode});
constinit const TypeDesc kNodeTypeInfoDesc = record_type<NodeTypeInfo, "NodeTypeInfo">(kNodeTypeRecord);

constinit const FieldDesc kNodeFields[] = {
    {.name = "node_id", .type = &kU16Desc, .offset = offsetof(NodeInfo, node_id)},
    {.name = "type_id", .type = &kU8Desc, .offset = offsetof(NodeInfo, type_id)},
    {.name = "path", .type = &fixed_str_desc_for<NODE_PATH_CAPACITY>, .offset = offsetof(NodeInfo, path)},
};
constinit const RecordDesc kNodeRecord = record_desc<NodeInfo, "NodeInfo">(
    kNodeFields, {.type_path = "tovi_core::descriptor::NodeInfo", .codecs = kPostcardEncode | kPostcardDecode});
constinit const TypeDesc kNodeInfoDesc = record_type<NodeInfo, "NodeInfo">(kNodeRecord);
}  // namespace

// The argument only selects the overload by its type and is never read, so a null pointer will do.
const TypeDesc& tovi_type_desc(const ResourceInfo*) noexcept { return kResourceInfoDesc; }
const TypeDesc& tovi_type_desc(const NodeTypeInfo*) noexcept { return kNodeTypeInfoDesc; }
const TypeDesc& tovi_type_desc(const NodeInfo*) noexcept { return kNodeInfoDesc; }

}  // namespace tovi_core::descriptor
