// Timed polls from the simulated server's streams into a node tree.
#include <gtest/gtest.h>

#include "sim/SimServer.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/CommandProcessor.hpp"
#include "vqInterface/vqCore/session/SimSession.hpp"

namespace vantrel {
namespace {

// T has to be the sample type the node really holds, otherwise the cast throws std::bad_cast.
template <class T>
std::vector<std::uint64_t> timestampsOf(const VqNode& node) {
  std::vector<std::uint64_t> out;
  for (const auto& chunk : dynamic_cast<const vqData<T>&>(node).chunks())
    for (const auto& s : chunk->samples) out.push_back(s.timestamp);
  return out;
}

// Every step equal to the first one.
void expectContiguous(const std::vector<std::uint64_t>& t, const std::string& what) {
  // Three timestamps are the least that give two steps to compare. A fatal failure here leaves
  // only this helper, and the calling test carries on.
  ASSERT_GE(t.size(), 3u) << what;
  const std::uint64_t step = t[1] - t[0];
  EXPECT_GT(step, 0u) << what;
  for (std::size_t i = 1; i < t.size(); ++i) ASSERT_EQ(t[i] - t[i - 1], step) << what << " at " << i;
}

TEST(ProcessorSim, PollAndAppendFillsATreeFromDemodAuxAndDioStreams) {
  sim::SimConfig config;
  config.speedFactor = 0.01;  // a few thousand demodulator samples per second of wall time
  sim::SimServer server(config);
  server.start();
  auto session = testing::makeSimSession(server.port());
  session->connect();
  const std::string demod = "/dev1234/demods/0/sample", aux = "/dev1234/auxins/0/sample", dio = "/dev1234/dios/0/input";
  // Without these subscriptions the streams would not reach the polls below.
  for (const auto& p : {demod, aux, dio}) session->subscribe(NodePath(p));

  CoreNodeTree tree;
  // Checks that all three nodes exist and hold data before the second part dereferences the
  // lookups, so the order of the two parts matters. The sample counts are enough for the spacing
  // checks that follow.
  auto enough = [&] {
    for (const auto& p : {demod, aux, dio}) {
      auto it = tree.find(p);
      if (it == tree.end() || it->second->allChunksEmpty()) return false;
    }
    return timestampsOf<CoreDemodSample>(*tree.find(demod)->second).size() >= 10 &&
           timestampsOf<CoreAuxInSample>(*tree.find(aux)->second).size() >= 3 &&
           timestampsOf<CoreDioSample>(*tree.find(dio)->second).size() >= 3;
  };
  // The limit of 200 calls makes a silent server fail the assertion below instead of hanging the
  // test.
  for (int i = 0; i < 200 && !enough(); ++i) session->pollAndAppend(20, tree, poll_flags::kDetect, 0.05);
  ASSERT_TRUE(enough());
  expectContiguous(timestampsOf<CoreDemodSample>(*tree.find(demod)->second), demod);
  expectContiguous(timestampsOf<CoreAuxInSample>(*tree.find(aux)->second), aux);
  expectContiguous(timestampsOf<CoreDioSample>(*tree.find(dio)->second), dio);
  for (const auto& [path, node] : tree) {
    // The tree key and the node's own path must agree exactly, including their case.
    EXPECT_EQ(node->path(), path);
    // The time base is the length of one clock tick, the inverse of the configured clock rate.
    EXPECT_DOUBLE_EQ(node->timeBase(), 1.0 / config.clockbase) << path;
  }
  EXPECT_NE(session->lastPollTime(), 0u);
  session->disconnect();
  server.stop();
}

TEST(ProcessorSim, UnsubscribeForgetsThePerPathState) {
  sim::SimConfig config;
  config.speedFactor = 0.01;
  sim::SimServer server(config);
  server.start();
  auto session = testing::makeSimSession(server.port());
  session->connect();
  const std::string demod = "/dev1234/demods/0/sample";
  session->subscribe(NodePath(demod));
  CoreNodeTree tree;
  // Polls until the first data creates the node, since the per-path state checked below belongs to
  // a path that has delivered data. The limit keeps a missing stream from blocking the test.
  for (int i = 0; i < 200 && tree.find(demod) == tree.end(); ++i) session->pollAndAppend(20, tree, 0, 0.02);
  ASSERT_NE(tree.find(demod), tree.end());
  auto& processor = dynamic_cast<ClientCommandProcessor&>(*session->commandProcessor());
  EXPECT_EQ(processor.deserializerCount(), 1u);
  // The entry exists even though the polls ran with flags 0, so it does not depend on loss
  // detection being requested.
  EXPECT_EQ(processor.sampleLossEntryCount(), 1u);
  // Nothing calls forgetPaths() here: unsubscribing through the session must clear the processor's
  // state by itself.
  session->unsubscribe(NodePath(demod));
  EXPECT_EQ(processor.deserializerCount(), 0u);
  EXPECT_EQ(processor.sampleLossEntryCount(), 0u);
  session->disconnect();
  server.stop();
}

}  // namespace
}  // namespace vantrel
