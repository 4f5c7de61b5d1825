#pragma once
// The static registry of virtual topics and parameters per device kind (glove 1, example device
// 0xFE, second-generation hand 2), the hand's realtime-stream resolver, and the table through
// which handler modules bind start functions and splitter constructors by name.
//
//   for (const auto& s : virtual_topic_specs_for_kind(1)) ...;     // 46 topics, table order
//   resolve_kind_stream(2, "joint_states")->root == "realtime_stream";
//   bind_spawn_fn(kKindExample, "example", my_start);               // a handler module's binding
//
// Lookups take the first entry of a name in table order; texts compare byte for byte.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/subscription_hub/types.hpp"

namespace tovi_sdk::subscription_hub {

inline constexpr std::uint8_t kKindGlove = 1;
inline constexpr std::uint8_t kKindHand2 = 2;
inline constexpr std::uint8_t kKindExample = 0xFE;

inline constexpr std::uint8_t kOpGet = 0, kOpSet = 1, kOpSub = 2, kOpPub = 3, kOpAction = 4;

struct VirtualTopicSpec {
  std::optional<std::uint64_t> period_ms;
  std::string_view name;
  std::vector<std::string_view> required_deps;
  std::vector<std::string_view> optional_deps;
  std::vector<std::uint8_t> ops;
  std::optional<std::string_view> spawn;  // the name the start function is bound under
  std::uint16_t schema_id = 0;
  bool internal = false;
  bool global = false;
};

/// A handler's start function: primary input, the device's store, dep_params, hub runtime.
/// On success it owns its output channel and its tasks; on error nothing keeps running.
using VirtualTopicSpawnFn = std::function<SdkResult<SampleReceiver>(
    SampleReceiver input, std::shared_ptr<params::SdkParamStore> store, DepParams dep_params,
    const tovi_core::rt::Handle& runtime)>;

/// One derived topic fed from a root stream.
struct FanoutChild {
  SampleSender sender;
  ClosedFlag closed;
};
using FanoutMap = std::unordered_map<std::string, FanoutChild>;

/// Cuts derived samples out of each root sample for the registered children.
class StreamSplitter {
 public:
  virtual ~StreamSplitter() = default;
  virtual void dispatch(std::span<const std::uint8_t> payload, FanoutMap& children) = 0;
};
using SplitterCtor = std::function<std::unique_ptr<StreamSplitter>(std::shared_ptr<params::SdkParamStore>)>;

struct ResolvedStream {
  std::string_view root;
  std::string_view splitter;  // the name the splitter constructor is bound under
};

struct VirtualTopicTable {
  std::uint8_t kind;
  std::vector<VirtualTopicSpec> specs;
  std::optional<ResolvedStream> (*resolver)(std::string_view name);
};

/// The three rows, in registry order.
std::span<const VirtualTopicTable> virtual_topic_registry();
std::span<const VirtualTopicSpec> virtual_topic_specs_for_kind(std::uint8_t kind);
const VirtualTopicSpec* find_virtual_spec(std::uint8_t kind, std::string_view name);
std::optional<ResolvedStream> resolve_kind_stream(std::uint8_t kind, std::string_view name);
bool is_global_topic(std::string_view name);
bool topic_allows_op(const VirtualTopicSpec& spec, std::uint8_t op);
inline bool spec_allows_get(const VirtualTopicSpec& s) { return topic_allows_op(s, kOpGet); }
inline bool spec_allows_set(const VirtualTopicSpec& s) { return topic_allows_op(s, kOpSet); }
inline bool spec_allows_subscribe(const VirtualTopicSpec& s) { return topic_allows_op(s, kOpSub); }
inline bool spec_allows_publish(const VirtualTopicSpec& s) { return topic_allows_op(s, kOpPub); }
inline bool spec_allows_action(const VirtualTopicSpec& s) { return topic_allows_op(s, kOpAction); }
bool has_virtual_topic(std::uint8_t kind, std::string_view name);
bool is_parameter_topic(std::uint8_t kind, std::string_view name);

/// The device listing's entries for a derived topic or resource.
struct TopicEntry {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_sub = false;
  bool can_pub = false;
  bool global = false;
  std::uint8_t payload_encoding = 0;
  friend bool operator==(const TopicEntry&, const TopicEntry&) = default;
};
struct ResourceEntry {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_get = false, can_set = false, can_sub = false, can_pub = false, can_exec = false;
  std::uint8_t payload_encoding = 0;
  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};
TopicEntry topic_entry_of(const VirtualTopicSpec& spec);
ResourceEntry resource_entry_of(const VirtualTopicSpec& spec);

// ---- bindings filled by the handler modules ----
/// Binds (or, with an empty function, unbinds) a start function; returns the previous one.
VirtualTopicSpawnFn bind_spawn_fn(std::uint8_t kind, std::string_view name, VirtualTopicSpawnFn fn);
VirtualTopicSpawnFn bound_spawn_fn(std::uint8_t kind, std::string_view name);
SplitterCtor bind_splitter(std::uint8_t kind, std::string_view name, SplitterCtor ctor);
SplitterCtor bound_splitter(std::uint8_t kind, std::string_view name);
/// The start function of a virtual topic, when it has one and it is bound.
VirtualTopicSpawnFn spawn_fn_for(std::uint8_t kind, const VirtualTopicSpec& spec);

}  // namespace tovi_sdk::subscription_hub
