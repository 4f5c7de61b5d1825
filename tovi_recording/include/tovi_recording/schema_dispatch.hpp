#pragma once
// The schema-id dispatch of recording sources, the sources themselves and source times. Log
// target "tovi_recording::schema_dispatch".
//
//   auto s = dispatch_recording_subscription(device, 0x0105, "imu");        // ImuData
//   auto g = dispatch_global_recording_subscription(0x8004, "tf");           // owner "__global__"
//   auto p = dispatch_published_observation(device, 0x013B, "joint_command");
//   dispatch_recording_subscription(device, 0x9001, "x").error().to_string() // "unsupported schema: 0x9001"
//
// Each dispatch maps the id to its message type (the recordable ids of is_recordable_schema_id)
// and opens that type's typed subscription or observation; an id outside the set opens nothing
// (the two subscription dispatches log one ERROR line), a failed open is RecordingError::Sdk.
//
// Sources (one core per kind; the per-type shells hold the typed handle and name the type):
// - SubscriptionSource: End once its own or the hub entry's closed flag is set or the channel
//   closes; a lag is counted in the stream statistics, warned "Subscription for '{}' lagged {}
//   messages" and counted for take_lost(), as are the messages the hub lost before the
//   subscription's channel (its stream's reader or the fan-out's relay fell behind; for a
//   derived topic its handler or its output's forwarder, for a global topic the merge); a decode
//   failure is WARN
//   "Subscription recv error" and Failed "encode error: Deserialization error: ...".
// - PublishedObservationSource: a lag of n is Failed "encode error: Internal error: Subscription
//   lagged by n messages" (n counted for take_lost()); a decode failure is Failed
//   "encode error: Deserialization error: from client".
// - drain: at most 4096 non-blocking receives, discarding messages and undecodable ones alike;
//   a subscription's lag neither ends it nor uses an attempt, a published lag ends it.
// - A receive dropped while it waits takes nothing.
//
// Source times: the "header"."timestamp_us" member of a message's JSON form, in nanoseconds.
//   source_timestamp_ns(0x0105, R"({"header":{"seq":1,"timestamp_us":2500,"frame_id":""}})")  // 2500000
// The whole payload is parsed strictly: anything that is not exactly one JSON value (empty,
// broken, invalid UTF-8, trailing bytes other than white space) gives none and one ERROR record.
// A missing header or member, a value that is not digits alone within 0..2^64-1, and 0 give none
// without a record; a value whose nanoseconds overflow 64 bits gives none and one WARN record.

#include <cstdint>
#include <utility>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/source.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/subscription/subscription.hpp"

namespace tovi_recording::schema_dispatch {

inline constexpr std::string_view kTarget = "tovi_recording::schema_dispatch";
inline constexpr std::size_t kDrainAttempts = 4096;

std::optional<std::uint64_t> source_timestamp_ns(std::uint16_t schema_id, std::span<const std::uint8_t> json);

using SourceResult = tovi_core::Result<std::unique_ptr<RecordingSource>, RecordingError>;

SourceResult dispatch_recording_subscription(const tovi_sdk::device::ToviDevice& device, std::uint16_t schema_id,
                                             const std::string& path);
SourceResult dispatch_global_recording_subscription(std::uint16_t schema_id, const std::string& path);
SourceResult dispatch_published_observation(const tovi_sdk::device::ToviDevice& device, std::uint16_t schema_id,
                                            const std::string& path);

/// Where the field table puts the source time that the JSON form of a value carries: in no
/// member at all (`Absent`), in an unsigned integer at `offset` (`At`), or only the text tells
/// (`InText`: an optional or otherwise shaped header or time).
struct TimeField {
  enum class Shape : std::uint8_t { InText, Absent, At };
  Shape shape = Shape::InText;
  std::size_t offset = 0;
  tovi_core::codec::Kind kind = tovi_core::codec::Kind::U64;
};
TimeField time_field_of(const tovi_core::codec::TypeDesc& t);

/// What a source needs of its message type: its id, its field table and how to make a value.
struct SourceType {
  std::uint16_t schema_id;
  const tovi_core::codec::TypeDesc* desc;
  const tovi_core::codec::ValueOps* ops;
  std::size_t size;
  std::size_t align;
  TimeField time;
};
template <class T>
const SourceType& source_type_of() {
  static const SourceType t{tovi_core::schemas::schema_id_of<T>, &tovi_core::codec::type_desc<T>(),
                            &tovi_core::codec::basic_value_ops_for<T>, sizeof(T), alignof(T),
                            time_field_of(tovi_core::codec::type_desc<T>())};
  return t;
}

/// The source time of `value` (of type `t`) whose JSON text, as our writer made it, is `json`:
/// exactly source_timestamp_ns(t.schema_id, json), records included. When `well_formed` (the
/// writer's word that the text parses) it is read from the value, otherwise the text is parsed.
std::optional<std::uint64_t> message_source_time_ns(const SourceType& t, const void* value,
                                                    std::span<const std::uint8_t> json, bool well_formed);

/// What a source hands on for one decoded value: its JSON text in a recycled buffer (see
/// message_buffers.hpp) and its source time.
RecordedMessage recorded_message(const SourceType& t, const void* value);

/// Room for one value of a source's message type: allocated on first use and used again for each
/// message (each value is constructed in it and destroyed when done).
class ValueStorage {
 public:
  ValueStorage() = default;
  ~ValueStorage();
  ValueStorage(const ValueStorage&) = delete;
  ValueStorage& operator=(const ValueStorage&) = delete;
  void* get(const SourceType& t);

 private:
  void* at_ = nullptr;
  std::size_t align_ = 0;
};

class SubscriptionSource : public RecordingSource {
 public:
  tovi_core::rt::Task<RecvOutcome> recv() override;
  void drain() override;
  std::optional<RecvOutcome> try_recv() override;
  // Its own receiver's lags, and what the hub lost before its channel (upstream).
  std::uint64_t take_lost() override { return std::exchange(lost_, 0) + sub_->take_upstream_lost(); }

 protected:
  SubscriptionSource(tovi_sdk::subscription::SubscriptionCore& sub, const SourceType& type)
      : sub_(&sub), type_(&type) {}

 private:
  void count_lag(std::uint64_t n);
  // The message of one received payload, or its decode failure.
  RecvOutcome decoded(std::span<const std::uint8_t> payload);
  // What the channel holds now: a message (after any lags), its end, or none when it is empty.
  std::optional<RecvOutcome> take_queued();
  tovi_sdk::subscription::SubscriptionCore* sub_;
  const SourceType* type_;
  ValueStorage room_;
  std::uint64_t lost_ = 0;  // lagged since take_lost()
};

class PublishedObservationSource : public RecordingSource {
 public:
  tovi_core::rt::Task<RecvOutcome> recv() override;
  void drain() override;
  std::uint64_t take_lost() override { return std::exchange(lost_, 0); }

 protected:
  PublishedObservationSource(tovi_client::stream::TypedStreamCore& stream, const SourceType& type)
      : stream_(&stream), type_(&type) {}

 private:
  tovi_client::stream::TypedStreamCore* stream_;
  const SourceType* type_;
  ValueStorage room_;
  std::uint64_t lost_ = 0;
};

/// The per-type shells: they own the typed handle (held ahead of the core, which works on its
/// untyped part).
template <class H>
struct HeldHandle {
  H held;
};

template <class T>
class TypedSubscriptionSource final : private HeldHandle<tovi_sdk::subscription::Subscription<T>>,
                                      public SubscriptionSource {
 public:
  explicit TypedSubscriptionSource(tovi_sdk::subscription::Subscription<T> sub)
      : HeldHandle<tovi_sdk::subscription::Subscription<T>>{std::move(sub)},
        SubscriptionSource(this->held.core(), source_type_of<T>()) {}
};

template <class T>
class TypedPublishedObservationSource final : private HeldHandle<tovi_client::stream::TypedStream<T>>,
                                              public PublishedObservationSource {
 public:
  explicit TypedPublishedObservationSource(tovi_client::stream::TypedStream<T> stream)
      : HeldHandle<tovi_client::stream::TypedStream<T>>{std::move(stream)},
        PublishedObservationSource(this->held.core(), source_type_of<T>()) {}
};

}  // namespace tovi_recording::schema_dispatch
