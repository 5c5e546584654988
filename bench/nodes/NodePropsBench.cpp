// Property queries of the node-properties engine: a query served from the
// path cache and a first query that resolves a path through the rule tree,
// beside the baseline of a plain hash-map lookup of the same key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodes/common/NodeDocuments.hpp"

namespace {

using vantrel::NodeProps;

const std::string kPath = "/dev1/aucarts/0/mode";

void BM_UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  for (int i = 0; i < 64; ++i) map.emplace("/dev" + std::to_string(i) + "/aucarts/0/mode", "desc");
  for (auto _ : state) {
    auto it = map.find(kPath);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_UnorderedMapLookup);

void BM_CachedPropertyQuery(benchmark::State& state) {
  const NodeProps props(vantrel::makeDeviceNodePropsContext());
  props.getPropValue(kPath, "desc");
  for (auto _ : state) {
    auto desc = props.getPropValue(kPath, "desc");
    benchmark::DoNotOptimize(desc);
  }
}
BENCHMARK(BM_CachedPropertyQuery);

void BM_CachedItemLookup(benchmark::State& state) {
  const NodeProps props(vantrel::makeDeviceNodePropsContext());
  props.findItem(kPath);
  for (auto _ : state) {
    auto item = props.findItem(kPath);
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_CachedItemLookup);

// Every iteration asks for a path the engine has not seen; a fresh engine is
// built (outside the timing) once its batch of paths is used up.
void BM_FirstPropertyQuery(benchmark::State& state) {
  constexpr std::size_t kBatch = 4096;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kBatch; ++i) paths.push_back("/dev" + std::to_string(i) + "/aucarts/0/mode");
  auto context = vantrel::makeDeviceNodePropsContext();
  auto props = std::make_unique<NodeProps>(context);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      props = std::make_unique<NodeProps>(context);
      next = 0;
      state.ResumeTiming();
    }
    auto desc = props->getPropValue(paths[next++], "desc");
    benchmark::DoNotOptimize(desc);
  }
}
BENCHMARK(BM_FirstPropertyQuery);

}  // namespace
