#pragma once
// The example device's derived topic "example": each sample of "test_sub" yields one
// ExampleOutput "EXAMPLE: received N bytes" (postcard), on a channel of capacity 16.
//
//   bind_example_topic();   // the device object does this for every example device
//
// The handler ends when its input closes or nobody receives its output; a lag notice is
// logged ("Example handler: lagged N messages") and passed over.

#include <memory>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::devices::example {

inline constexpr const char* kExampleTarget = "tovi_sdk::devices::example";
inline constexpr std::size_t kExampleOutputCapacity = 16;

/// The start function of "example"; never fails.
SdkResult<subscription_hub::SampleReceiver> start_example(subscription_hub::SampleReceiver input,
                                                          std::shared_ptr<params::SdkParamStore> store,
                                                          subscription_hub::DepParams deps,
                                                          const tovi_core::rt::Handle& runtime);

/// Binds start_example as the example kind's "example" start function.
void bind_example_topic();

}  // namespace tovi_sdk::devices::example
