#pragma once
// Node and resource descriptors of the capability replies.
//
// A path longer than its capacity is stored empty, as peers expect; such a
// record also has `path_overflow` set (not on the wire) so that a client can
// drop it instead of letting its empty path stand for the node's own path.

#include <cstdint>
#include <string_view>

#include "tovi_core/codec/fixed_string.hpp"
#include "tovi_core/codec/type_desc.hpp"

namespace tovi_core::descriptor {

inline constexpr std::size_t RESOURCE_PATH_CAPACITY = 32;
inline constexpr std::size_t NODE_PATH_CAPACITY = 24;

using ResourcePath = FixedString<RESOURCE_PATH_CAPACITY>;
using NodePath = FixedString<NODE_PATH_CAPACITY>;

/// access bits of a resource.
inline constexpr std::uint8_t ACCESS_GET = 0x01;
inline constexpr std::uint8_t ACCESS_SET = 0x02;
inline constexpr std::uint8_t ACCESS_SUB = 0x04;
inline constexpr std::uint8_t ACCESS_PUB = 0x08;
inline constexpr std::uint8_t ACCESS_EXEC = 0x10;

struct ResourceInfo {
  static constexpr std::string_view kTypeName = "ResourceInfo";
  static constexpr std::uint32_t kCodecs = codec::kPostcardEncode | codec::kPostcardDecode;

  std::uint16_t resource_id{};
  ResourcePath path{};
  std::uint8_t access{};
  std::uint16_t schema_id{};
  std::uint8_t default_priority{};
  bool internal{};

  /// Not on the wire: the path given to make() did not fit and was left empty.
  bool path_overflow = false;

  /// A path of more than 32 bytes is left empty, with one line on stderr.
  static ResourceInfo make(std::uint16_t resource_id, std::string_view path, std::uint8_t access, std::uint16_t schema_id,
                           std::uint8_t default_priority);

  bool can_get() const noexcept { return access & ACCESS_GET; }
  bool can_set() const noexcept { return access & ACCESS_SET; }
  bool can_sub() const noexcept { return access & ACCESS_SUB; }
  bool can_pub() const noexcept { return access & ACCESS_PUB; }
  bool can_exec() const noexcept { return access & ACCESS_EXEC; }

  bool operator==(const ResourceInfo&) const = default;
};

struct NodeTypeInfo {
  static constexpr std::string_view kTypeName = "NodeTypeInfo";
  static constexpr std::uint32_t kCodecs = codec::kPostcardEncode | codec::kPostcardDecode;

  std::uint8_t type_id{};
  std::vector<ResourceInfo> resources{};

  bool operator==(const NodeTypeInfo&) const = default;
};

struct NodeInfo {
  static constexpr std::string_view kTypeName = "NodeInfo";
  static constexpr std::uint32_t kCodecs = codec::kPostcardEncode | codec::kPostcardDecode;

  std::uint16_t node_id{};
  std::uint8_t type_id{};
  NodePath path{};

  /// Not on the wire: the path given to make() did not fit and was left empty.
  bool path_overflow = false;

  /// A path of more than 24 bytes is left empty, silently.
  static NodeInfo make(std::uint16_t node_id, std::uint8_t type_id, std::string_view path);

  bool operator==(const NodeInfo&) const = default;
};

/// The five access bits from the booleans of a Zenoh capability entry, and back.
constexpr std::uint8_t access_bits(bool get, bool set, bool sub, bool pub, bool exec) noexcept {
  return static_cast<std::uint8_t>((get ? ACCESS_GET : 0) | (set ? ACCESS_SET : 0) | (sub ? ACCESS_SUB : 0) |
                                   (pub ? ACCESS_PUB : 0) | (exec ? ACCESS_EXEC : 0));
}

const codec::TypeDesc& tovi_type_desc(const ResourceInfo*) noexcept;
const codec::TypeDesc& tovi_type_desc(const NodeTypeInfo*) noexcept;
const codec::TypeDesc& tovi_type_desc(const NodeInfo*) noexcept;

}  // namespace tovi_core::descriptor
