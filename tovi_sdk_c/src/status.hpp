#pragma once
// Status codes and the per-thread last-error text of the C interface, and the one table that
// turns an SdkError into its status.
//
//   return report_sdk_error(SdkError::path_not_found(p));   // stores "Path not found: ...",
//                                                           // returns TOVI_ERR_NOT_FOUND

#include <string>
#include <string_view>

#include "tovi/tovi.h"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_sdk/devices/tovi_hand/errors.hpp"
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_recording/error.hpp"

namespace tovi_sdk_c {

// Stores the text as this thread's last error (a text holding a NUL byte is
// stored as "<error contained NUL>").
void set_last_error(std::string_view text);
void set_last_error_owned(std::string text);
// The stored text or nullptr.
const char* last_error();

// The status's text form ("Ok", "ErrInvalidArg", ...); unknown values are "ErrInternal".
std::string_view status_name(int status);

// The status of an SdkError, one per kind; an ExecuteError with code 0x4103 on "calibrate" or
// "calibrate_tactile" is a cancelled procedure.
ToviStatus status_from_sdk_error(const tovi_sdk::SdkError& e) noexcept;

// The common error exit: stores the display text, returns the status.
ToviStatus report_error(ToviStatus status, std::string display_text);
ToviStatus report_sdk_error(const tovi_sdk::SdkError& e);
// The second-generation hand's error: a wrapped SdkError is reported as itself (its own text,
// no "sdk error: " prefix); the other kinds store their display text, status by kind.
ToviStatus status_from_hand_2_error(const tovi_sdk::devices::tovi_hand_2::Hand2Error& e) noexcept;
ToviStatus report_hand_2_error(const tovi_sdk::devices::tovi_hand_2::Hand2Error& e);
// The first-generation hand driver's error: its display text, status by kind.
ToviStatus status_from_hand_driver_error(const tovi_sdk::devices::tovi_hand::HandDriverError& e) noexcept;
ToviStatus report_hand_driver_error(const tovi_sdk::devices::tovi_hand::HandDriverError& e);
// The recording engine's error: status by kind (a failed subscription by its SdkError's status),
// then its display text.
ToviStatus status_from_recording_error(const tovi_recording::RecordingError& e) noexcept;
ToviStatus report_recording_error(tovi_recording::RecordingError e);

// Copies a catalogue entry into a zeroed record; a text longer than its array minus the NUL
// is left out (its array stays zero), never cut.
void fill_error_description(ToviErrorDescription& out, const tovi_core::catalogue::ErrorCatalogueEntry& entry) noexcept;

}  // namespace tovi_sdk_c
