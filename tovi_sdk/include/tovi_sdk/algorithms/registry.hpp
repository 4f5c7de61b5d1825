#pragma once
// The table of the SDK's algorithm handlers. A handler lives in its own folder,
// tovi_sdk/{include/tovi_sdk,src}/algorithms/<name>/, namespace tovi_sdk::algorithms::<name>,
// and has one row here: the topics it reads, the topic it publishes and the parameter-store
// keys it takes. Device-specific code (a device's handlers, its model and parameter tables)
// lives under tovi_sdk/devices/<device>/ instead.
//
//   for (const AlgorithmEntry& a : tovi_sdk::algorithms::algorithm_table()) ...
//   if (const AlgorithmEntry* a = tovi_sdk::algorithms::find_algorithm(name)) ...

#include <span>
#include <string_view>

namespace tovi_sdk::algorithms {

struct AlgorithmEntry {
  std::string_view name;                           // the folder and module name
  std::span<const std::string_view> input_topics;  // read, in this order
  std::string_view output_topic;                   // published
  std::span<const std::string_view> parameters;    // parameter-store keys
};

/// Every registered handler, in table order (names unique).
std::span<const AlgorithmEntry> algorithm_table() noexcept;
/// The row named `name`, or null.
const AlgorithmEntry* find_algorithm(std::string_view name) noexcept;

}  // namespace tovi_sdk::algorithms
