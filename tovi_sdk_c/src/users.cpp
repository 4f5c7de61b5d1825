// SDK users and user-data bundles.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "export.hpp"
#include "strings.hpp"
#include "tovi/tovi.h"
#include "tovi_core/text.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/user_data/bundle.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "users.hpp"

namespace tovi_sdk_c {

using tovi_sdk::users::UserChange;
using tovi_sdk::users::UserInfo;
using tovi_sdk::users::UserOps;

// The manager's user operations, so that a switch reaches every connected device.
UserOps& user_ops() { return tovi_sdk::manager::SdkManager::global().user_ops(); }

// Only the texts are released, never the record itself, which is the caller's memory or an element
// of a list array. As the fields end up NULL, a second call on the same record finds nothing left
// to free.
void free_user_info_texts(ToviUserInfo* info) noexcept {
  if (info == nullptr) return;
  free_c_text(info->user_id);
  free_c_text(info->display_name);
  free_c_text(info->description);
  free_c_text(info->external_id);
  free_c_text(info->created_at);
  free_c_text(info->updated_at);
}

// Fills a local record field by field; on a failure the texts made so far are released and
// the caller's record is left alone.
ToviStatus fill_user_info(const UserInfo& user, ToviUserInfo& out) {
  ToviUserInfo r;
  // The guard below may run when only some fields are set, so the others must be NULL by then and
  // not stray pointers.
  std::memset(&r, 0, sizeof r);
  r.is_default = user.is_default ? 1 : 0;
  // Frees the texts on each early return and also when a conversion throws. It is disarmed by
  // setting its pointer to NULL, which free_user_info_texts accepts.
  struct Release {
    ToviUserInfo* r;
    ~Release() { free_user_info_texts(r); }
  } release{&r};
  // Hands the text over to the field on success; on an error the field stays NULL and the status
  // goes back to the caller.
  const auto put = [](char*& field, CResult<char*> text) {
    if (!text) return text.error();
    field = text.value();
    return TOVI_OK;
  };
  ToviStatus s = TOVI_OK;
  // The first text that fails ends the function. If display_name fails, for example, the finished
  // user_id is freed by the guard and the later fields are never converted.
  if ((s = put(r.user_id, user_text_to_c("user_id", user.user_id))) != TOVI_OK) return s;
  if ((s = put(r.display_name, user_text_to_c("display_name", user.display_name))) != TOVI_OK) return s;
  if ((s = put(r.description, user_opt_text_to_c("description", user.description))) != TOVI_OK) return s;
  if ((s = put(r.external_id, user_opt_text_to_c("external_id", user.external_id))) != TOVI_OK) return s;
  if ((s = put(r.created_at, user_text_to_c("created_at", user.created_at))) != TOVI_OK) return s;
  if ((s = put(r.updated_at, user_text_to_c("updated_at", user.updated_at))) != TOVI_OK) return s;
  out = r;
  // The assignment above copied the pointers, not the texts, so both records now share them. Were
  // the guard left armed, it would free the texts the caller has just been given.
  release.r = nullptr;
  return TOVI_OK;
}

namespace {

// The common tail of the exports that give one user.
ToviStatus give_user(const Export& x, tovi_sdk::SdkResult<UserInfo> user, ToviUserInfo* out_user) {
  // Callers have already checked out_user for NULL. On a failed result it is left untouched.
  if (!user) return x.fail(user.error());
  return fill_user_info(user.value(), *out_user);
}

// A user the export could not hand out (a text with a NUL byte, stored by an older library or
// by hand) is refused before the switch, with the text a record of it would fail with, so that
// a failed switch leaves the current user as it was. A user that cannot be found is left to
// the switch, which reports it.
ToviStatus check_can_give(const tovi_sdk::SdkResult<UserInfo>& user) {
  if (!user) return TOVI_OK;
  // Needs no initial value: fill_user_info writes it only on success, and on failure has already
  // released its own texts. That is why the free below is tied to TOVI_OK.
  ToviUserInfo probe;
  const ToviStatus s = fill_user_info(user.value(), probe);
  if (s == TOVI_OK) free_user_info_texts(&probe);
  return s;
}

// Turns the C pair of flag and text into one of three changes: flag 1 clears, flag 0 with "lab"
// sets "lab", and flag 0 without a text leaves the stored value. An empty text that is present
// still counts as a set.
UserChange change_of(std::uint8_t clear, std::optional<std::string> text) {
  if (clear != 0) return UserChange::clear();
  if (text) return UserChange::set(std::move(*text));
  return UserChange::unchanged();
}

// A user text longer than the library keeps (as stored: trimmed) is an invalid argument; the
// library refuses it as well, before the registry is read or written.
std::optional<std::string> text_refusal(std::string_view field, std::string_view text) {
  // Trimming first means that spaces around a text do not count towards its length.
  return tovi_sdk::users::user_text_refusal(field, tovi_core::text::trim(text));
}

std::optional<std::string> text_refusal(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The explicit string_view picks the overload above; a plain std::string converts to both
  // parameter types, so the call would be ambiguous.
  return text_refusal(field, std::string_view(*text));
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::c_str_arg;
using tovi_sdk_c::Export;
using tovi_sdk_c::opt_c_str_arg;
using tovi_sdk_c::user_ops;

extern "C" TOVI_API ToviStatus tovi_create_user(const char* display_name, const char* description,
                                                const char* external_id, ToviUserInfo* out_user) {
  return c_export("tovi_create_user", [&](const Export& x) {
    // Refused before anything is created, since the new user's record could not be handed back.
    if (out_user == nullptr) return x.null_arg("out_user");
    auto name = c_str_arg(display_name);
    if (!name) return name.error();
    auto desc = opt_c_str_arg(description, "description");
    if (!desc) return desc.error();
    auto ext = opt_c_str_arg(external_id, "external_id");
    if (!ext) return ext.error();
    // All three checks are evaluated when the list is built, and the loop then reports the first
    // refusal in this order. Nothing has been created at this point.
    for (auto why : {tovi_sdk_c::text_refusal("display_name", name.value()),
                     tovi_sdk_c::text_refusal("description", desc.value()),
                     tovi_sdk_c::text_refusal("external_id", ext.value())}) {
      if (why) return x.invalid_arg(*why);
    }
    return tovi_sdk_c::give_user(x, user_ops().create_user(name.value(), desc.value(), ext.value()), out_user);
  });
}

extern "C" TOVI_API ToviStatus tovi_current_user(ToviUserInfo* out_user) {
  return c_export("tovi_current_user", [&](const Export& x) {
    if (out_user == nullptr) return x.null_arg("out_user");
    return tovi_sdk_c::give_user(x, user_ops().current_user(), out_user);
  });
}

extern "C" TOVI_API ToviStatus tovi_list_users(ToviUserInfo** out_users, size_t* out_count) {
  return c_export("tovi_list_users", [&](const Export& x) {
    // Neither output is written until the whole array is filled, so on a failure both keep what
    // the caller had in them.
    if (out_users == nullptr || out_count == nullptr) return x.null_arg("out parameter");
    auto users = user_ops().list_users();
    if (!users) return x.fail(users.error());
    const auto& list = users.value();
    ToviUserInfo* array = tovi_sdk_c::alloc_c_list<ToviUserInfo>(list.size());
    // Counts the finished records, which are the only ones release may free. If the third of five
    // fails, filled is 2: records 0 and 1 are freed here, and fill_user_info has already dropped
    // the texts of the third.
    std::size_t filled = 0;
    const auto release = [&] {
      for (std::size_t i = 0; i < filled; ++i) tovi_sdk_c::free_user_info_texts(&array[i]);
      tovi_sdk_c::free_c_array(array);
    };
    try {
      for (; filled < list.size(); ++filled) {
        const ToviStatus s = tovi_sdk_c::fill_user_info(list[filled], array[filled]);
        if (s != TOVI_OK) {
          release();
          return s;
        }
      }
    } catch (...) {
      // An exception from a conversion must not leak the array either; it is passed on to c_export
      // after the cleanup.
      release();
      throw;
    }
    *out_users = array;
    *out_count = list.size();
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_switch_user(const char* user_id, ToviUserInfo* out_user) {
  return c_export("tovi_switch_user", [&](const Export& x) {
    if (out_user == nullptr) return x.null_arg("out_user");
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    // The lookup's result is used only for this check; the record handed out comes from the switch
    // itself.
    if (const ToviStatus s = tovi_sdk_c::check_can_give(user_ops().find_sdk_user(id.value())); s != TOVI_OK) return s;
    return tovi_sdk_c::give_user(x, user_ops().switch_user(id.value()), out_user);
  });
}

// The same check and switch as in tovi_switch_user, without an id from the caller.
extern "C" TOVI_API ToviStatus tovi_switch_to_default_user(ToviUserInfo* out_user) {
  return c_export("tovi_switch_to_default_user", [&](const Export& x) {
    if (out_user == nullptr) return x.null_arg("out_user");
    if (const ToviStatus s = tovi_sdk_c::check_can_give(user_ops().find_sdk_user("")); s != TOVI_OK) return s;
    return tovi_sdk_c::give_user(x, user_ops().switch_user(""), out_user);
  });
}

extern "C" TOVI_API ToviStatus tovi_update_user(const char* user_id, const ToviUserUpdate* update,
                                                ToviUserInfo* out_user) {
  return c_export("tovi_update_user", [&](const Export& x) {
    if (out_user == nullptr) return x.null_arg("out_user");
    if (update == nullptr) return x.null_arg("update");
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    // The test is on the pointer, so even an empty description is refused together with the clear
    // flag. This way change_of never has to choose between the two.
    if (update->clear_description != 0 && update->description != nullptr) {
      return x.invalid_arg("description and clear_description are mutually exclusive");
    }
    if (update->clear_external_id != 0 && update->external_id != nullptr) {
      return x.invalid_arg("external_id and clear_external_id are mutually exclusive");
    }
    // The name has no clear flag, so it is passed on as a plain optional and not as a UserChange.
    auto name = opt_c_str_arg(update->display_name, "display_name");
    if (!name) return name.error();
    auto desc = opt_c_str_arg(update->description, "description");
    if (!desc) return desc.error();
    auto ext = opt_c_str_arg(update->external_id, "external_id");
    if (!ext) return ext.error();
    // Must come before the update call, which moves the description and external id out of their
    // results.
    for (auto why : {tovi_sdk_c::text_refusal("display_name", name.value()),
                     tovi_sdk_c::text_refusal("description", desc.value()),
                     tovi_sdk_c::text_refusal("external_id", ext.value())}) {
      if (why) return x.invalid_arg(*why);
    }
    return tovi_sdk_c::give_user(
        x,
        user_ops().update_user(id.value(), name.value(),
                               tovi_sdk_c::change_of(update->clear_description, std::move(desc).value()),
                               tovi_sdk_c::change_of(update->clear_external_id, std::move(ext).value())),
        out_user);
  });
}

extern "C" TOVI_API ToviStatus tovi_delete_user(const char* user_id) {
  return c_export("tovi_delete_user", [&](const Export& x) {
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    auto done = user_ops().delete_user(id.value());
    if (!done) return x.fail(done.error());
    return TOVI_OK;
  });
}

// Releases the texts of a single record; the struct stays with the caller. Records from
// tovi_list_users go through tovi_user_info_array_free, which frees the array as well.
extern "C" TOVI_API void tovi_user_info_free(ToviUserInfo* info) {
  c_export("tovi_user_info_free", [&](const Export&) { tovi_sdk_c::free_user_info_texts(info); });
}

// The count has to be the one tovi_list_users gave: a smaller one leaks the remaining texts, and a
// larger one reads past the array.
extern "C" TOVI_API void tovi_user_info_array_free(ToviUserInfo* users, size_t count) {
  c_export("tovi_user_info_array_free", [&](const Export&) {
    if (users == nullptr || count == 0) return;
    for (size_t i = 0; i < count; ++i) tovi_sdk_c::free_user_info_texts(&users[i]);
    tovi_sdk_c::free_c_array(users);
  });
}

extern "C" TOVI_API ToviStatus tovi_user_data_export(const char* user_id, const char* output_path) {
  return c_export("tovi_user_data_export", [&](const Export& x) {
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    auto path = c_str_arg(output_path);
    if (!path) return path.error();
    // Both arguments have been converted by now, so a bad path is reported before the export
    // starts.
    auto done = tovi_sdk::user_data::run_user_data_export(user_ops(), id.value(), path.value());
    if (!done) return x.fail(done.error());
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_user_data_import(const char* archive_path) {
  return c_export("tovi_user_data_import", [&](const Export& x) {
    auto path = c_str_arg(archive_path);
    if (!path) return path.error();
    auto done = tovi_sdk::user_data::run_user_data_import(user_ops(), path.value());
    if (!done) return x.fail(done.error());
    return TOVI_OK;
  });
}

// Unlike the import, this works from the path alone and is not given the user operations. Only the
// status reaches the caller.
extern "C" TOVI_API ToviStatus tovi_user_data_preview(const char* archive_path) {
  return c_export("tovi_user_data_preview", [&](const Export& x) {
    auto path = c_str_arg(archive_path);
    if (!path) return path.error();
    auto done = tovi_sdk::user_data::preview_user_data_archive(path.value());
    if (!done) return x.fail(done.error());
    return TOVI_OK;
  });
}
