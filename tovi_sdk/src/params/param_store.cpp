/*
 * Keeps one device's parameters for one SDK user in two TOML tables: a persisted one that mirrors
 * a file, and a memory one that is never written out and wins on reads. Dotted keys are resolved
 * segment by segment through nested tables. Changes to the persisted table set a dirty flag, and a
 * save writes the whole table to the bound user's file. Legacy entries are cleaned out on load, on
 * a user change and before each write. Where locks nest, persisted_mu_ is taken first, then
 * user_mu_ or memory_mu_, and those two are never held together.
 */
#include "tovi_sdk/params/param_store.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "../users/fs_util.hpp"
#include "tovi_core/codec/toml.hpp"
#include "tovi_core/platform/regular_file.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/params/glove_params.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/registry.hpp"

namespace tovi_sdk::params {

namespace fs = std::filesystem;
using tovi_core::make_err;
using users::detail::os_text;

namespace {

constexpr std::string_view kHandModelPath = "calibration.hand_model_path";
constexpr std::string_view kHandModelContent = "hand_model_content";

// Always returns at least one segment, so callers may use back() and size() - 1 freely: "a.b"
// gives "a" and "b", and an empty key gives one empty segment. The views point into `key` and must
// not outlive it.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(key.substr(start));
      return out;
    }
    out.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// Guards the process-wide hook, which all stores share.
std::mutex g_hook_mu;
ParamUpdateHook g_hook;

}  // namespace

// An empty hook turns notification off. A set() on another thread that has already copied the old
// hook may still call it after this returns.
void set_param_update_hook(ParamUpdateHook hook) {
  std::lock_guard l(g_hook_mu);
  g_hook = std::move(hook);
}

ParamValue ParamValue::f64_list(const std::vector<double>& v) {
  toml::array a;
  for (double d : v) a.push_back(d);
  return ParamValue(a);
}

// The returned pointer stays valid for the life of the process, since the rows are never
// destroyed. Kinds other than the glove have no table and get null for every key.
const ParamMetadata* find_param_metadata(DeviceKind kind, std::string_view key) {
  if (kind != kDeviceKindGlove) return nullptr;
  for (const auto& m : glove_param_metadata())
    if (m.key == key) return &m;
  return nullptr;
}

// ---- dotted keys ---------------------------------------------------------------------------

// The node of a dotted key, walked segment by segment without copying the key.
const toml::node* find_param_node(const toml::table& t, std::string_view key) {
  const toml::table* cur = &t;
  for (;;) {
    const std::size_t dot = key.find('.');
    const toml::node* n = cur->get(key.substr(0, dot));
    // Ends at the last segment or at the first missing one. The result points into `t`, so it is
    // good only until the table changes.
    if (dot == std::string_view::npos || !n) return n;
    // A plain value in the middle of the path counts as not found: with a = 1, the key "a.b" gives
    // null.
    if (!n->is_table()) return nullptr;
    cur = n->as_table();
    key.remove_prefix(dot + 1);
  }
}

std::optional<ParamValue> get_param_path(const toml::table& t, std::string_view key) {
  const toml::node* n = find_param_node(t, key);
  if (!n) return std::nullopt;
  return ParamValue(*n);
}

namespace {

// Tables and arrays nested in a value (0 for a scalar), walked without recursion.
std::size_t nesting_of(const toml::node& root) {
  // Worked values: 5 gives 0, [1, 2] gives 1, [[1], [2]] gives 2, and an empty array still counts
  // as 1.
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    if (const auto* a = n->as_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& e : *a) todo.emplace_back(&e, depth + 1);
    } else if (const auto* tb = n->as_table()) {
      deepest = std::max(deepest, depth + 1);
      for (auto&& [k, e] : *tb) todo.emplace_back(&e, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

SdkResult<void> set_param_path(toml::table& t, std::string_view key, const ParamValue& v) {
  // The depth of the result is the parent tables plus the value's own nesting: "a.b.c" set to
  // [[1], [2]] counts 2 + 2 = 4.
  auto segs = split_key(key);
  // The file must read back: its loader refuses documents nested deeper than this.
  if (segs.size() - 1 + nesting_of(v.node()) > tovi_core::codec::toml_codec::kMaxTomlDepth) {
    return make_err(SdkError::internal(fmt::format("parameter nested deeper than {} tables or arrays",
                                                   tovi_core::codec::toml_codec::kMaxTomlDepth)));
  }
  // Check first so that a conflict leaves the table untouched.
  const toml::table* probe = &t;
  for (std::size_t i = 0; i + 1 < segs.size() && probe; ++i) {
    const toml::node* n = probe->get(segs[i]);
    // Below a missing table nothing exists that could conflict, so the probe can stop here.
    if (!n) break;
    if (!n->is_table()) return make_err(SdkError::internal("path conflict: expected table but found value"));
    probe = n->as_table();
  }
  toml::table* cur = &t;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    toml::node* n = cur->get(segs[i]);
    if (!n) {
      // Missing parents are created on the way down. The probe has shown that every existing
      // parent is a table, so as_table() below cannot give null.
      cur->insert_or_assign(segs[i], toml::table{});
      n = cur->get(segs[i]);
    }
    cur = n->as_table();
  }
  // Replaces whatever stood at the last segment, even a whole table with everything under it.
  cur->insert_or_assign(segs.back(), v.node());
  return {};
}

// Removes one entry and returns it, or nothing when the path does not lead to one. Parents that
// become empty stay in place until prune_empty_tables runs.
std::optional<ParamValue> remove_param_path(toml::table& t, std::string_view key) {
  auto segs = split_key(key);
  toml::table* cur = &t;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    toml::node* n = cur->get(segs[i]);
    if (!n || !n->is_table()) return std::nullopt;
    cur = n->as_table();
  }
  toml::node* n = cur->get(segs.back());
  if (!n) return std::nullopt;
  // Taken before the erase, which destroys the node that `n` points to.
  ParamValue out(*n);
  cur->erase(segs.back());
  return out;
}

bool prune_empty_tables(toml::table& t) {
  // Post-order without recursion: a table is pruned after all of its sub-tables, so however
  // deep a table is built the stack stays flat.
  struct Visit {
    toml::table* table;
    bool children_done;
  };
  // Each table is visited twice: the first visit queues its sub-tables, the second drops those
  // that ended up empty. For a = {b = {}}, b is finished first, then a drops b, then the root
  // drops a and the result is true. Tables held inside arrays are not visited.
  std::vector<Visit> todo{{&t, false}};
  while (!todo.empty()) {
    Visit& top = todo.back();
    toml::table* cur = top.table;
    if (!top.children_done) {
      // Must be set before the pushes below: they may reallocate the stack and leave `top`
      // dangling. `cur` was copied out for the same reason.
      top.children_done = true;
      for (auto&& [k, v] : *cur) {
        if (auto* sub = v.as_table()) todo.push_back({sub, false});
      }
      continue;
    }
    todo.pop_back();
    // Names are collected first, because erasing during the walk would invalidate its iterators.
    std::vector<std::string> drop;
    for (auto&& [k, v] : *cur) {
      if (auto* sub = v.as_table(); sub && sub->empty()) drop.emplace_back(k.str());
    }
    for (const auto& k : drop) cur->erase(k);
  }
  return t.empty();
}

namespace {

// A missing node or a value that is not a string is not blank; a string of whitespace is.
bool is_blank_text(const toml::node* n) {
  return n && n->is_string() && tovi_core::text::trim(n->as_string()->get()).empty();
}

void remove_blank_param(toml::table& t, std::string_view key) {
  auto v = get_param_path(t, key);
  if (v && is_blank_text(&v->node())) remove_param_path(t, key);
}

// The old entry goes in any case. Its value moves to the new key only if it is not blank and the
// new key is missing or blank, so a value already set under the new key wins.
void migrate_legacy_param(toml::table& t, std::string_view from, std::string_view to) {
  auto old = remove_param_path(t, from);
  if (!old || is_blank_text(&old->node())) return;
  auto cur = get_param_path(t, to);
  if (!cur || is_blank_text(&cur->node())) (void)set_param_path(t, to, *old);
}

// TOML tells 1 from 1.0, so comparisons go through here to treat both spellings alike.
std::optional<double> number_of(const toml::node& n) {
  if (auto* f = n.as_floating_point()) return f->get();
  if (auto* i = n.as_integer()) return static_cast<double>(i->get());
  return std::nullopt;
}

// True only for an array of exactly three numbers, each within 1e-6 of the wanted one.
bool param_array_equals(const std::optional<ParamValue>& v, const double (&want)[3]) {
  if (!v) return false;
  const toml::array* a = v->node().as_array();
  if (!a || a->size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    auto d = number_of(*a->get(i));
    if (!d || std::fabs(*d - want[i]) > 1e-6) return false;
  }
  return true;
}

}  // namespace

// Returns whether the cleaned table is worth writing back. Stores use the answer as their initial
// dirty flag, so a change made here reaches the file with the next save.
bool cleanup_legacy_params(DeviceKind kind, toml::table& t) {
  // The reference copy loses "meta" and its empty tables up front, so dropping just those from `t`
  // does not count as a change while other parameters remain.
  toml::table before = t;
  before.erase("meta");
  prune_empty_tables(before);
  bool was_empty = t.empty();
  t.erase("meta");
  if (kind == kDeviceKindGlove) {
    remove_param_path(t, kHandModelContent);
    remove_param_path(t, "calibration.tip_offsets");
    remove_blank_param(t, kHandModelPath);
    remove_param_path(t, "algorithms.tactile_binary.model_dir");
    // Blank targets are cleared even when there is no legacy value to take their place; the two
    // migrations below then fill them if there is one.
    remove_blank_param(t, "calibration.hand_model_paths.tovihand");
    remove_blank_param(t, "calibration.hand_model_paths.tovihand2");
    migrate_legacy_param(t, "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.tovihand");
    migrate_legacy_param(t, "calibration.hand_model_paths.hand_2", "calibration.hand_model_paths.tovihand2");
    // Older spellings of the profile are rewritten: "tovihand1" and the integer 1 become
    // "tovihand", and 2 becomes "tovihand2". Blank text is removed and other values are left
    // alone.
    if (auto p = get_param_path(t, "calibration.hand_profile")) {
      const toml::node& n = p->node();
      if (auto* s = n.as_string()) {
        auto trimmed = tovi_core::text::trim(s->get());
        if (trimmed == "tovihand1") {
          (void)set_param_path(t, "calibration.hand_profile", ParamValue::text("tovihand"));
        } else if (trimmed.empty()) {
          remove_param_path(t, "calibration.hand_profile");
        }
      } else if (auto* i = n.as_integer()) {
        if (i->get() == 1) (void)set_param_path(t, "calibration.hand_profile", ParamValue::text("tovihand"));
        if (i->get() == 2) (void)set_param_path(t, "calibration.hand_profile", ParamValue::text("tovihand2"));
      }
    }
    if (auto s = get_param_path(t, "algorithms.tactile_binary.sensitivity")) {
      auto d = number_of(s->node());
      // 1.0 is the documented default, so storing it adds nothing. Afterwards get() finds no value
      // for the key.
      if (d && std::fabs(*d - 1.0) <= 1e-9) remove_param_path(t, "algorithms.tactile_binary.sensitivity");
    }
    auto pos = get_param_path(t, "visualization.waist_to_wrist_offset.position");
    auto rpy = get_param_path(t, "visualization.waist_to_wrist_offset.rpy");
    static const double lp[3] = {0.1, 0.15, 0.05}, lr[3] = {0, 0, -90}, rp[3] = {0.1, -0.15, 0.05}, rr[3] = {0, 0, 90};
    // Position and rotation must both match the same fixed pair. [0.1, 0.15, 0.05] with [0, 0,
    // -90] is removed, but the same position with [0, 0, 90] is kept as the user's own choice.
    if ((param_array_equals(pos, lp) && param_array_equals(rpy, lr)) ||
        (param_array_equals(pos, rp) && param_array_equals(rpy, rr))) {
      remove_param_path(t, "visualization.waist_to_wrist_offset.position");
      remove_param_path(t, "visualization.waist_to_wrist_offset.rpy");
    }
  }
  prune_empty_tables(t);
  // The second part covers a file that held nothing but "meta" or empty tables: both tables
  // compare equal, yet the result is true so that the next save removes the file.
  return !(before == t) || (!was_empty && t.empty());
}

// ---- files ---------------------------------------------------------------------------------

SdkResult<toml::table> load_param_file(std::string_view serial, std::string_view user_id) {
  auto path = users::user_param_file_path(user_id, serial);
  if (!path) return make_err(std::move(path.error()));
  std::error_code ec;
  auto st = fs::status(*path, ec);
  // No file simply means no parameters set. A file that exists but cannot be read or parsed is an
  // error instead, so its contents are not mistaken for an empty set.
  if (ec || !fs::exists(st)) return toml::table{};
  std::string text;
  if (auto r = tovi_core::platform::read_regular_file(*path, text, users::detail::kMaxStoreFileBytes); !r) {
    return make_err(
        SdkError::internal(fmt::format("failed to read param file {}: {}", path->string(), r.error().to_string())));
  }
  auto parsed = tovi_core::codec::toml_codec::parse_table(text);
  if (!parsed) {
    return make_err(SdkError::internal(fmt::format("failed to parse param file {}: {}", path->string(), parsed.error().message)));
  }
  return std::move(*parsed);
}

// ---- store ---------------------------------------------------------------------------------

SdkParamStore::SdkParamStore(std::string serial, DeviceKind kind, std::optional<std::string> user,
                             toml::table persisted, bool dirty)
    : device_sn_(std::move(serial)), kind_(kind), persisted_(std::move(persisted)), user_(std::move(user)) {
  // True when the loaded table was altered by cleanup and so differs from its file.
  dirty_.store(dirty);
}

SdkResult<std::shared_ptr<SdkParamStore>> SdkParamStore::load(std::string serial, DeviceKind kind) {
  auto id = users::current_user_id();
  if (!id) return make_err(std::move(id.error()));
  return load_for_user(std::move(serial), kind, std::move(id.value()));
}

SdkResult<std::shared_ptr<SdkParamStore>> SdkParamStore::load_for_user(std::string serial, DeviceKind kind,
                                                                       std::string user_id) {
  auto t = load_param_file(serial, user_id);
  if (!t) return make_err(std::move(t.error()));
  // Cleanup happens only in memory here; the file keeps its old content until a save.
  bool dirty = cleanup_legacy_params(kind, *t);
  return std::make_shared<SdkParamStore>(std::move(serial), kind, std::move(user_id), std::move(t.value()), dirty);
}

// With no user id, get and set still work, but saving and set_many_for_user fail because there is
// no user to write for.
std::shared_ptr<SdkParamStore> SdkParamStore::new_empty(std::string serial, DeviceKind kind,
                                                        std::optional<std::string> user_id) {
  return std::make_shared<SdkParamStore>(std::move(serial), kind, std::move(user_id), toml::table{}, false);
}

std::optional<ParamValue> SdkParamStore::get(std::string_view key) const {
  std::shared_lock p(persisted_mu_);
  // Both locks are held for the whole lookup, so a concurrent set or rebind_user is seen either
  // completely or not at all.
  std::shared_lock m(memory_mu_);
  if (auto v = get_param_path(memory_, key)) return v;
  return get_param_path(persisted_, key);
}

// Passes the node to `read` while both locks are held, which spares building a ParamValue. The
// callback must not call this store's getters or setters, which take the same locks, and must not
// keep the reference after it returns.
bool SdkParamStore::read_in_place(std::string_view key, const std::function<void(const toml::node&)>& read) const {
  std::shared_lock p(persisted_mu_);
  std::shared_lock m(memory_mu_);
  const toml::node* n = find_param_node(memory_, key);
  if (!n) n = find_param_node(persisted_, key);
  if (!n) return false;
  read(*n);
  return true;
}

SdkResult<ParamValue> SdkParamStore::get_or_error(std::string_view key) const {
  if (auto v = get(key)) return std::move(*v);
  // Tells a known parameter without a value from a key the device does not define. For kinds
  // without a table the second error is the one returned.
  if (find_param_metadata(kind_, key)) return make_err(SdkError::param_not_set(std::string(key)));
  return make_err(SdkError::path_not_found(std::string(key)));
}

std::optional<std::string> SdkParamStore::get_string(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->node().is_string()) return std::nullopt;
  return v->node().as_string()->get();
}

// Strict about the type: a value stored as the integer 1 gives nothing here, and get_i64 likewise
// refuses 1.0.
std::optional<double> SdkParamStore::get_f64(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->node().is_floating_point()) return std::nullopt;
  return v->node().as_floating_point()->get();
}

std::optional<std::int64_t> SdkParamStore::get_i64(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->node().is_integer()) return std::nullopt;
  return v->node().as_integer()->get();
}

std::optional<std::vector<float>> SdkParamStore::get_f32_list(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->node().is_array()) return std::nullopt;
  std::vector<float> out;
  // Integers are converted and elements that are not numbers are skipped, so the result can be
  // shorter than the array: [1, "x", 2.5] gives two floats. Callers that need a fixed length must
  // check it.
  for (const auto& e : *v->node().as_array()) {
    if (auto* f = e.as_floating_point()) out.push_back(static_cast<float>(f->get()));
    else if (auto* i = e.as_integer()) out.push_back(static_cast<float>(i->get()));
  }
  return out;
}

// Only glove keys are checked against the table; for other kinds any key is accepted.
SdkResult<void> SdkParamStore::check_param_defined(std::string_view key) const {
  if (kind_ != kDeviceKindGlove || find_param_metadata(kind_, key)) return {};
  return make_err(SdkError::path_not_found(fmt::format("SDK parameter '{}' is not defined for this device", key)));
}

SdkResult<void> SdkParamStore::check_hand_model_path_allowed(std::string_view key,
                                                             const std::optional<std::string>& user) const {
  // An empty id is the default user, the one case refused. A store without a user passes this
  // check.
  if (kind_ != kDeviceKindGlove || key != kHandModelPath || !user || !user->empty()) return {};
  return make_err(SdkError::unsupported(
      "the default SDK user does not support a custom hand_model_path: online IK always uses the built-in default "
      "URDF. Switch to a named SDK user (SdkManager::switch_user) before setting hand_model_path"));
}

bool SdkParamStore::is_memory_only(std::string_view key) const {
  return kind_ == kDeviceKindGlove && key == kHandModelContent;
}

SdkResult<void> SdkParamStore::set(std::string_view key, const ParamValue& value) {
  if (auto r = check_param_defined(key); !r) return r;
  bool hand_path = false;
  {
    // Held from the user check to the change itself. rebind_user needs the same lock, so the user
    // cannot switch in between.
    std::unique_lock p(persisted_mu_);
    std::optional<std::string> user;
    {
      std::shared_lock u(user_mu_);
      user = user_;
    }
    if (auto r = check_hand_model_path_allowed(key, user); !r) return r;
    if (is_memory_only(key)) {
      std::unique_lock m(memory_mu_);
      // The edit is made on a copy, so a refused value leaves both tables as they were.
      toml::table copy = memory_;
      if (auto r = set_param_path(copy, key, value); !r) return r;
      remove_param_path(persisted_, key);
      memory_ = std::move(copy);
    } else {
      if (auto r = set_param_path(persisted_, key, value); !r) return r;
      // The value is in the table but not yet in the file; save() or a successful
      // set_many_for_user writes it.
      dirty_.store(true);
      hand_path = key == kHandModelPath;
    }
  }
  if (hand_path) invalidate_hand_urdf_cache();
  ParamUpdateHook hook;
  {
    std::lock_guard l(g_hook_mu);
    hook = g_hook;
  }
  // Called with no lock held, so the hook may read or set parameters on this store. remove() and
  // set_many_for_user do not call it.
  if (hook) hook(key, device_sn_);
  return {};
}

std::optional<ParamValue> SdkParamStore::remove(std::string_view key) {
  std::optional<ParamValue> from_p, from_m;
  {
    std::unique_lock p(persisted_mu_);
    std::unique_lock m(memory_mu_);
    from_p = remove_param_path(persisted_, key);
    from_m = remove_param_path(memory_, key);
  }
  if (from_p) dirty_.store(true);
  if ((from_p || from_m) && key == kHandModelPath) invalidate_hand_urdf_cache();
  // The memory value hid the persisted one, so it is the value get() would have returned.
  if (from_m) return from_m;
  return from_p;
}

SdkResult<std::string> SdkParamStore::user_id() const {
  std::shared_lock u(user_mu_);
  if (!user_) return make_err(SdkError::internal("SDK user is not available"));
  return *user_;
}

// The answer holds only while the caller keeps persisted_mu_, since rebind_user cannot change the
// user without it.
SdkResult<void> SdkParamStore::check_bound_user(std::string_view want) const {
  auto cur = user_id();
  if (!cur) return make_err(std::move(cur.error()));
  if (*cur != want) {
    return make_err(SdkError::internal(
        fmt::format("SDK user changed during operation: expected '{}', current '{}'", want, *cur)));
  }
  return {};
}

SdkResult<void> SdkParamStore::ensure_same_sdk_user(std::string_view want) const { return check_bound_user(want); }

// Sets several parameters and writes the file in one step. Persisted entries take effect together
// or not at all, and the memory entries are applied only once any needed write has succeeded.
SdkResult<void> SdkParamStore::set_many_for_user(std::string_view user_id,
                                                 const std::vector<std::pair<std::string, ParamValue>>& entries) {
  std::optional<std::string> given{std::string(user_id)};
  // Every key is checked before anything changes, against the user id the caller named; whether
  // that user is still bound is checked later, under the lock.
  for (const auto& [k, v] : entries) {
    if (auto r = check_param_defined(k); !r) return r;
    if (auto r = check_hand_model_path_allowed(k, given); !r) return r;
  }
  std::vector<const std::pair<std::string, ParamValue>*> mem, pers;
  bool hand_path = false;
  for (const auto& e : entries) {
    (is_memory_only(e.first) ? mem : pers).push_back(&e);
    hand_path |= e.first == kHandModelPath;
  }
  std::unique_lock p(persisted_mu_);
  if (auto r = check_bound_user(user_id); !r) return r;
  if (!pers.empty()) {
    // Snapshot for undoing the batch, whether a later entry is refused or the write fails.
    toml::table saved = persisted_;
    bool saved_dirty = dirty_.load();
    for (const auto* e : pers) {
      if (auto r = set_param_path(persisted_, e->first, e->second); !r) {
        persisted_ = std::move(saved);
        return r;
      }
    }
    dirty_.store(true);
    if (auto r = write_param_file(user_id); !r) {
      persisted_ = std::move(saved);
      // Changes that were pending before this call stay pending after a failed write.
      dirty_.store(saved_dirty);
      return r;
    }
  } else if (dirty_.load()) {
    // A batch with nothing to persist still flushes changes left over from earlier calls.
    if (auto r = write_param_file(user_id); !r) return r;
  }
  {
    std::unique_lock m(memory_mu_);
    for (const auto* e : mem) (void)set_param_path(memory_, e->first, e->second);
  }
  p.unlock();
  if (hand_path && !pers.empty()) invalidate_hand_urdf_cache();
  return {};
}

SdkResult<void> SdkParamStore::save() {
  auto id = user_id();
  if (!id) return make_err(std::move(id.error()));
  // The user may switch between the two calls. save_for_user checks the id again under the lock
  // and then fails instead of writing to the other user's file.
  return save_for_user(*id);
}

SdkResult<void> SdkParamStore::save_for_user(std::string_view user_id) {
  std::unique_lock p(persisted_mu_);
  // Comes before the dirty check, so a changed user is reported even when there is nothing to
  // write.
  if (auto r = check_bound_user(user_id); !r) return r;
  if (!dirty_.load()) return {};
  return write_param_file(user_id);
}

// The caller must hold persisted_mu_ exclusively and have checked that `user_id` is the bound
// user. The dirty flag is cleared only on success, so after a failure the next save tries again.
SdkResult<void> SdkParamStore::write_param_file(std::string_view user_id) {
  cleanup_legacy_params(kind_, persisted_);
  persisted_.erase("meta");
  prune_empty_tables(persisted_);
  auto path = users::user_param_file_path(user_id, device_sn_);
  if (!path) return make_err(std::move(path.error()));
  // With nothing left to store the file is removed, and one that is already gone counts as
  // success. A table holding only a sensitivity of 1.0 ends here, since cleanup has just dropped
  // it.
  if (persisted_.empty()) {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return make_err(SdkError::internal(fmt::format("failed to remove empty param file {}: {}", path->string(), os_text(ec))));
    }
    dirty_.store(false);
    file_writes_.fetch_add(1);
    return {};
  }
  if (auto r = users::ensure_parent_dir(*path); !r) return r;
  toml::table meta;
  meta.insert_or_assign("device_sn", device_sn_);
  meta.insert_or_assign("last_modified", users::now_rfc3339());
  // The table itself carries "meta" from here on; the next write erases it and builds it afresh.
  persisted_.insert_or_assign("meta", std::move(meta));
  std::string text;
  try {
    std::ostringstream os;
    os << toml::toml_formatter(persisted_) << "\n";
    text = os.str();
  } catch (const std::exception& e) {
    return make_err(SdkError::internal(fmt::format("failed to serialize params: {}", e.what())));
  }
  constexpr std::string_view label = "param file";
  fs::path parent = path->parent_path();
  if (parent.empty()) return make_err(SdkError::internal(fmt::format("{} path has no parent: {}", label, path->string())));
  std::string name = path->filename().string();
  if (!tovi_core::text::from_utf8(name).ok()) {
    return make_err(SdkError::internal(fmt::format("{} path has no file name: {}", label, path->string())));
  }
  if (auto r = tovi_core::platform::write_file_atomic(*path, text, {.mode = 0644}); !r) {
    using tovi_core::platform::AtomicWriteStep;
    const auto& e = r.error();
    // Failures at these steps concern the target as well, so the message names both files; the
    // earlier steps mention only the temporary one.
    if (e.step == AtomicWriteStep::Rename || e.step == AtomicWriteStep::SyncDir) {
      return make_err(SdkError::internal(
          fmt::format("failed to replace {} {} with {}: {}", label, path->string(), e.temp.string(), e.to_string())));
    }
    const char* what = e.step == AtomicWriteStep::Create  ? "failed to create temporary {} {}: {}"
                       : e.step == AtomicWriteStep::Write ? "failed to write temporary {} {}: {}"
                                                          : "failed to sync temporary {} {}: {}";
    // The format is picked at run time, which fmt's compile-time check does not accept without
    // fmt::runtime. All three texts take the same three arguments in this order.
    return make_err(SdkError::internal(fmt::format(fmt::runtime(what), label, e.temp.string(), e.to_string())));
  }
  dirty_.store(false);
  file_writes_.fetch_add(1);
  return {};
}

// Switches the store to another user's parameters. Unsaved changes of the previous user are
// discarded, so they have to be saved before this call.
void SdkParamStore::rebind_user(std::string user_id, toml::table table) {
  bool changed = cleanup_legacy_params(kind_, table);
  {
    std::unique_lock p(persisted_mu_);
    // Table, user, memory values and dirty flag all change under this one lock, so a save sees
    // either the old user with the old table or the new user with the new one.
    persisted_ = std::move(table);
    {
      std::unique_lock u(user_mu_);
      user_ = std::move(user_id);
    }
    {
      std::unique_lock m(memory_mu_);
      // Memory values were set under the previous user and must not show through for the new one.
      memory_ = toml::table{};
    }
    dirty_.store(changed);
  }
  invalidate_hand_urdf_cache();
}

// Only raises a generation number; nothing is freed here.
void SdkParamStore::invalidate_hand_urdf_cache() { generation_.fetch_add(1, std::memory_order_acq_rel); }

// Keeps one state object per factory function, with the function's address as the key, and returns
// the same object on later calls. The factory runs under attached_mu_, so it must not call
// attached_state on the same store, or it would deadlock.
std::shared_ptr<void> SdkParamStore::attached_state(std::shared_ptr<void> (*make)()) const {
  std::lock_guard l(attached_mu_);
  for (const auto& [m, state] : attached_)
    if (m == make) return state;
  return attached_.emplace_back(make, make()).second;
}

}  // namespace tovi_sdk::params
