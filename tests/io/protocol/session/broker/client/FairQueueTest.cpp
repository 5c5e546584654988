// The fair queue: rotation over paths, byte limits, the synchronisation
// bound, removal of drained queues and the report of dropped values.
#include <gtest/gtest.h>

#include <capnp/message.h>

#include "io/protocol/session/broker/client/FairQueue.hpp"
#include "logging/LogCapture.hpp"
#include "utils/kj/ExecutionContext.hpp"

namespace vantrel {
namespace {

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
    result.get();
    return event->count == 0 ? std::string() : std::string(event->path);
  }
  std::uint64_t valueBytes() {
    capnp::MallocMessageBuilder message;
    auto annotated = message.initRoot<vantrel_capnp::AnnotatedValue>();
    annotated.initMetadata().setPath("/dev1/a");
    annotated.initValue().setFloat64(1.0);
    return annotated.asReader().totalSize().wordCount * 8;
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
  put(queue, "/dev1/a", 9);  // older than the bound: discarded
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

}  // namespace
}  // namespace vantrel
