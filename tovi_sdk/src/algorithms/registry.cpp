/*
 * Offers the algorithm handlers as a table or by name; the table is empty for now, so the span is
 * empty and each name lookup returns null.
 */
#include "tovi_sdk/algorithms/registry.hpp"

#include <array>

namespace tovi_sdk::algorithms {

namespace {

// One row per handler folder under algorithms/; none is built yet.
constexpr std::array<AlgorithmEntry, 0> kAlgorithms{};

constexpr bool names_unique() {
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i)
    for (std::size_t j = i + 1; j < kAlgorithms.size(); ++j)
      if (kAlgorithms[i].name == kAlgorithms[j].name) return false;
  return true;
}
static_assert(names_unique(), "algorithm handler names are unique");

}  // namespace

std::span<const AlgorithmEntry> algorithm_table() noexcept { return kAlgorithms; }

// Names must match exactly. A returned pointer would point into the static table.
const AlgorithmEntry* find_algorithm(std::string_view name) noexcept {
  for (const AlgorithmEntry& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace tovi_sdk::algorithms
