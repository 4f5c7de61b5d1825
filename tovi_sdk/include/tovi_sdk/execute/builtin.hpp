#pragma once
// The procedures this build carries, bound into the execute table once per process.
//
//   bind_builtin_executors();   // done by the SDK manager when it starts; later calls do nothing
//
// Tests may rebind a procedure (bind_executor_factory) afterwards; this never undoes that.

namespace tovi_sdk::execute {

void bind_builtin_executors();

}  // namespace tovi_sdk::execute
