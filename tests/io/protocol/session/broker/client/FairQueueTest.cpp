// The fair queue: rotation over paths, byte limits, the synchronisation
// bound, removal of drained queues and the report of dropped values.
#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "io/protocol/session/broker/client/FairQueue.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "logging/LogCapture.hpp"
#include "support/FailingAllocations.hpp"
#include "support/HeapInUse.hpp"
#include "utils/kj/ExecutionContext.hpp"

namespace vantrel {
namespace {

std::uint32_t readU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

class FairQueueTest : public ::testing::Test {
 protected:
  ~FairQueueTest() noexcept override {}
  // Puts one double value of the path with the timestamp.
  void put(FairQueue& queue, const std::string& path, std::uint64_t timestamp, double value = 1.0) {
    capnp::MallocMessageBuilder message;
    auto annotated = message.initRoot<vantrel_capnp::AnnotatedValue>();
    annotated.initMetadata().setPath(path);
    annotated.getMetadata().setTimestamp(timestamp);
    annotated.initValue().setFloat64(value);
    queue.put(annotated.asReader());
  }
  std::string pollPath(FairQueue& queue, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    auto result = queue.populate(*event, timeout).wait(ws);
    queue.settleHandOut(!result.hasException());
    result.get();
    return event->count == 0 ? std::string() : std::string(event->path);
  }
  // Fills the first `count` entries of a batch with doubles of the path,
  // timestamped first, first + 1, ... and valued first - 1, first, ...
  static void fillDoubles(capnp::List<vantrel_capnp::AnnotatedValue>::Builder list, std::uint32_t count,
                          const std::string& path, std::uint64_t first = 1) {
    for (std::uint32_t i = 0; i < count; ++i) {
      list[i].initMetadata().setPath(path);
      list[i].getMetadata().setTimestamp(first + i);
      list[i].initValue().setFloat64(static_cast<double>(first + i - 1));
    }
  }
  std::uint64_t valueBytes() {
    capnp::MallocMessageBuilder message;
    auto annotated = message.initRoot<vantrel_capnp::AnnotatedValue>();
    annotated.initMetadata().setPath("/dev1/a");
    annotated.initValue().setFloat64(1.0);
    return FairQueue::queuedBytes(annotated.asReader());
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  std::unique_ptr<VQEvent> event = std::make_unique<VQEvent>();
};

TEST_F(FairQueueTest, PathsAreServedInRotation) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  for (int i = 0; i < 3; ++i) {
    put(queue, "/dev1/a", 10 + i);
    put(queue, "/dev1/c", 10 + i);
  }
  EXPECT_EQ(pollPath(queue), "/DEV1/A");
  EXPECT_EQ(event->count, 3u);
  put(queue, "/dev1/a", 20);
  put(queue, "/dev1/b", 20);  // joins the rotation at its key position
  EXPECT_EQ(pollPath(queue), "/DEV1/B");
  EXPECT_EQ(pollPath(queue), "/DEV1/C");
  EXPECT_EQ(pollPath(queue), "/DEV1/A");
  EXPECT_EQ(pollPath(queue), "");  // all drained: nothing, at once
  // Drained queues are gone.
  EXPECT_EQ(queue.queueCount(), 0u);
  EXPECT_EQ(queue.heldBytes(), 0u);
}

TEST_F(FairQueueTest, AWaitingPollIsServedByTheNextValue) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  auto waiting = queue.populate(*event, std::chrono::milliseconds(60000));
  put(queue, "/dev1/x", 5);
  EXPECT_FALSE(waiting.wait(ws).hasException());
  EXPECT_EQ(std::string(event->path), "/DEV1/X");
  EXPECT_EQ(event->count, 1u);
}

// A kernel that goes away is reported after the values it sent before:
// marks of what a device's queues hold tell when those have left, whatever
// arrives later for the same paths or for other devices.
TEST_F(FairQueueTest, MarksTellWhenADevicesQueuedValuesHaveLeft) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  EXPECT_TRUE(queue.markQueued("dev1").empty());
  EXPECT_TRUE(queue.delivered(queue.markQueued("dev1")));
  put(queue, "/dev1/a", 1);
  put(queue, "/dev1/b", 1);
  put(queue, "/dev2/a", 1);
  const auto marks = queue.markQueued("/dev1");
  EXPECT_EQ(marks.size(), 2u);
  EXPECT_FALSE(queue.delivered(marks));
  put(queue, "/dev1/a", 2);  // later: beyond the mark
  EXPECT_EQ(pollPath(queue), "/DEV1/A");
  EXPECT_EQ(event->count, 2u);
  EXPECT_FALSE(queue.delivered(marks));  // /dev1/b still waits
  put(queue, "/dev1/b", 2);
  EXPECT_EQ(pollPath(queue), "/DEV1/B");  // takes the marked and the later value
  EXPECT_TRUE(queue.delivered(marks));
  // A queue made again for a path holds only values after the mark.
  put(queue, "/dev1/a", 3);
  EXPECT_TRUE(queue.delivered(marks));
  EXPECT_FALSE(queue.delivered(queue.markQueued("dev1")));
  EXPECT_EQ(queue.markQueued("dev2").size(), 1u);
}

// A fence (a kernel of the device went) holds back what arrives later under
// the device: the values queued before it are served, never in one event
// with a later one, and the later ones, of the same path or of a new one,
// only once it is released; other devices are served meanwhile.
TEST_F(FairQueueTest, AFenceServesTheValuesBeforeItAndHoldsBackTheLaterOnes) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  put(queue, "/dev1/a", 1);
  put(queue, "/dev1/a", 2);
  const std::vector<std::string> routes{"/dev1"};
  const std::uint64_t fence = queue.fence(routes, queue.markQueued("/dev1"));
  put(queue, "/dev1/a", 1);  // a kernel started again: its clock begins anew
  put(queue, "/dev1/b", 1);
  put(queue, "/dev2/a", 1);
  EXPECT_EQ(pollPath(queue), "/DEV1/A");
  EXPECT_EQ(event->count, 2u);  // the values before the fence only
  EXPECT_EQ(pollPath(queue), "/DEV2/A");
  EXPECT_EQ(pollPath(queue), "");  // the rest is held back
  // A waiting poll is not served by a held-back path either.
  auto waiting = queue.populate(*event, std::chrono::milliseconds(60000));
  put(queue, "/dev1/b", 2);
  EXPECT_FALSE(waiting.poll(ws));
  queue.releaseFence(fence);
  EXPECT_FALSE(waiting.wait(ws).hasException());
  queue.settleHandOut(true);
  std::map<std::string, std::uint32_t> served{{std::string(event->path), event->count}};
  for (std::string path = pollPath(queue); !path.empty(); path = pollPath(queue)) served[path] += event->count;
  EXPECT_EQ(served, (std::map<std::string, std::uint32_t>{{"/DEV1/A", 1}, {"/DEV1/B", 2}}));
  queue.releaseFence(fence);  // released already: nothing
}

// A poll that waits for data ends when told that something changed, as its
// time-out would, and a later value is served as ever.
TEST_F(FairQueueTest, AnInterruptedPollEndsEmptyAtOnce) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  put(queue, "/dev1/x", 1);
  EXPECT_EQ(pollPath(queue), "/DEV1/X");
  auto waiting = queue.populate(*event, std::chrono::milliseconds(60000));
  queue.interruptWaits();
  auto outcome = context->timer().timeoutAfter(30 * kj::SECONDS, kj::mv(waiting)).wait(ws);
  EXPECT_FALSE(outcome.hasException());
  EXPECT_EQ(event->count, 0u);
  put(queue, "/dev1/x", 2);
  EXPECT_EQ(pollPath(queue), "/DEV1/X");
  queue.interruptWaits();  // nobody waits: nothing changes
  put(queue, "/dev1/x", 3);
  EXPECT_EQ(pollPath(queue, std::chrono::milliseconds(60000)), "/DEV1/X");
}

TEST_F(FairQueueTest, ByteLimitsTrimTheOldestAndAreReported) {
  testing::LogCapture log;
  const std::uint64_t size = valueBytes();
  FairQueue perPath(context->timer(), 2 * size);
  for (int i = 0; i < 5; ++i) put(perPath, "/dev1/a", i, i);
  ASSERT_NE(perPath.queue("/dev1/a"), nullptr);
  EXPECT_EQ(perPath.queue("/dev1/a")->size(), 2u);
  EXPECT_EQ(pollPath(perPath), "/DEV1/A");
  EXPECT_EQ(event->count, 2u);
  EXPECT_EQ(log.count("Dropped 3 streamed values of /dev1/a that exceeded the queue's byte limit."), 1u) << log.all();

  // Over all paths the largest queue gives way.
  FairQueue global(context->timer(), 100 * size, 4 * size);
  for (int i = 0; i < 4; ++i) put(global, "/dev1/b", i);
  put(global, "/dev1/s", 1);
  EXPECT_EQ(global.heldBytes(), 4 * size);
  EXPECT_EQ(global.queue("/dev1/b")->size(), 3u);
  EXPECT_EQ(global.queue("/dev1/s")->size(), 1u);

  // A queue that the limit over all paths empties goes, its drop reported.
  capnp::MallocMessageBuilder message;
  auto big = message.initRoot<vantrel_capnp::AnnotatedValue>();
  big.initMetadata().setPath("/dev1/x");
  big.initValue().setString(std::string(400, 'x'));
  const std::uint64_t bigSize = FairQueue::queuedBytes(big.asReader());
  FairQueue emptied(context->timer(), 100 * bigSize, bigSize + size - 1);
  emptied.put(big.asReader());
  put(emptied, "/dev1/y", 1);
  EXPECT_EQ(emptied.queue("/dev1/x"), nullptr);
  EXPECT_EQ(emptied.queueCount(), 1u);
  EXPECT_EQ(emptied.heldBytes(), size);
  EXPECT_EQ(log.count("Dropped 1 streamed values of /dev1/x that exceeded the queue's byte limit."), 1u) << log.all();
}

TEST_F(FairQueueTest, SynchronisationDropsOlderValuesOfItsDeviceOnly) {
  testing::LogCapture log;
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  for (std::uint64_t t : {5, 10, 15}) {
    put(queue, "/dev1/a", t);
    put(queue, "/dev2/a", t);
  }
  queue.dropPollDataBefore("dev1", 10);
  EXPECT_EQ(queue.queue("/dev1/a")->size(), 2u);  // 10 stays
  EXPECT_EQ(queue.queue("/dev2/a")->size(), 3u);
  put(queue, "/dev1/a", 9);    // older than the bound: discarded
  put(queue, "/dev1/new", 3);  // a queue made later keeps the device's bound
  EXPECT_EQ(queue.queue("/dev1/a")->size(), 2u);
  EXPECT_EQ(queue.queue("/dev1/new"), nullptr);
  queue.dropPollDataBefore("dev1", 100);
  // An emptied path is skipped; the poll serves the other device.
  EXPECT_EQ(pollPath(queue), "/DEV2/A");
  EXPECT_EQ(log.count("Dropped 1 streamed values of /dev1/a older than the last synchronisation."), 1u) << log.all();
}

TEST_F(FairQueueTest, ARefusedValueIsDroppedAndThePathRecovers) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  {
    capnp::MallocMessageBuilder message;
    auto annotated = message.initRoot<vantrel_capnp::AnnotatedValue>();
    annotated.initMetadata().setPath("/dev1/a");
    annotated.getMetadata().setTimestamp(1);  // no value at all
    queue.put(annotated.asReader());
  }
  put(queue, "/dev1/a", 2);
  EXPECT_TRUE(queue.populate(*event, std::chrono::milliseconds(0)).wait(ws).hasException());
  EXPECT_EQ(event->count, 0u);
  EXPECT_EQ(pollPath(queue), "/DEV1/A");
  EXPECT_EQ(event->count, 1u);
}

// A batch that cannot be read to its end (here its message's traversal limit
// runs out) stops where the failure is: `next` names the first value not
// taken, and every value taken before it is ready for the poll.
TEST_F(FairQueueTest, ABatchThatFailsPartWayLeavesWhatItFiledReady) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  constexpr std::uint32_t kValues = 100;
  capnp::MallocMessageBuilder message;
  auto list = message.initRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().initValues(kValues);
  fillDoubles(list, kValues, "/dev1/a");
  auto flat = capnp::messageToFlatArray(message);
  capnp::ReaderOptions options;
  // The list and about half of the values' own words.
  options.traversalLimitInWords = 2 * kValues + kValues / 2 * 6;
  capnp::FlatArrayMessageReader reader(flat, options);
  auto values = reader.getRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().getValues();
  std::uint32_t next = 0;
  EXPECT_THROW(queue.putRange(values, 0, kValues, next), kj::Exception);
  ASSERT_GT(next, 0u);
  ASSERT_LT(next, kValues);
  EXPECT_EQ(pollPath(queue), "/DEV1/A");
  ASSERT_EQ(event->count, next);
  std::uint64_t last;
  std::memcpy(&last, event->data + 16 * (next - 1), 8);  // timestamp, value
  EXPECT_EQ(last, next);
}

// Memory that runs out while a value is filed, at each allocation in turn,
// once with a poll waiting and once without: a waiting poll ends with the
// value, empty or as our own failure (never as a promise left broken), and
// a value the queue kept is served by the next polls, never left unseen (a
// stream's end waits for it to leave before it is reported).
TEST_F(FairQueueTest, AValueFiledWhileMemoryRunsOutIsServedAndAWaitingPollEnds) {
  bool anyFailed = false;
  for (const bool waiting : {true, false}) {
    for (std::uint64_t point = 0;; ++point) {
      SCOPED_TRACE(std::string(waiting ? "a poll waiting" : "no poll waiting") + ", allocation " +
                   std::to_string(point) + " failed");
      FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
      std::optional<kj_asio::Hopefully<void>> waiter;
      if (waiting) waiter.emplace(queue.populate(*event, std::chrono::milliseconds(60000)));
      const std::uint64_t failedBefore = testing::failedAllocations();
      testing::failOneAllocationOfThisThread(point);
      try {
        // Longer than a string holds without the heap.
        put(queue, "/dev1/auxins/0/values/0", 1);
      } catch (...) {
        // The put's own failure: what the queue kept is checked below.
      }
      testing::stopFailingAllocations();
      const bool failed = testing::failedAllocations() != failedBefore;
      const bool kept = queue.heldBytes() > 0;
      bool served = false;
      if (waiter) {
        // Ended now when the value was filed; a value never filed leaves it waiting.
        if (waiter->poll(ws)) {
          auto result = waiter->wait(ws);
          queue.settleHandOut(!result.hasException());
          if (result.hasException()) {
            try {
              std::rethrow_exception(result.exception());
            } catch (const VQException& e) {
              EXPECT_EQ(e.getCode(), result_code::kAllocationFailed) << e.what();
            } catch (const std::bad_alloc&) {
              // Our own failure as it came.
            }
          } else {
            served = event->count > 0;
          }
        } else {
          EXPECT_FALSE(kept) << "a filed value left the waiting poll waiting";
        }
        waiter.reset();
      }
      for (int poll = 0; poll < 2 && kept && !served; ++poll) served = !pollPath(queue).empty();
      if (kept) {
        EXPECT_TRUE(served) << "a kept value is never served";
      }
      if (!failed) {
        EXPECT_TRUE(served);
        break;
      }
      anyFailed = true;
    }
  }
  EXPECT_TRUE(anyFailed);
}

// Resident memory of the process, in bytes.
std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The bytes the queue accounts are the bytes it holds: what a flood of
// small values makes the process grow by, give or take the allocator (and,
// in sanitizer builds, the shadow memory and red zones: about a third more).
TEST_F(FairQueueTest, AccountedBytesAreTheMemoryHeld) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  constexpr std::uint32_t kValues = 400000;
  capnp::MallocMessageBuilder message;
  auto list = message.initRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().initValues(kValues);
  fillDoubles(list, kValues, "/dev1/demods/0/sample");
  const std::uint64_t before = residentBytes();
  std::uint32_t next = 0;
  queue.putRange(list.asReader(), 0, kValues, next);
  const std::uint64_t grown = residentBytes() - before;
  ASSERT_NE(queue.queue("/dev1/demods/0/sample"), nullptr);
  EXPECT_EQ(queue.queue("/dev1/demods/0/sample")->size(), kValues);
  EXPECT_EQ(queue.heldBytes(), kValues * FairQueue::queuedBytes(list.asReader()[0]));
  EXPECT_LE(static_cast<double>(grown), 1.5 * static_cast<double>(queue.heldBytes()))
      << "grew " << grown << " bytes for " << queue.heldBytes() << " accounted";
  EXPECT_GE(static_cast<double>(grown), 0.7 * static_cast<double>(queue.heldBytes()))
      << "grew " << grown << " bytes for " << queue.heldBytes() << " accounted";
  // Delivered values give their memory back.
  while (queue.heldBytes() > 0) pollPath(queue);
  EXPECT_EQ(queue.queueCount(), 0u);
}

// A live queue reuses the blocks of values it delivered: each round reads
// back exactly the values of that round (numbers copied field by field,
// strings deep-copied), and nothing is held between rounds.
TEST_F(FairQueueTest, ReusedBlocksCarryEachRoundsOwnValues) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  constexpr std::uint32_t kValues = 3000;  // several blocks per round
  for (std::uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    capnp::MallocMessageBuilder message;
    auto list = message.initRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().initValues(kValues + 1);
    for (std::uint32_t i = 0; i < kValues; ++i) {
      list[i].initMetadata().setPath("/dev1/demods/0/sample");
      list[i].getMetadata().setTimestamp(round * kValues + i + 1);
      list[i].initValue().setFloat64(round * 1000.0 + i);
    }
    list[kValues].initMetadata().setPath("/dev1/name");
    list[kValues].initValue().setString("round " + std::to_string(round));
    std::uint32_t next = 0;
    queue.putRange(list.asReader(), 0, kValues + 1, next);
    EXPECT_EQ(next, kValues + 1);
    std::uint32_t numbers = 0;
    std::string text;
    for (std::string path = pollPath(queue); !path.empty(); path = pollPath(queue)) {
      if (path == "/DEV1/NAME") {
        text.assign(reinterpret_cast<const char*>(event->data + 12), readU32(event->data + 8));
        continue;
      }
      for (std::uint32_t i = 0; i < event->count; ++i, ++numbers) {
        double value;
        std::uint64_t timestamp;
        std::memcpy(&timestamp, event->data + 16 * i, 8);
        std::memcpy(&value, event->data + 16 * i + 8, 8);
        ASSERT_EQ(timestamp, round * kValues + numbers + 1);
        ASSERT_EQ(value, round * 1000.0 + numbers);
      }
    }
    EXPECT_EQ(numbers, kValues);
    EXPECT_EQ(text, "round " + std::to_string(round));
    EXPECT_EQ(queue.heldBytes(), 0u);
  }
}

// A batch may mix paths: each run of one path goes to its own queue, in
// order, and values without a path are dropped on their own.
TEST_F(FairQueueTest, ABatchIsFiledRunByRun) {
  testing::LogCapture log;
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  capnp::MallocMessageBuilder message;
  const std::vector<const char*> paths = {"/dev1/a", "/dev1/a", "/dev1/b", "", "/dev1/a", "/dev1/b", "/dev1/b"};
  auto list = message.initRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().initValues(paths.size());
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    if (*paths[i] != '\0') list[i].initMetadata().setPath(paths[i]);
    list[i].initValue().setFloat64(i);
  }
  std::uint32_t next = 0;
  queue.putRange(list.asReader(), 1, static_cast<std::uint32_t>(paths.size()), next);  // the first is left out
  EXPECT_EQ(next, paths.size());  // the value without a path was taken (and dropped) too
  EXPECT_EQ(log.count("Dropped a streamed value without a node path."), 1u) << log.all();
  std::map<std::string, std::vector<double>> delivered;
  while (!pollPath(queue).empty()) {
    for (std::uint32_t i = 0; i < event->count; ++i) {
      double value;
      std::memcpy(&value, event->data + 16 * i + 8, 8);  // timestamp, value
      delivered[event->path].push_back(value);
    }
  }
  EXPECT_EQ(delivered, (std::map<std::string, std::vector<double>>{{"/DEV1/A", {1, 4}}, {"/DEV1/B", {2, 5, 6}}}));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

std::uint64_t firstTimestamp(const VQEvent& event) {
  std::uint64_t timestamp;
  std::memcpy(&timestamp, event.data, sizeof timestamp);
  return timestamp;
}

// A caller that pauses its polls while paths stream past their byte limits
// (per path, and over all paths): once the limits are reached, the heap
// stays where it is however many values are trimmed, and the polls that
// resume take out what is left.
TEST_F(FairQueueTest, APausedCallerHoldsNoMoreThanTheLimitsAllow) {
  constexpr std::uint64_t kPerPath = 1 << 20;
  FairQueue queue(context->timer(), kPerPath, 2 * kPerPath);
  const std::vector<std::string> paths = {"/dev1/demods/0/sample", "/dev1/demods/1/sample", "/dev2/pids/0/value"};
  constexpr std::uint32_t kBatch = 1000;
  std::uint64_t stamp = 1;
  const auto stream = [&](int batches) {
    for (int batch = 0; batch < batches; ++batch) {
      capnp::MallocMessageBuilder message;
      auto list = message.initRoot<vantrel_capnp::StreamingHandle::SendValuesParams>().initValues(kBatch);
      fillDoubles(list, kBatch, paths[static_cast<std::size_t>(batch) % paths.size()], stamp);
      stamp += kBatch;
      std::uint32_t next = 0;
      queue.putRange(list.asReader(), 0, kBatch, next);
      ASSERT_EQ(next, kBatch);
    }
  };
  stream(300);  // past every limit
  ASSERT_LE(queue.heldBytes(), 2 * kPerPath);
  const std::uint64_t full = testing::heapBytesInUse();
  constexpr int kTrimmedBatches = 1500;  // 1.5 M values trimmed
  stream(kTrimmedBatches);
  const std::uint64_t after = testing::heapBytesInUse();
  EXPECT_LE(queue.heldBytes(), 2 * kPerPath);
  // A byte per trimmed value would be 1.5 MB.
  EXPECT_LT(after, full + 128 * 1024) << "grew " << after - full << " bytes while " << kTrimmedBatches * kBatch
                                      << " values were trimmed";
  while (!pollPath(queue).empty()) {}
  EXPECT_EQ(queue.heldBytes(), 0u);
  EXPECT_EQ(queue.queueCount(), 0u);
}

// A poll whose outcome did not reach its caller (it failed after its event
// was filled, or was dropped before it ended): the values of its event,
// whole ones and a vector's piece alike, are served again by the next poll,
// and leave their queue only with a poll settled as delivered.
TEST_F(FairQueueTest, WhatAPollDidNotDeliverIsServedAgain) {
  FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
  for (std::uint64_t t = 1; t <= 3; ++t) put(queue, "/dev1/a", t);
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled as not delivered" : "never settled");
    ASSERT_FALSE(queue.populate(*event, std::chrono::milliseconds(0)).wait(ws).hasException());
    EXPECT_EQ(event->count, 3u);
    EXPECT_EQ(firstTimestamp(*event), 1u);
    if (settled) queue.settleHandOut(false);
  }
  EXPECT_EQ(pollPath(queue), "/DEV1/A");
  EXPECT_EQ(event->count, 3u);
  EXPECT_EQ(firstTimestamp(*event), 1u);
  EXPECT_EQ(pollPath(queue), "");
  EXPECT_EQ(queue.heldBytes(), 0u);

  // A vector of two pieces: a piece not delivered comes again.
  const std::size_t bytes = capnp_session::kEventValueAreaBytes + 1000;
  {
    capnp::MallocMessageBuilder message;
    auto annotated = message.initRoot<vantrel_capnp::AnnotatedValue>();
    annotated.initMetadata().setPath("/dev1/v");
    auto data = annotated.initValue().initVectorData();
    data.setVectorElementType(5);
    auto payload = data.initData(bytes);
    for (std::size_t i = 0; i < bytes; ++i) payload[i] = static_cast<kj::byte>(i * 7);
    queue.put(annotated.asReader());
  }
  std::vector<std::uint64_t> pieces;
  for (int poll = 0; poll < 4; ++poll) {
    auto outcome = queue.populate(*event, std::chrono::milliseconds(0)).wait(ws);
    ASSERT_FALSE(outcome.hasException());
    if (event->count == 0) break;
    std::uint64_t offset;  // of the piece in the vector
    std::memcpy(&offset, event->data + 24, sizeof offset);
    pieces.push_back(offset);
    queue.settleHandOut(poll != 1);  // the second poll fails after its event was filled
  }
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], pieces[2]) << "the piece of the failed poll comes again";
  EXPECT_NE(pieces[0], pieces[1]);
  EXPECT_EQ(queue.heldBytes(), 0u);
}

// Memory that runs out while a poll fills its event, at each allocation in
// turn: the poll fails as our own failure and every value stays queued, in
// order, for the next poll.
TEST_F(FairQueueTest, APollThatRunsOutOfMemoryLosesNoValue) {
  bool anyFailed = false;
  for (std::uint64_t point = 0;; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " failed");
    FairQueue queue(context->timer(), FairQueue::kPerPathByteLimit);
    for (std::uint64_t t = 1; t <= 3; ++t) put(queue, "/dev1/auxins/0/values/0", t);
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(point);
    std::optional<utils::ts::ExceptionOr<void>> outcome;
    try {
      outcome.emplace(queue.populate(*event, std::chrono::milliseconds(0)).wait(ws));
    } catch (const std::bad_alloc&) {
      // The poll's promise could not be made.
    }
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    const bool delivered = outcome && !outcome->hasException();
    queue.settleHandOut(delivered);
    if (outcome && outcome->hasException()) {
      try {
        std::rethrow_exception(outcome->exception());
      } catch (const std::bad_alloc&) {
      } catch (const VQException& e) {
        EXPECT_EQ(e.getCode(), result_code::kAllocationFailed) << e.what();
      }
    }
    if (!delivered) {
      anyFailed = true;
      ASSERT_EQ(pollPath(queue), "/DEV1/AUXINS/0/VALUES/0");
    }
    EXPECT_EQ(event->count, 3u);
    EXPECT_EQ(firstTimestamp(*event), 1u);
    EXPECT_EQ(pollPath(queue), "");
    if (!failed) break;
  }
  EXPECT_TRUE(anyFailed);
}

}  // namespace
}  // namespace vantrel
