// The process-wide table of schema texts: built once, 142 compact texts.

#include <gtest/gtest.h>

#include "tovi_testing/start_together.hpp"
#include <thread>
#include <vector>

#include "tovi_core/schemas/json_schema.hpp"
#include "tovi_core/schemas/schema_ids.hpp"

namespace schemas = tovi_core::schemas;
namespace json = tovi_core::codec::json;

namespace {

// Must be the process's first use of the table (ctest runs each test in its own process).
TEST(JsonSchemaTable, EightRacingFirstLookupsCauseOneBuild) {
  ASSERT_EQ(schemas::schema_json_texts_builds(), 0u);
  constexpr int kThreads = 8;
  tovi_testing::StartTogether start(kThreads);
  std::vector<const schemas::SchemaTextMap*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &schemas::schema_json_texts();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(schemas::schema_json_texts_builds(), 1u);
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->size(), 142u);
  (void)schemas::schema_json_texts();
  EXPECT_EQ(schemas::schema_json_texts_builds(), 1u);
}

TEST(JsonSchemaTable, EachTextIsCompactAndParsesBackToItsDocument) {
  const schemas::SchemaTextMap& texts = schemas::schema_json_texts();
  ASSERT_EQ(texts.size(), 142u);
  for (std::uint16_t id : schemas::ALL_SCHEMA_IDS) {
    auto it = texts.find(id);
    ASSERT_NE(it, texts.end()) << std::hex << id;
    auto parsed = json::parse(it->second);
    ASSERT_TRUE(parsed) << std::hex << id;
    auto doc = schemas::schema_json_for_id(id);
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(*parsed == *doc) << std::hex << id;
    // Compact: the writer's output of the same value, and no line breaks.
    EXPECT_EQ(it->second, json::to_string(*doc)) << std::hex << id;
    EXPECT_EQ(it->second.find('\n'), std::string::npos) << std::hex << id;
  }
  EXPECT_EQ(texts.count(0), 0u);
}

}  // namespace
