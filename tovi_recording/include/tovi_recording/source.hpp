#pragma once
// RecordingSource: the per-channel source a channel recorder owns.
//   recv()   a one-shot receive of the next item; destroying the task before it finished withdraws
//            the wait and takes nothing.
//   drain()  discards, without waiting, at most 4096 queued messages.
//   try_recv() the next item when it is at hand, without waiting; none when recv() would wait
//            (and always none for a source that cannot tell). It takes what recv() would take.
//   take_lost() the messages the source lost since the last call (its receiver fell behind the
//            channel), and starts counting again from 0; a drain forgets what it lost.
// A message carries its JSON text and its source time when it has one.

#include <cstdint>
#include <optional>
#include <vector>

#include "tovi_core/rt/task.hpp"
#include "tovi_recording/error.hpp"

namespace tovi_recording {

struct RecordedMessage {
  std::vector<std::uint8_t> json_bytes;
  std::optional<std::uint64_t> source_time_ns;
};

struct RecvOutcome {
  enum class Kind : std::uint8_t { End, Message, Failed };
  Kind kind = Kind::End;
  RecordedMessage message;              // Message
  std::optional<RecordingError> error;  // Failed

  static RecvOutcome end() { return {}; }
  static RecvOutcome of(RecordedMessage m) { return {Kind::Message, std::move(m), std::nullopt}; }
  static RecvOutcome failed(RecordingError e) { return {Kind::Failed, {}, std::move(e)}; }
};

class RecordingSource {
 public:
  virtual ~RecordingSource() = default;
  virtual tovi_core::rt::Task<RecvOutcome> recv() = 0;
  virtual void drain() = 0;
  virtual std::optional<RecvOutcome> try_recv() { return std::nullopt; }
  virtual std::uint64_t take_lost() { return 0; }
};

}  // namespace tovi_recording
