#pragma once
// The frame of the second-generation hand's device exports: the hand view of the handle, one
// hand operation, its error through the hand's status table.
//
//   return hand_2_call(x, device, h2::emergency_stop);   // "<export>: NULL device" for NULL

#include "devices.hpp"
#include "export.hpp"
#include "status.hpp"

namespace tovi_sdk_c {

template <class Op>
ToviStatus hand_2_call(const Export& x, const ToviDevice* device, Op&& op) {
  auto view = hand_2_accessor(device, x.name());
  if (!view) return view.error();
  auto done = op(*view);
  if (!done) return report_hand_2_error(done.error());
  return TOVI_OK;
}

}  // namespace tovi_sdk_c
