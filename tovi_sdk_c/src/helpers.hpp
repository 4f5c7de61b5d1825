#pragma once
// Small pieces several exports share.
//
//   CapturedError e = capture_sdk_error(std::move(err));   // on a worker thread
//   return report_captured(e);                             // later, on the caller's thread
//
//   auto [state, part] = select_imu_part_ring(pipeline);   // part == ImuPart::Ring (4)

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tovi/tovi.h"
#include "tovi_sdk/error.hpp"

namespace tovi_sdk_c {

// An error kept for reporting on another thread: its display text and its status.
struct CapturedError {
  std::string message;
  ToviStatus status = TOVI_ERR_INTERNAL;
};
CapturedError capture_sdk_error(tovi_sdk::SdkError error);
// Stores the message as this thread's last error and gives the status.
ToviStatus report_captured(const CapturedError& error);

// The global entry that a global C subscription holds: given back exactly once, by whichever
// owner of the moved stream is destroyed last; a moved-from one gives back nothing.
class ReleaseGlobalOnDrop {
 public:
  using Release = std::function<void(const std::string& path)>;
  ReleaseGlobalOnDrop(std::string path, Release release) : path_(std::move(path)), release_(std::move(release)) {}
  ReleaseGlobalOnDrop(ReleaseGlobalOnDrop&& o) noexcept : path_(std::move(o.path_)), release_(std::move(o.release_)) {
    o.release_ = nullptr;
  }
  ReleaseGlobalOnDrop& operator=(ReleaseGlobalOnDrop&&) = delete;
  ~ReleaseGlobalOnDrop() {
    if (release_) release_(path_);
  }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  Release release_;
};

// The IMU parts in the order of the "imu_data/<part>" topics.
enum class ImuPart : std::uint8_t { Palm = 0, Thumb = 1, Index = 2, Middle = 3, Ring = 4, Pinky = 5 };

// One selector per part for the body that the six per-part IMU computations share: a further
// reference to the state, and the part.
template <ImuPart P>
struct SelectImuPart {
  template <class State>
  std::pair<std::shared_ptr<State>, ImuPart> operator()(const std::shared_ptr<State>& state) const {
    return {state, P};
  }
};
inline constexpr SelectImuPart<ImuPart::Palm> select_imu_part_palm{};
inline constexpr SelectImuPart<ImuPart::Thumb> select_imu_part_thumb{};
inline constexpr SelectImuPart<ImuPart::Index> select_imu_part_index{};
inline constexpr SelectImuPart<ImuPart::Middle> select_imu_part_middle{};
inline constexpr SelectImuPart<ImuPart::Ring> select_imu_part_ring{};
inline constexpr SelectImuPart<ImuPart::Pinky> select_imu_part_pinky{};

// The refusal of the f64 parameter encoder for the raw little-endian encoding:
// "f64 does not support le_bytes serialization".
std::string le_bytes_unsupported_error();

// The release of the records that hold only plain values (numbers, fixed character arrays):
// there is nothing to release, so it accepts any pointer, NULL included.
void release_plain_record(const void* record) noexcept;

}  // namespace tovi_sdk_c
