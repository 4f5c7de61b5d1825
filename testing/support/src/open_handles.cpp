#include "tovi_testing/open_handles.hpp"

#include <set>

namespace tovi_testing {

int total(const HandleCounts& counts) {
  int n = 0;
  for (const auto& [kind, count] : counts) n += count;
  return n;
}

std::string handle_changes(const HandleCounts& before, const HandleCounts& after) {
  std::set<std::string> kinds;
  for (const auto& [kind, count] : before) kinds.insert(kind);
  for (const auto& [kind, count] : after) kinds.insert(kind);
  std::string out;
  for (const auto& kind : kinds) {
    const auto b = before.find(kind);
    const auto a = after.find(kind);
    const int change = (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    if (change == 0) continue;
    if (!out.empty()) out += ", ";
    out += kind + (change > 0 ? " +" : " ") + std::to_string(change);
  }
  return out;
}

}  // namespace tovi_testing
