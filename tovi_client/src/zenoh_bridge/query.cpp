/*
 * Decides what one bridge query gets without doing the read itself: a capability page, a refusal
 * with its text, or the path to read. Checks run in a fixed order and the first that fails picks
 * the text. The resource table and pages come from the caller's context.
 */
#include "tovi_client/zenoh_bridge/query.hpp"

namespace tovi_client::zenoh_bridge {

BridgeAnswer answer_bridge_query(const BridgeAnswerContext& ctx, std::string_view key, std::string_view parameters,
                                 bool has_payload, std::chrono::steady_clock::duration waited) {
  BridgeAnswer a;
  // Tested before the prefix, so a wildcard key outside this bridge's prefix is refused too.
  if (key.find('*') != std::string_view::npos) {
    a.kind = BridgeAnswer::Kind::Refuse;
    a.text = kWildcardRefusal;
    return a;
  }
  // A key shorter than the prefix yields a shorter view and compares unequal; the answer then
  // keeps its default kind.
  if (key.substr(0, ctx.prefix.size()) != ctx.prefix) return a;
  const std::string_view path = key.substr(ctx.prefix.size());
  if (path == "@capability") {
    if (auto page = select_capability_page(ctx.pages, parameters)) {
      a.kind = BridgeAnswer::Kind::Page;
      a.page = *page;
    } else {
      a.kind = BridgeAnswer::Kind::Refuse;
      a.text = kUnsupportedCapability;
    }
    return a;
  }
  // Refuse is preset, so the branches below set just a text; the last one turns it into Read.
  a.kind = BridgeAnswer::Kind::Refuse;
  const auto it = ctx.resources.find(path);
  if (it == ctx.resources.end()) {
    a.text = kUnknownResource;
  } else if (has_payload) {
    a.text = kDirectOnly;
  } else if (!it->second.can_get()) {
    a.text = kNotReadable;
  } else if (waited > kMaxQueryWait) {
    a.text = kBusy;
  } else {
    a.kind = BridgeAnswer::Kind::Read;
    a.path = it->first;
  }
  return a;
}

}  // namespace tovi_client::zenoh_bridge
