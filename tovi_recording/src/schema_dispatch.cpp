#include <algorithm>
#include <array>
#include <new>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/thread_exit.hpp"
#include "tovi_recording/message_buffers.hpp"
#include "tovi_recording/schema_dispatch.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace tovi_recording::schema_dispatch {

namespace rt = tovi_core::rt;
namespace sub = tovi_sdk::subscription;
using tovi_client::ClientError;
using tovi_core::make_err;

namespace {

// One default-constructed value of a source's message type in the source's storage, destroyed
// on scope exit.
class Slot {
 public:
  Slot(const SourceType& t, ValueStorage& room) : t_(t), at_(room.get(t)) { t_.ops->construct(at_); }
  ~Slot() { t_.ops->destroy(at_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void* get() const { return at_; }

 private:
  const SourceType& t_;
  void* at_;
};

RecordedMessage to_message(const SourceType& t, const Slot& v) { return recorded_message(t, v.get()); }

}  // namespace

ValueStorage::~ValueStorage() {
  if (at_) ::operator delete(at_, std::align_val_t{align_});
}

void* ValueStorage::get(const SourceType& t) {
  if (!at_) {
    at_ = ::operator new(t.size, std::align_val_t{t.align});
    align_ = t.align;
  }
  return at_;
}

RecordedMessage recorded_message(const SourceType& t, const void* value) {
  constexpr std::size_t kMaxScratch = 1 << 20;
  // The text is written into this thread's scratch string, which keeps its size from message to
  // message, and copied once into a recycled buffer.
  thread_local std::string* t_text = nullptr;
  std::string& text = tovi_core::platform::thread_owned(t_text);
  text.clear();
  const bool well_formed = tovi_core::codec::json::write_compact_checked(*t.desc, value, text);
  RecordedMessage m;
  m.json_bytes = message_buffers::take();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  m.json_bytes.assign(bytes, bytes + text.size());  // one memmove, not a loop over chars
  if (text.capacity() > kMaxScratch) std::string().swap(text);
  m.source_time_ns = message_source_time_ns(t, value, m.json_bytes, well_formed);
  return m;
}

// ---- subscription sources ---------------------------------------------------------------

void SubscriptionSource::count_lag(std::uint64_t n) {
  const auto& g = sub_->guard();
  tovi_sdk::subscription_hub::record_stream_lag(g.device_name(), g.path(), n);
  TOVI_LOG_WARN(sub::kSubscriptionTarget, "Subscription for '{}' lagged {} messages", g.path(), n);
  lost_ += n;  // the recording counts them as frames that never reached the file
}

RecvOutcome SubscriptionSource::decoded(std::span<const std::uint8_t> payload) {
  Slot value(*type_, room_);
  if (auto d = sub::decode_payload(*type_->desc, payload, sub_->encoding(), value.get()); !d) {
    const std::string err = d.error().to_string();
    TOVI_LOG_WARN(kTarget, "Subscription recv error schema_id={} error={}", type_->schema_id, err);
    ++lost_;  // a message of the topic that cannot be written
    return RecvOutcome::failed(RecordingError::encode(err));
  }
  return RecvOutcome::of(to_message(*type_, value));
}

std::optional<RecvOutcome> SubscriptionSource::take_queued() {
  for (;;) {
    auto now = sub_->receiver().try_recv();
    if (now) return decoded(**now);
    if (!now.error().is_lagged()) return now.error().is_closed() ? std::optional(RecvOutcome::end()) : std::nullopt;
    count_lag(now.error().lagged);
  }
}

std::optional<RecvOutcome> SubscriptionSource::try_recv() {
  const auto& g = sub_->guard();
  if (g.closed() || g.hub_closed()) return RecvOutcome::end();
  return take_queued();
}

rt::Task<RecvOutcome> SubscriptionSource::recv() {
  const auto& g = sub_->guard();
  if (g.closed() || g.hub_closed()) co_return RecvOutcome::end();
  for (;;) {
    // A message already queued is taken without a wait.
    if (auto now = take_queued()) co_return std::move(*now);
    // The flags were read once, above: a wait that has begun is woken only by the next message, a
    // lag or the channel's closing (the hub drops its senders when it ends the entry); the
    // recording's stop ends it through the recorder's cancellation, and dropping the wait
    // withdraws it before anything is taken.
    auto next = sub_->receiver().recv();
    auto r = co_await next;
    if (!r) {
      if (!r.error().is_lagged()) co_return RecvOutcome::end();
      count_lag(r.error().lagged);
      continue;
    }
    co_return decoded(**r);
  }
}

void SubscriptionSource::drain() {
  const auto& g = sub_->guard();
  for (std::size_t i = 0; i < kDrainAttempts; ++i) {
    if (g.closed() || g.hub_closed()) break;
    auto r = sub_->receiver().try_recv();
    while (!r && r.error().is_lagged()) {
      count_lag(r.error().lagged);
      r = sub_->receiver().try_recv();
    }
    if (!r) break;  // empty or closed
    Slot value(*type_, room_);
    (void)sub::decode_payload(*type_->desc, **r, sub_->encoding(), value.get());
  }
  lost_ = 0;  // what was lost belongs to the period the drain ends
  (void)sub_->take_upstream_lost();
}

// ---- published-observation sources ---------------------------------------------------------

rt::Task<RecvOutcome> PublishedObservationSource::recv() {
  auto r = co_await stream_->recv_sample();
  if (!r) {
    if (r.error().kind() != ClientError::Kind::Lagged) co_return RecvOutcome::end();
    lost_ += r.error().count();
    co_return RecvOutcome::failed(
        RecordingError::encode(tovi_sdk::sdk_error_from_client_error(std::move(r).error()).to_string()));
  }
  Slot value(*type_, room_);
  if (auto d = stream_->decode_into(*type_->desc, *r, value.get()); !d) {
    ++lost_;
    co_return RecvOutcome::failed(
        RecordingError::encode(tovi_sdk::sdk_error_from_client_error(std::move(d).error()).to_string()));
  }
  co_return RecvOutcome::of(to_message(*type_, value));
}

void PublishedObservationSource::drain() {
  for (std::size_t i = 0; i < kDrainAttempts; ++i) {
    Slot value(*type_, room_);
    auto r = stream_->try_recv_into(*type_->desc, value.get());
    if (!r && r.error().kind() != ClientError::Kind::DeserializeError) break;
  }
  lost_ = 0;
}

// ---- dispatch --------------------------------------------------------------------------

namespace {

struct Opener {
  std::uint16_t id;
  SourceResult (*device)(const tovi_sdk::device::ToviDevice&, const std::string&);
  SourceResult (*global)(const std::string&);
  SourceResult (*published)(const tovi_sdk::device::ToviDevice&, const std::string&);
};

template <class T>
SourceResult open_device(const tovi_sdk::device::ToviDevice& d, const std::string& path) {
  auto s = sub::device_subscribe_typed<T>(d.name(), d.client(), path);
  if (!s) return make_err(RecordingError::sdk_error(std::move(s).error()));
  return std::unique_ptr<RecordingSource>(std::make_unique<TypedSubscriptionSource<T>>(std::move(s).value()));
}
template <class T>
SourceResult open_global(const std::string& path) {
  auto s = sub::open_global_subscription<T>(path);
  if (!s) return make_err(RecordingError::sdk_error(std::move(s).error()));
  return std::unique_ptr<RecordingSource>(std::make_unique<TypedSubscriptionSource<T>>(std::move(s).value()));
}
template <class T>
SourceResult open_published(const tovi_sdk::device::ToviDevice& d, const std::string& path) {
  auto s = sub::observe_published<T>(d.name(), d.client(), path);
  if (!s) return make_err(RecordingError::sdk_error(std::move(s).error()));
  return std::unique_ptr<RecordingSource>(
      std::make_unique<TypedPublishedObservationSource<T>>(std::move(s).value()));
}

#define TOVI_RECORDING_OPENER(id, Name, Type) Opener{id, &open_device<Type>, &open_global<Type>, &open_published<Type>},
constexpr std::array kOpeners = []() {
  std::array a{TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_RECORDING_OPENER)};
  std::sort(a.begin(), a.end(), [](const Opener& x, const Opener& y) { return x.id < y.id; });
  return a;
}();
#undef TOVI_RECORDING_OPENER
static_assert(kOpeners.size() == 138, "one opener per recordable message type");

const Opener* find_opener(std::uint16_t id) {
  auto it = std::lower_bound(kOpeners.begin(), kOpeners.end(), id,
                             [](const Opener& o, std::uint16_t v) { return o.id < v; });
  return it != kOpeners.end() && it->id == id ? &*it : nullptr;
}

}  // namespace

SourceResult dispatch_recording_subscription(const tovi_sdk::device::ToviDevice& device, std::uint16_t schema_id,
                                             const std::string& path) {
  const Opener* o = find_opener(schema_id);
  if (!o) {
    TOVI_LOG_ERROR(kTarget, "Unsupported schema ID for recording subscription schema_id={}", schema_id);
    return make_err(RecordingError::unsupported_schema(schema_id));
  }
  return o->device(device, path);
}

SourceResult dispatch_global_recording_subscription(std::uint16_t schema_id, const std::string& path) {
  const Opener* o = find_opener(schema_id);
  if (!o) {
    TOVI_LOG_ERROR(kTarget, "Unsupported schema ID for global recording subscription schema_id={}", schema_id);
    return make_err(RecordingError::unsupported_schema(schema_id));
  }
  (void)tovi_sdk::manager::SdkManager::global();
  return o->global(path);
}

SourceResult dispatch_published_observation(const tovi_sdk::device::ToviDevice& device, std::uint16_t schema_id,
                                            const std::string& path) {
  const Opener* o = find_opener(schema_id);
  if (!o) return make_err(RecordingError::unsupported_schema(schema_id));
  return o->published(device, path);
}

}  // namespace tovi_recording::schema_dispatch
