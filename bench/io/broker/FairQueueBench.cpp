// Filing streamed values in the broker's fair queue, per value, against a
// plain copy of the same bytes (the least any queue that outlives the
// received message must do). Both take the same batch of 4096 double values
// of one path, as one sendValues call carries them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include <capnp/message.h>

#include "io/protocol/session/broker/client/FairQueue.hpp"
#include "utils/kj/ExecutionContext.hpp"

namespace {

constexpr std::uint32_t kBatch = 4096;

struct Batch {
  Batch() {
    auto list = message.initRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().initValues(kBatch);
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      list[i].initMetadata().setPath("/dev1234/demods/0/rate");
      list[i].getMetadata().setTimestamp(i + 1);
      list[i].initValue().setFloat64(i);
    }
    values = list.asReader();
    for (auto value : values) bytes += (value.totalSize().wordCount + 1) * sizeof(capnp::word);
  }
  capnp::MallocMessageBuilder message;
  capnp::List<vantrel_capnp::AnnotatedValue>::Reader values;
  std::size_t bytes = 0;  // of the values' own copies
};

void BM_FairQueuePutRange(benchmark::State& state) {
  Batch batch;
  auto context = vantrel::kj_asio::ThreadLocalExecutionContext::current();
  for (auto _ : state) {
    vantrel::FairQueue queue(context->timer(), vantrel::FairQueue::kPerPathByteLimit);
    queue.putRange(batch.values, 0, kBatch);
    benchmark::DoNotOptimize(queue.heldBytes());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_FairQueuePutRange);

// The same values one put at a time, as a sink without runs would file them.
void BM_FairQueuePutEach(benchmark::State& state) {
  Batch batch;
  auto context = vantrel::kj_asio::ThreadLocalExecutionContext::current();
  for (auto _ : state) {
    vantrel::FairQueue queue(context->timer(), vantrel::FairQueue::kPerPathByteLimit);
    for (auto value : batch.values) queue.put(value);
    benchmark::DoNotOptimize(queue.heldBytes());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_FairQueuePutEach);

// Baseline: the values' bytes copied into storage of their own (one block
// per batch, freed with it), value by value.
void BM_CopyOfTheSameBytes(benchmark::State& state) {
  Batch batch;
  const auto segments = batch.message.getSegmentsForOutput();
  const auto* source = segments[0].begin();
  const std::size_t perValue = batch.bytes / kBatch;
  for (auto _ : state) {
    auto storage = std::make_unique<unsigned char[]>(batch.bytes);
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      std::memcpy(storage.get() + i * perValue, reinterpret_cast<const unsigned char*>(source) + i * perValue,
                  perValue);
    }
    benchmark::DoNotOptimize(storage.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_CopyOfTheSameBytes);

}  // namespace
