// The command processor over a scripted connection: timed polls into node
// trees, sample-loss handling, per-device timestamps, asynchronous replies,
// vector deserializers and the waveform preprocessor.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/CommandProcessor.hpp"
#include "vqInterface/vqCore/session/DeviceNodeProperties.hpp"
#include "vqInterface/vqCore/session/EventToNode.hpp"
#include "vqInterface/vqCore/session/SessionTestSupport.hpp"
#include "vqInterface/vqCore/session/VectorDeserializers.hpp"
#include "vqInterface/vqCore/session/XlsWaveformPreprocessor.hpp"

namespace vantrel {
namespace {

using testing::FakeConnection;

// Fills in the path in upper case, while the tests look nodes up in lower case, so each lookup
// also checks that paths match whatever their case. A path longer than the buffer is cut to leave
// room for the terminator.
void setPath(VQEvent& event, const std::string& path) {
  // Clearing the whole buffer supplies the terminating zero, which the copy loop never writes
  // itself.
  std::memset(event.path, 0, sizeof event.path);
  for (std::size_t i = 0; i < path.size() && i < sizeof event.path - 1; ++i)
    event.path[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[i])));
  // The value pointer refers to the event's own data buffer, where the builders below put the
  // payload. An event therefore has to be filled in place, since a copy would still point into the
  // source event.
  event.value = event.data;
}

// Double values with timestamps (value type 32).
std::function<void(VQEvent&)> doubleTsEvent(const std::string& path, std::vector<std::uint64_t> timestamps) {
  // Each record takes 16 bytes, the timestamp first and the double 8 bytes later. The values are
  // just the indices, so {100, 110, 120} gives count 3 and the values 0, 1 and 2 in 48 bytes.
  return [path, timestamps](VQEvent& event) {
    setPath(event, path);
    event.valueType = static_cast<std::uint32_t>(VqValueType::DoubleTs);
    event.count = static_cast<std::uint32_t>(timestamps.size());
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
      const double value = static_cast<double>(i);
      std::memcpy(event.data + 16 * i, &timestamps[i], 8);
      std::memcpy(event.data + 16 * i + 8, &value, 8);
    }
  };
}

// One plain double (value type 1, no timestamp).
std::function<void(VQEvent&)> doubleEvent(const std::string& path, double value) {
  // The payload carries no time at all, so the timestamp a node ends up with must come from the
  // processor.
  return [path, value](VQEvent& event) {
    setPath(event, path);
    event.valueType = static_cast<std::uint32_t>(VqValueType::Double);
    event.count = 1;
    std::memcpy(event.data, &value, 8);
  };
}

// Builds one demodulator sample that is zero in its first 64 bytes except for the leading
// timestamp, the only part the tests depend on.
std::function<void(VQEvent&)> demodEvent(const std::string& path, std::uint64_t timestamp) {
  return [path, timestamp](VQEvent& event) {
    setPath(event, path);
    event.valueType = static_cast<std::uint32_t>(VqValueType::DemodSample);
    event.count = 1;
    std::memset(event.data, 0, 64);
    std::memcpy(event.data, &timestamp, 8);
  };
}

// A connected session over a scripted connection. The message observer captures `this`, so a
// fixture has to stay where it was constructed.
struct Fixture {
  Fixture() {
    auto owned = std::make_unique<FakeConnection>();
    // The raw pointer has to be taken before the ownership moves into the session on the next
    // line.
    connection = owned.get();
    session = std::make_unique<ClientSession>("localhost", 8005, std::move(owned), 6);
    // Installed before connect(), so messages raised while connecting are recorded too. Tests that
    // compare the whole list clear it first.
    session->setMessageObserver([this](logging::Severity, const std::string& text) { messages.push_back(text); });
    session->connect();
  }
  // The cast to a reference throws std::bad_cast if the session holds another kind of processor,
  // so a wrong setup shows up at once.
  ClientCommandProcessor& processor() { return dynamic_cast<ClientCommandProcessor&>(*session->commandProcessor()); }
  // Polls until the script is used up, one pass per scripted event.
  void pollAll(CoreNodeTree& tree, std::int32_t flags) {
    while (!connection->pollScript.empty()) session->pollAndAppend(0, tree, flags, 0.0);
  }

  // Owned by the session and valid only as long as the session keeps this connection.
  FakeConnection* connection;
  std::unique_ptr<ClientSession> session;
  std::vector<std::string> messages;
};

// Flattens the chunks in their order into one list, so a test sees the timestamps regardless of
// how polls were split into chunks. A node of another sample type makes the cast throw.
std::vector<std::uint64_t> timestampsOf(const VqNode& node) {
  std::vector<std::uint64_t> out;
  for (const auto& chunk : dynamic_cast<const vqData<CoreDouble>&>(node).chunks())
    for (const auto& s : chunk->samples) out.push_back(s.timestamp);
  return out;
}

const std::string kPidPath = "/dev1/pids/0/stream/value";

// The first event sets a spacing of 10, so 130 is due next but 160 arrives. The three missing
// steps 130, 140 and 150 are inserted ahead of it, giving eight timestamps from five received
// samples.
TEST(CommandProcessor, FillFlagInsertsTheMissingSamplesOfAnEquisampledStream) {
  Fixture f;
  f.connection->pollScript = {doubleTsEvent(kPidPath, {100, 110, 120}), doubleTsEvent(kPidPath, {160, 170})};
  CoreNodeTree tree;
  f.pollAll(tree, 9);
  ASSERT_EQ(tree.size(), 1u);
  const VqNode& node = *tree.find(kPidPath)->second;
  EXPECT_TRUE(node.isEquisampled());
  EXPECT_EQ(timestampsOf(node), (std::vector<std::uint64_t>{100, 110, 120, 130, 140, 150, 160, 170}));
  const auto& time = dynamic_cast<const vqData<CoreDouble>&>(node).lastChunk().time;
  EXPECT_TRUE(time.fill);
  EXPECT_TRUE(time.detect);
  EXPECT_FALSE(time.throwOnLoss);
  // Filling the gap does not hide it: the chunk is still marked as having lost data.
  EXPECT_TRUE(time.dataloss);
}

// Uses the same gap as the fill test, but with flags that ask for an error instead of inserted
// samples.
TEST(CommandProcessor, ThrowOnLossRaisesTheSampleLossError) {
  Fixture f;
  f.connection->pollScript = {doubleTsEvent(kPidPath, {100, 110, 120}), doubleTsEvent(kPidPath, {160, 170})};
  CoreNodeTree tree;
  // The first event has no predecessor to be compared with, so this poll must succeed. It stays
  // outside the try block so that an early error is not mistaken for the expected one.
  f.session->pollAndAppend(0, tree, 12, 0.0);
  try {
    f.session->pollAndAppend(0, tree, 12, 0.0);
    FAIL() << "no sample-loss error";
  } catch (const ApiSampleLossException& e) {
    // The message quotes the path in upper case, as the event delivered it, not in the lower case
    // used by the test.
    EXPECT_NE(std::string(e.what()).find("Sample loss in '/DEV1/PIDS/0/STREAM/VALUE' detected."), std::string::npos)
        << e.what();
  }
}

// Both events hold a single sample with the same type and timestamp, so only the path can account
// for the different results. The fill test covers the PID leaf that does count as equisampled.
TEST(CommandProcessor, OtherPidLeavesAreNotEquisampled) {
  Fixture f;
  f.connection->pollScript = {doubleTsEvent("/dev1/pids/0/stream/other", {100}),
                              doubleTsEvent("/DEV1/BOXCARS/3/SAMPLE", {100})};
  CoreNodeTree tree;
  f.pollAll(tree, 0);
  EXPECT_FALSE(tree.find("/dev1/pids/0/stream/other")->second->isEquisampled());
  EXPECT_TRUE(tree.find("/dev1/boxcars/3/sample")->second->isEquisampled());
}

// A duration that is already over still gives one pass, because the end is not checked before the
// first poll. The empty script then delivers an event without values, which must not create a
// node.
TEST(CommandProcessor, TimedPollWithPassedDurationRunsOnePass) {
  Fixture f;
  CoreNodeTree tree;
  // Taken as a baseline so that only polls made by the call under test are counted.
  const int before = f.connection->polls;
  f.session->pollAndAppend(0, tree, 0, -1.0);
  EXPECT_EQ(f.connection->polls - before, 1);
  EXPECT_TRUE(tree.empty());
}

// Without any stream the device counter starts at 1 and moves on with the second value of the same
// node. The later steps show how stream data and a node that is ahead of the counter change this.
TEST(CommandProcessor, UntimedValuesGetPerDeviceLogicalTimestamps) {
  Fixture f;
  CoreNodeTree tree;
  const std::string path = "/dev1/sigouts/0/amplitude";
  f.connection->pollScript = {doubleEvent(path, 1.0), doubleEvent(path, 2.0)};
  f.session->pollAndAppend(0, tree, 0, 0.0);
  EXPECT_EQ(tree.find(path)->second->lastChunkTimestamp(), 1u);
  f.session->pollAndAppend(0, tree, 0, 0.0);
  EXPECT_EQ(tree.find(path)->second->lastChunkTimestamp(), 2u);

  // A demodulator stream of the device moves the counter to its time.
  f.connection->pollScript = {demodEvent("/dev1/demods/0/sample", 5000), doubleEvent(path, 3.0),
                              doubleEvent("/dev1/other", 4.0)};
  f.pollAll(tree, 0);
  // Both values take the stream's time as it is, even though they arrive one after the other; the
  // second one does not get 5001.
  EXPECT_EQ(tree.find(path)->second->lastChunkTimestamp(), 5000u);
  EXPECT_EQ(tree.find("/dev1/other")->second->lastChunkTimestamp(), 5000u);

  // A node ahead of its device counter is reported and takes the counter.
  tree.find(path)->second->setLastTimestamp(9000);
  f.connection->pollScript = {doubleEvent(path, 5.0)};
  f.session->pollAndAppend(0, tree, 0, 0.0);
  // The new chunk goes back from 9000 to 5000. The device counter wins over the node's own last
  // timestamp, and the message is the only trace of the step back.
  EXPECT_EQ(tree.find(path)->second->lastChunkTimestamp(), 5000u);
  EXPECT_NE(std::find(f.messages.begin(), f.messages.end(), "Timestamp inversion on path " + path), f.messages.end());
}

// Builds a 24-byte reply with the command at offset 16, the result at 18 and the tag at 20. The
// first 16 bytes stay zero, and the path is the same for every reply.
std::function<void(VQEvent&)> asyncReplyEvent(std::uint16_t command, std::uint16_t result, std::uint32_t tag) {
  return [=](VQEvent& event) {
    setPath(event, "/dev1/sigouts/0/on");
    event.valueType = static_cast<std::uint32_t>(VqValueType::AsyncReply);
    event.count = 1;
    std::memset(event.data, 0, 24);
    std::memcpy(event.data + 16, &command, 2);
    std::memcpy(event.data + 18, &result, 2);
    std::memcpy(event.data + 20, &tag, 4);
  };
}

// Two requests with command 3 are open under the tags 7 and 8. The replies cover an unknown tag, a
// clean match, and a known tag with both a wrong command and an error result.
TEST(CommandProcessor, AsyncRepliesAreMatchedWithTheirRequests) {
  Fixture f;
  AsyncRequestTracker& tracker = f.session->asyncRequests();
  tracker.track(*f.session->timeTracker(), 3, "/dev1/sigouts/0/on", 7);
  tracker.track(*f.session->timeTracker(), 3, "/dev1/sigouts/0/on", 8);
  f.connection->pollScript = {asyncReplyEvent(9, 0, 99), asyncReplyEvent(3, 0, 7), asyncReplyEvent(4, 2, 8)};
  CoreNodeTree tree;
  f.session->pollAndAppend(0, tree, 0, 0.0);
  // The reply with tag 99 belongs to no request, so it must leave both entries in place.
  EXPECT_EQ(tracker.size(), 2u);
  // A fatal check, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(f.messages.empty());
  EXPECT_EQ(f.messages.back(), "ASYNC: no request tracking with tag=99, cmd=9 on path '/DEV1/SIGOUTS/0/ON'.");
  // Drops the first report so that the exact comparison below covers only the replies for tags 7
  // and 8.
  f.messages.clear();
  f.pollAll(tree, 0);
  // The mismatched reply closes its request as well; otherwise tag 8 would still be tracked.
  EXPECT_TRUE(tracker.empty());
  // The matching reply for tag 7 adds no message. The reply for tag 8 adds two, since the command
  // mismatch does not stop the error result from being reported.
  EXPECT_EQ(f.messages, (std::vector<std::string>{
                            "ASYNC: cmd=4 in reply with tag=8 does not match cmd=3 in the request with the same tag",
                            "ASYNC: got error=2 reply for request with tag=8, cmd=4, path=/dev1/sigouts/0/on"}));
}

// One block of a uint32 vector of `total` elements.
std::function<void(VQEvent&)> vectorBlock(const std::string& path, std::uint32_t valueType, std::uint32_t block,
                                          std::uint64_t offset, std::uint32_t elements, std::uint64_t total,
                                          std::uint64_t timestamp) {
  // Every element holds its index within the whole vector, so the assembled result shows whether
  // blocks landed in the right place. With offset 4 and two elements, the block carries the values
  // 4 and 5.
  return [=](VQEvent& event) {
    setPath(event, path);
    event.valueType = valueType;
    event.count = 1;
    // Value initialization leaves the header fields that are not set below at zero.
    VQVectorData header{};
    header.timestamp = timestamp;
    header.blockNumber = block;
    header.totalElements = total;
    header.blockOffset = offset;
    header.blockElements = elements;
    header.elementType = VQ_VECTOR_ELEMENT_TYPE_UINT32;
    std::memcpy(event.data, &header, sizeof header);
    for (std::uint32_t i = 0; i < elements; ++i) {
      const auto v = static_cast<std::uint32_t>(offset + i);
      std::memcpy(event.data + kVectorBlockHeaderSize + 4 * i, &v, 4);
    }
  };
}

// Six elements arrive in three blocks of two. One event object is reused for all of them, so each
// block overwrites the last and the deserializer has to keep its own copy of what it has received.
TEST(VectorDeserializer, HandsOnAVectorOnceItsLastBlockArrived) {
  const std::string path = "/dev1/vec";
  CoreVectorDeserializer deserializer(path);
  auto event = std::make_unique<VQEvent>();
  const std::vector<std::function<void(VQEvent&)>> blocks = {
      vectorBlock(path, 67, 0, 0, 2, 6, 1000), vectorBlock(path, 67, 1, 2, 2, 6, 1000),
      vectorBlock(path, 67, 2, 4, 2, 6, 1000), vectorBlock(path, 67, 0, 0, 2, 4, 2000)};
  blocks[0](*event);
  EXPECT_EQ(deserializer.process(*event), nullptr);
  blocks[1](*event);
  EXPECT_EQ(deserializer.process(*event), nullptr);
  blocks[2](*event);
  auto data = deserializer.process(*event);
  ASSERT_NE(data, nullptr);
  auto& holder = dynamic_cast<NodeDataHolder<CoreVectorData>&>(*data);
  // A fatal check, because values[0] is read right after it.
  ASSERT_EQ(holder.values.size(), 1u);
  EXPECT_EQ(holder.values[0].elementCount(), 6u);
  EXPECT_EQ(holder.values[0].timestamp(), 1000u);
  // The fourth event starts a new vector; the completed one keeps its data.
  blocks[3](*event);
  EXPECT_EQ(deserializer.process(*event), nullptr);
  EXPECT_EQ(holder.values[0].elementCount(), 6u);
  // Read only after the next vector has begun, so the sequence 0 to 5 proves both the block order
  // and that the finished data no longer depends on the deserializer's buffer.
  const auto words = CoreVectorData::convertElements(VQ_VECTOR_ELEMENT_TYPE_UINT32, holder.values[0]);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(CommandProcessor, PolledVectorsBecomeVectorNodesAndPathsCanBeForgotten) {
  Fixture f;
  const std::string path = "/dev1/vec";
  f.connection->pollScript = {vectorBlock(path, 67, 0, 0, 2, 4, 1000), vectorBlock(path, 67, 1, 2, 2, 4, 1000)};
  CoreNodeTree tree;
  // Both blocks are taken within one pass: a part of a vector yields
  // nothing, and the pass polls on within its time-out.
  f.session->pollAndAppend(1000, tree, 0, 0.0);
  ASSERT_EQ(tree.size(), 1u);
  auto& node = dynamic_cast<vqData<CoreVectorData>&>(*tree.find(path)->second);
  ASSERT_EQ(node.lastChunk().samples.size(), 1u);
  EXPECT_EQ(node.lastChunk().samples[0].elementCount(), 4u);
  EXPECT_EQ(node.lastChunk().time.lastTimestamp, 1000u);
  // The path now has one deserializer and one sample-loss entry. Checking this first gives the
  // zeros after forgetPaths() a meaning.
  EXPECT_EQ(f.processor().deserializerCount(), 1u);
  EXPECT_EQ(f.processor().sampleLossEntryCount(), 1u);
  // The path is passed in lower case although the events carried it in upper case, so forgetting
  // must also ignore case.
  f.processor().forgetPaths({path});
  EXPECT_EQ(f.processor().deserializerCount(), 0u);
  EXPECT_EQ(f.processor().sampleLossEntryCount(), 0u);
}

TEST(CommandProcessor, EmptyDemodSampleDataStillSetsTheChunkTiming) {
  Fixture f;
  ContinuousTime timing;
  timing.detect = true;
  timing.lastTimestamp = 77;
  // The context holds a pointer to `timing`, so the later change to the local variable reaches the
  // append without building a new context.
  const NodeConversionContext context{f.session.get(), 8, 6, &timing};
  NodeDataHolder<CoreDemodSample> first("/dev1/demods/0/sample", {CoreDemodSample{}});
  first.values[0].timestamp = 50;
  auto node = makeNodeFromData(context, first);
  auto& typed = dynamic_cast<vqData<CoreDemodSample>&>(*node);
  EXPECT_EQ(typed.lastChunk().samples.size(), 1u);
  // The chunk takes the supplied timing, with 77 as last timestamp, rather than deriving it from
  // the sample at 50.
  EXPECT_EQ(typed.lastChunk().time, timing);
  timing.lastTimestamp = 99;
  NodeDataHolder<CoreDemodSample> empty("/dev1/demods/0/sample", {});
  appendDataToNode(context, empty, *node);
  // Appending no samples leaves the single sample alone, yet the last timestamp moves from 77 to
  // 99.
  EXPECT_EQ(typed.lastChunk().samples.size(), 1u);
  EXPECT_EQ(typed.lastChunk().time.lastTimestamp, 99u);
}

// The integers travel inside complex doubles and are scaled by 0.5: the pair (2, -4) becomes x = 1
// and y = -2. Each further sample adds the interval to the header's timestamp, so the second is at
// 1000 + 4.
TEST(XlsDemodSamples, VectorBecomesScaledSamples) {
  XlsDemodulatorVectorData vector;
  vector.header.timestamp = 1000;
  vector.header.interval = 4;
  vector.header.scale = 0.5;
  const std::int64_t raw[] = {2, -4, 6, 8};
  std::vector<std::complex<double>> bits;
  // The bits must be carried over unchanged. A numeric conversion would store the double 2.0,
  // whose bits are a quite different integer.
  for (int i = 0; i < 4; i += 2) bits.emplace_back(std::bit_cast<double>(raw[i]), std::bit_cast<double>(raw[i + 1]));
  vector.assignComplexDoubles(bits);
  const auto samples = demodSamplesFromXlsVector(vector);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].timestamp, 1000u);
  EXPECT_EQ(samples[0].x, 1.0);
  EXPECT_EQ(samples[0].y, -2.0);
  EXPECT_EQ(samples[1].timestamp, 1004u);
  EXPECT_EQ(samples[1].x, 3.0);
  EXPECT_EQ(samples[1].y, 4.0);
  // NaN compares unequal even to itself, so this needs isnan() instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(samples[1].frequency));
}

TEST(XlsWaveformPreprocessor, AcceptsOnlyComplexValuesInsideTheUnitCircle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::complex<double> value;
    bool accepted;
  };
  // The circle itself is included: 0.36 + 0.64 = 1. For {1.0, 1e-8} the squared magnitude exceeds
  // 1 by only 1e-16, which rounds away in a double. {0.8, 0.7} gives 1.13 and is refused. The NaN
  // cases matter because a bare "greater than 1" test is false for NaN and would let them pass.
  const Case cases[] = {{{0.6, 0.8}, true},  {{1.0, 1e-8}, true},  {{0.0, -1.0}, true}, {{0.8, 0.7}, false},
                        {{inf, 0.0}, false}, {{0.0, -inf}, false}, {{nan, 0.0}, false}, {{0.0, nan}, false}};
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(xlsWaveformPreprocessor().process(&c.value, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1)) << c.value;
    } else {
      try {
        xlsWaveformPreprocessor().process(&c.value, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1);
        // Records the failure and goes on, so the remaining cases are still tried.
        ADD_FAILURE() << "accepted " << c.value;
      } catch (const VQOutOfRangeException& e) {
        EXPECT_NE(std::string(e.what()).find("The vector elements for XLS waveforms must be within the unit circle."),
                  std::string::npos);
      }
    }
  }
  const double real = 0.5;
  // The value 0.5 lies within range, so this refusal is about the element type alone and has its
  // own exception type.
  EXPECT_THROW(xlsWaveformPreprocessor().process(&real, VQ_VECTOR_ELEMENT_TYPE_DOUBLE, 1), VQTypeMismatchException);
}

// Each complex value becomes two words, real part first, scaled by 131071. So 1.0 gives
// 0x0001FFFF, -1.0 gives its two's complement 0xFFFE0001, and 0.5 gives 65535.5, rounded to 65536.
TEST(XlsWaveformPreprocessor, EncodesScaledWords) {
  const std::complex<double> values[] = {{1.0, -1.0}, {0.5, 0.0}};
  const PreprocessedValue out = XlsWaveformPreprocessor::encode(values, 2);
  EXPECT_EQ(out.elementType(), VQ_VECTOR_ELEMENT_TYPE_UINT32);
  ASSERT_EQ(out.count(), 4u);
  // The count is in words while the buffer is in bytes: 4 words of 4 bytes each.
  ASSERT_EQ(out.buffer().size(), 16u);
  std::uint32_t words[4];
  std::memcpy(words, out.data(), sizeof words);
  EXPECT_EQ(words[0], 0x0001FFFFu);
  EXPECT_EQ(words[1], 0xFFFE0001u);
  EXPECT_EQ(words[2], 65536u);
  EXPECT_EQ(words[3], 0u);
  const PreprocessedValue half =
      xlsWaveformPreprocessor().process(values + 1, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1);
  EXPECT_EQ(half.count(), 2u);
  // Encoding the second value alone yields the last 8 bytes of the joint result, so an element's
  // encoding does not depend on its neighbours.
  EXPECT_EQ(half.buffer(), std::vector<std::uint8_t>(out.buffer().begin() + 8, out.buffer().end()));
}

// The shared device node properties encode exactly the XLS waveform leaves,
// as the compiled-in document names them, whatever the case of the path.
TEST(XlsWaveformPreprocessor, SharedNodePropertiesEncodeTheXlsWaveformLeaves) {
  DeviceNodeProperties& props = sharedDeviceNodeProperties();
  const std::complex<double> value{0.5, 0.0};
  struct Case {
    const char* path;
    const char* family;
    bool encoded;
  };
  const Case cases[] = {
      {"/DEV12000/qachannels/0/generator/waveforms/3/wave", "XLS", true},
      {"/dev12000/qachannels/1/spectroscopy/envelope/wave", "XLS", true},
      {"/dev12000/qachannels/0/generator/waveforms/3/wave", "VRX", false},
      {"/dev12000/qachannels/0/generator/waveforms/3/length", "XLS", false},
  };
  for (const auto& c : cases) {
    // The property lookup sees only the path, so it also holds for the VRX case. The family is
    // decided later, in preprocess(), which returns an empty optional there.
    EXPECT_EQ(props.hasPropertyPrefix(c.path, "preprocessor"), std::string(c.path).ends_with("wave")) << c.path;
    const auto out = props.preprocess(c.path, c.family, &value, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1);
    // A fatal check, because the optional is dereferenced below when a result is expected.
    ASSERT_EQ(out.has_value(), c.encoded) << c.path << " " << c.family;
    if (c.encoded) {
      EXPECT_EQ(out->elementType(), VQ_VECTOR_ELEMENT_TYPE_UINT32);
    }
  }
}

TEST(CommandProcessor, SessionWithoutRunningProcessorRefusesPollTargets) {
  Fixture f;
  // Implements the general processor interface but offers nothing to poll into a tree.
  class Silent final : public SessionCommandProcessor {
   public:
    void setCommandLog(ApiCommandInfoSink*) override {}
    void reset() override {}
    void forgetPaths(const std::vector<std::string>&) override {}
  };
  f.session->setCommandProcessor(std::make_unique<Silent>());
  CoreNodeTree tree;
  // Installing such a processor is accepted; the refusal comes only when a poll needs the missing
  // ability.
  EXPECT_THROW(f.session->pollAndAppend(0, tree, 0, 0.0), ApiInternalException);
}

}  // namespace
}  // namespace vantrel
