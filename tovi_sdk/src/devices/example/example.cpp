/*
 * Answers raw samples with a postcard-encoded text giving their byte count. Binding the topic
 * registers start_example, which creates the output channel and spawns run as a detached task;
 * samples then flow from the input receiver through run to the returned receiver.
 */
#include "tovi_sdk/devices/example/example.hpp"

#include <fmt/format.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/schemas/handwrite/example_output.hpp"

namespace tovi_sdk::devices::example {

namespace {

namespace sh = subscription_hub;
using tovi_core::schemas::handwrite::example_output::ExampleOutput;

tovi_core::rt::Task<void> run(sh::SampleReceiver in, sh::SampleSender out) {
  for (;;) {
    auto r = co_await in.recv();
    if (!r) {
      // Lag only means that messages were missed, so the loop goes on; any other receive error
      // ends the task.
      if (r.error().is_lagged()) {
        TOVI_LOG_WARN(kExampleTarget, "Example handler: lagged {} messages", r.error().lagged);
        continue;
      }
      co_return;
    }
    // A null sample counts as 0 bytes; a 12-byte one yields "EXAMPLE: received 12 bytes".
    const std::size_t n = *r ? (*r)->size() : 0;
    ExampleOutput msg{fmt::format("EXAMPLE: received {} bytes", n)};
    std::vector<std::uint8_t> bytes;
    try {
      tovi_core::codec::postcard::encode(tovi_core::codec::type_desc<ExampleOutput>(), &msg, bytes);
    } catch (const std::exception& e) {
      TOVI_LOG_WARN(kExampleTarget, "Example handler: serialize error: {}", e.what());
      continue;
    }
    if (!out.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)))) co_return;
  }
}

}  // namespace

SdkResult<sh::SampleReceiver> start_example(sh::SampleReceiver input, std::shared_ptr<params::SdkParamStore> store,
                                            sh::DepParams deps, const tovi_core::rt::Handle& runtime) {
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kExampleOutputCapacity);
  // The task owns both channel ends, so it needs nothing from this call after it returns.
  runtime.spawn(run(std::move(input), std::move(tx))).detach();
  store.reset();
  (void)deps;
  return std::move(rx);
}

void bind_example_topic() { (void)sh::bind_spawn_fn(sh::kKindExample, "example", &start_example); }

}  // namespace tovi_sdk::devices::example
