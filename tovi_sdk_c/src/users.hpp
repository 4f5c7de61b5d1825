#pragma once
// The user exports' shared pieces.

#include "tovi/tovi.h"
#include "tovi_sdk/users/user_ops.hpp"

namespace tovi_sdk_c {

// The process's user operations: the SDK manager's, which rebind connected devices.
tovi_sdk::users::UserOps& user_ops();
// Releases the six texts of a record and sets them to NULL; NULL does nothing.
void free_user_info_texts(ToviUserInfo* info) noexcept;
// A user as its C record, all or nothing: a text with a NUL byte stores
// "tovi user field '<field>' contains NUL byte", gives TOVI_ERR_INTERNAL and leaves out alone.
ToviStatus fill_user_info(const tovi_sdk::users::UserInfo& user, ToviUserInfo& out);

}  // namespace tovi_sdk_c
