/*
 * Converts the user registry between its structs and a TOML document, using one set of field
 * tables for both directions. UserInfo is registered first because the registry's users list is
 * built on its descriptor. Both functions return a Result, so writing can fail as well as reading.
 */
#include "tovi_sdk/records/registry.hpp"

#include <cstddef>

#include "tovi_core/codec/record_table.hpp"

namespace tovi_sdk::records::registry {

namespace {
using namespace tovi_core::codec;

constexpr TypeDesc kOptText = optional_of<std::string>(kStringDesc);
// The two flags belong together: a key left out on writing is missing on the next read, and must
// then be taken as absent rather than as an error. This keeps description and external_id intact
// over a round trip.
constexpr std::uint8_t kOptional = kOmitWhenAbsent | kDefaultWhenMissing;

const FieldDesc kUserInfoFields[] = {
    {.name = "user_id", .type = &kStringDesc, .offset = offsetof(UserInfo, user_id)},
    {.name = "display_name", .type = &kStringDesc, .offset = offsetof(UserInfo, display_name)},
    {.name = "description", .type = &kOptText, .offset = offsetof(UserInfo, description), .flags = kOptional},
    {.name = "is_default", .type = &kBoolDesc, .offset = offsetof(UserInfo, is_default)},
    {.name = "created_at", .type = &kStringDesc, .offset = offsetof(UserInfo, created_at)},
    {.name = "updated_at", .type = &kStringDesc, .offset = offsetof(UserInfo, updated_at)},
    {.name = "external_id", .type = &kOptText, .offset = offsetof(UserInfo, external_id), .flags = kOptional},
};
}  // namespace

TOVI_RECORD(UserInfo, kUserInfoFields)

namespace {
constexpr TypeDesc kUsers = list_of<UserInfo>(t_UserInfo);
// current_user_id refers to a user by text only; neither function here compares it with the users
// list.
const FieldDesc kRegistryFields[] = {
    {.name = "current_user_id", .type = &kStringDesc, .offset = offsetof(UserRegistryFile, current_user_id)},
    {.name = "users", .type = &kUsers, .offset = offsetof(UserRegistryFile, users)},
};
}  // namespace

TOVI_RECORD(UserRegistryFile, kRegistryFields)

tovi_core::Result<std::string, TomlError> write_registry_toml(const UserRegistryFile& file) {
  return to_toml_document(file);
}

tovi_core::Result<UserRegistryFile, TomlError> read_registry_toml(std::string_view text) {
  return from_toml_document<UserRegistryFile>(text);
}

}  // namespace tovi_sdk::records::registry
