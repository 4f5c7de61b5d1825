// Building the JSON Schema documents: all 142 as delivered (references written out,
// "definitions" removed), all 142 as texts (what the one-time schema text table costs), and
// the single largest document. Target for the whole export: under 20 ms.
#include <benchmark/benchmark.h>

#include "tovi_core/json_schema/schema.hpp"
#include "tovi_core/schemas/json_schema.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace schemas = tovi_core::schemas;
namespace js = tovi_core::json_schema;

namespace {

void BM_ExportAll142(benchmark::State& state) {
  for (auto _ : state) {
    auto all = schemas::export_all_schemas();
    benchmark::DoNotOptimize(all.size());
  }
}
BENCHMARK(BM_ExportAll142)->Unit(benchmark::kMillisecond);

void BM_ExportAll142AsTexts(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto texts = schemas::build_schema_json_texts(schemas::export_all_schemas());
    bytes = 0;
    for (const auto& [id, t] : texts) bytes += t.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportAll142AsTexts)->Unit(benchmark::kMillisecond);

// Only the builder: 142 documents with their definitions, no JSON.
void BM_BuildAll142DocumentsOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (const schemas::SchemaInfo& info : schemas::all_schemas()) {
      js::SchemaDocument d = js::build_root_schema(js::new_schema_builder(), *info.type);
      benchmark::DoNotOptimize(d.definitions.size());
    }
  }
}
BENCHMARK(BM_BuildAll142DocumentsOnly)->Unit(benchmark::kMillisecond);

void BM_DiagFrameDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto v = schemas::schema_json_for_id(0x0232);
    benchmark::DoNotOptimize(v->members.size());
  }
}
BENCHMARK(BM_DiagFrameDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
