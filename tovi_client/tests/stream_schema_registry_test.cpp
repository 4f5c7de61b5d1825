// The recording schema registry: one build per process, an entry for each exported id.

#include <gtest/gtest.h>

#include "tovi_testing/start_together.hpp"
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/stream/schema_registry.hpp"
#include "tovi_core/schemas/schema_ids.hpp"

namespace stream = tovi_client::stream;
namespace schemas = tovi_core::schemas;

namespace {

// Must be the process's first lookup (ctest runs each test in its own process; run directly,
// the binary runs this test first). Half of the racing threads ask for an unknown id.
TEST(SchemaRegistry, EightRacingFirstLookupsBuildOnce) {
  ASSERT_EQ(schemas::schema_json_texts_builds(), 0u);
  constexpr int kThreads = 8;
  tovi_testing::StartTogether start(kThreads);
  std::vector<std::optional<std::string_view>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = stream::recording_schema_json(i % 2 ? 0x0000 : 0x0105);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(schemas::schema_json_texts_builds(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2) {
      EXPECT_FALSE(seen[i].has_value());
      continue;
    }
    ASSERT_TRUE(seen[i].has_value());
    EXPECT_EQ(seen[i]->data(), seen[0]->data());  // the one table
  }
  EXPECT_TRUE(seen[0]->starts_with(R"({"$schema":"http://json-schema.org/draft-07/schema#")"));
  EXPECT_NE(seen[0]->find(R"("title":"tovi.ImuData")"), std::string_view::npos);
  EXPECT_FALSE(stream::recording_schema_json(0).has_value());
}

TEST(SchemaRegistry, EveryCatalogueIdHasItsTextAndOthersNone) {
  for (std::uint16_t id : schemas::ALL_SCHEMA_IDS) {
    auto text = stream::recording_schema_json(id);
    ASSERT_TRUE(text.has_value()) << std::hex << id;
    auto doc = schemas::schema_json_for_id(id);
    EXPECT_EQ(*text, tovi_core::codec::json::to_string(*doc)) << std::hex << id;
  }
  // The ids without a stream message type have entries too.
  for (std::uint16_t id : {0x0158, 0x0159, 0x0168, 0x9001}) EXPECT_TRUE(stream::recording_schema_json(id)) << id;
  for (std::uint16_t id : {0x0000, 0x0016, 0x0107, 0xffff}) EXPECT_FALSE(stream::recording_schema_json(id)) << id;
  EXPECT_EQ(stream::schema_registry().size(), 142u);
  EXPECT_EQ(stream::build_schema_registry(), stream::schema_registry());
  EXPECT_EQ(schemas::schema_json_texts_builds(), 1u);
}

}  // namespace
