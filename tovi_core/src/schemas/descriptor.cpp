#include "tovi_core/schemas/descriptor.hpp"

#include <cstddef>
#include <cstdio>
#include <string>

namespace tovi_core::descriptor {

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
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return r;
}

NodeInfo NodeInfo::make(std::uint16_t node_id, std::uint8_t type_id, std::string_view path) {
  NodeInfo n;
  n.node_id = node_id;
  n.type_id = type_id;
  if (!n.path.try_assign(path)) n.path_overflow = true;
  return n;
}

namespace {
using namespace codec;

constinit const FieldDesc kResourceFields[] = {
    {.name = "resource_id", .type = &kU16Desc, .offset = offsetof(ResourceInfo, resource_id)},
    {.name = "path", .type = &fixed_str_desc_for<RESOURCE_PATH_CAPACITY>, .offset = offsetof(ResourceInfo, path)},
    {.name = "access", .type = &kU8Desc, .offset = offsetof(ResourceInfo, access)},
    {.name = "schema_id", .type = &kU16Desc, .offset = offsetof(ResourceInfo, schema_id)},
    {.name = "default_priority", .type = &kU8Desc, .offset = offsetof(ResourceInfo, default_priority)},
    {.name = "internal", .type = &kBoolDesc, .offset = offsetof(ResourceInfo, internal)},
};
constinit const RecordDesc kResourceRecord{
    .name = "ResourceInfo",
    .type_path = "tovi_core::descriptor::ResourceInfo",
    .schema_name = "ResourceInfo",
    .expecting = "struct ResourceInfo",
    .expecting_len = "struct ResourceInfo with 6 elements",
    .fields = kResourceFields,
    .size = sizeof(ResourceInfo),
    .codecs = kPostcardEncode | kPostcardDecode,
};
constinit const TypeDesc kResourceInfoDesc{.kind = Kind::Record, .size = sizeof(ResourceInfo), .min_wire = 0,
                                           .name = "ResourceInfo", .record = &kResourceRecord,
                                           .value = &value_ops_for<ResourceInfo>};
constinit const TypeDesc kResourceListDesc{.kind = Kind::List, .size = sizeof(std::vector<ResourceInfo>), .min_wire = 1,
                                           .name = "Vec", .elem = &kResourceInfoDesc,
                                           .value = &value_ops_for<std::vector<ResourceInfo>>,
                                           .list = &list_ops_for<ResourceInfo>};

constinit const FieldDesc kNodeTypeFields[] = {
    {.name = "type_id", .type = &kU8Desc, .offset = offsetof(NodeTypeInfo, type_id)},
    {.name = "resources", .type = &kResourceListDesc, .offset = offsetof(NodeTypeInfo, resources)},
};
constinit const RecordDesc kNodeTypeRecord{
    .name = "NodeTypeInfo",
    .type_path = "tovi_core::descriptor::NodeTypeInfo",
    .schema_name = "NodeTypeInfo",
    .expecting = "struct NodeTypeInfo",
    .expecting_len = "struct NodeTypeInfo with 2 elements",
    .fields = kNodeTypeFields,
    .size = sizeof(NodeTypeInfo),
    .codecs = kPostcardEncode | kPostcardDecode,
};
constinit const TypeDesc kNodeTypeInfoDesc{.kind = Kind::Record, .size = sizeof(NodeTypeInfo), .min_wire = 0,
                                           .name = "NodeTypeInfo", .record = &kNodeTypeRecord,
                                           .value = &value_ops_for<NodeTypeInfo>};

constinit const FieldDesc kNodeFields[] = {
    {.name = "node_id", .type = &kU16Desc, .offset = offsetof(NodeInfo, node_id)},
    {.name = "type_id", .type = &kU8Desc, .offset = offsetof(NodeInfo, type_id)},
    {.name = "path", .type = &fixed_str_desc_for<NODE_PATH_CAPACITY>, .offset = offsetof(NodeInfo, path)},
};
constinit const RecordDesc kNodeRecord{
    .name = "NodeInfo",
    .type_path = "tovi_core::descriptor::NodeInfo",
    .schema_name = "NodeInfo",
    .expecting = "struct NodeInfo",
    .expecting_len = "struct NodeInfo with 3 elements",
    .fields = kNodeFields,
    .size = sizeof(NodeInfo),
    .codecs = kPostcardEncode | kPostcardDecode,
};
constinit const TypeDesc kNodeInfoDesc{.kind = Kind::Record, .size = sizeof(NodeInfo), .min_wire = 0, .name = "NodeInfo",
                                       .record = &kNodeRecord, .value = &value_ops_for<NodeInfo>};
}  // namespace

const TypeDesc& tovi_type_desc(const ResourceInfo*) noexcept { return kResourceInfoDesc; }
const TypeDesc& tovi_type_desc(const NodeTypeInfo*) noexcept { return kNodeTypeInfoDesc; }
const TypeDesc& tovi_type_desc(const NodeInfo*) noexcept { return kNodeInfoDesc; }

}  // namespace tovi_core::descriptor
