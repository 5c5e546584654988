// Cost of validating a typical node path inside the exception barrier, as
// every exported call does, beside a plain copy of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"

namespace {

const std::string kPath = "/DEV1234/Demods/0/Sample";

void BM_StringCopyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = kPath;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StringCopyBaseline);

void BM_NodePath(benchmark::State& state) {
  for (auto _ : state) {
    vantrel::NodePath path(kPath);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_NodePath);

void BM_NodePathInExceptionBarrier(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    const std::int32_t code = vantrel::exceptionBarrier(
        [&] {
          vantrel::NodePath path(kPath);
          benchmark::DoNotOptimize(path);
        },
        &error);
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_NodePathInExceptionBarrier);

}  // namespace
