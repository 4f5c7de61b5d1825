#pragma once
// The user exports' shared pieces.

#include "tovi/tovi.h"
#include "tovi_sdk/users/user_ops.hpp"

namespace tovi_sdk_c {

// The process's user operations.
tovi_sdk::users::UserOps& user_ops();
// Releases the six texts of a record and sets them to NULL; NULL does nothing.
void free_user_info_texts(ToviUserInfo* info) noexcept;

}  // namespace tovi_sdk_c
