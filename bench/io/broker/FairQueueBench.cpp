// Filing streamed values in the broker's fair queue, per value, against a
// plain copy of the same bytes (the least any queue that outlives the
// received message must do). Both take the same batch of 4096 double values
// of one path, as one sendValues call carries them. The queue is measured
// in its steady state: it lives for the whole run and a poll (not timed)
// takes each batch out, as the broker's poll does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "io/protocol/session/broker/client/FairQueue.hpp"
#include "utils/kj/ExecutionContext.hpp"

namespace {

constexpr std::uint32_t kBatch = 4096;

// The batch as the RPC layer hands it over: a received message, read
// without a traversal limit since the benchmark reads it again and again.
struct Batch {
  Batch() {
    auto list = message.initRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().initValues(kBatch);
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      list[i].initMetadata().setPath("/dev1234/demods/0/rate");
      list[i].getMetadata().setTimestamp(i + 1);
      list[i].initValue().setFloat64(i);
    }
    flat = capnp::messageToFlatArray(message);
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kj::maxValue;
    received = std::make_unique<capnp::FlatArrayMessageReader>(flat, options);
    values = received->getRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().getValues();
    for (auto value : values) bytes += (value.totalSize().wordCount + 1) * sizeof(capnp::word);
  }
  // One segment, as a kernel sizes its request for the values it sends.
  capnp::MallocMessageBuilder message{kBatch * 16};
  kj::Array<capnp::word> flat;
  std::unique_ptr<capnp::FlatArrayMessageReader> received;
  capnp::List<vantrel_capnp::AnnotatedValue>::Reader values;
  std::size_t bytes = 0;  // of the values' own copies
};

// Polls until the queue holds nothing, each poll settled as delivered as the
// broker's poll settles it (the values of an unsettled poll are served again).
void pollOut(vantrel::FairQueue& queue, vantrel::VQEvent& event, kj::WaitScope& ws) {
  while (queue.heldBytes() > 0) {
    queue.populate(event, std::chrono::milliseconds(0)).wait(ws).get();
    queue.settleHandOut(true);
  }
}

// The same, not timed: the broker's poll keeps a live queue drained, and the
// blocks of the values it took are reused.
void drain(benchmark::State& state, vantrel::FairQueue& queue, vantrel::VQEvent& event, kj::WaitScope& ws) {
  state.PauseTiming();
  pollOut(queue, event, ws);
  state.ResumeTiming();
}

// The steady state of a live queue: one queue for the whole run, each batch
// filed and then taken out by a poll, as the broker keeps it.
void BM_FairQueuePutRange(benchmark::State& state) {
  Batch batch;
  auto context = vantrel::kj_asio::ThreadLocalExecutionContext::current();
  vantrel::FairQueue queue(context->timer(), vantrel::FairQueue::kPerPathByteLimit);
  auto event = std::make_unique<vantrel::VQEvent>();
  for (auto _ : state) {
    std::uint32_t next = 0;
    queue.putRange(batch.values, 0, kBatch, next);
    benchmark::DoNotOptimize(queue.heldBytes());
    drain(state, queue, *event, context->waitScope());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_FairQueuePutRange);

// The same values one put at a time, as a sink without runs would file them.
void BM_FairQueuePutEach(benchmark::State& state) {
  Batch batch;
  auto context = vantrel::kj_asio::ThreadLocalExecutionContext::current();
  vantrel::FairQueue queue(context->timer(), vantrel::FairQueue::kPerPathByteLimit);
  auto event = std::make_unique<vantrel::VQEvent>();
  for (auto _ : state) {
    for (auto value : batch.values) queue.put(value);
    benchmark::DoNotOptimize(queue.heldBytes());
    drain(state, queue, *event, context->waitScope());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_FairQueuePutEach);

// Baseline: the values' bytes copied into storage of their own (one block
// per batch, freed with it), value by value.
void BM_CopyOfTheSameBytes(benchmark::State& state) {
  Batch batch;
  const auto* source = batch.flat.begin();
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
