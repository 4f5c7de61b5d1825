#pragma once
// The user registry file "registry.toml" and its users.
//
//   auto text = tovi_sdk::records::registry::write_registry_toml(file);   // document form
//   auto file = tovi_sdk::records::registry::read_registry_toml(text);    // Result<_, TomlError>
//   auto v    = tovi_core::codec::to_json_value(user);                    // "sdk_user" in results

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/toml_document.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_sdk::records::registry {

/// One SDK user. `user_id` is empty for the default user. The timestamps are RFC 3339 text
/// that the reader takes as it is.
struct UserInfo {
  std::string user_id;
  std::string display_name;
  std::optional<std::string> description;  // left out when absent
  bool is_default = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> external_id;  // left out when absent

  bool operator==(const UserInfo&) const = default;
};

/// The whole "registry.toml". An empty `current_user_id` stands for the default user.
struct UserRegistryFile {
  std::string current_user_id;
  std::vector<UserInfo> users;

  bool operator==(const UserRegistryFile&) const = default;
};

const tovi_core::codec::TypeDesc& tovi_type_desc(const UserInfo*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const UserRegistryFile*) noexcept;

/// The TOML document: `current_user_id`, then one [[users]] section per user.
tovi_core::Result<std::string, tovi_core::codec::TomlError> write_registry_toml(const UserRegistryFile& file);
tovi_core::Result<UserRegistryFile, tovi_core::codec::TomlError> read_registry_toml(std::string_view text);

}  // namespace tovi_sdk::records::registry
