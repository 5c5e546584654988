// The small records of the module base: signals and their holders, result
// type codes and chunk names.
#include <gtest/gtest.h>

#include <cctype>

#include "modules/core/ModuleResults.hpp"
#include "modules/core/ModuleSignal.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/NodeBuilders.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {
namespace {

TEST(ModuleSignals, ParsingSignalsAndOperations) {
  const ModuleSignal full("/dev1/demods/0/sample.x.avg");
  EXPECT_EQ(full.nodePath(), "/dev1/demods/0/sample");
  EXPECT_EQ(full.signal(), "x");
  EXPECT_EQ(full.toString(), "/dev1/demods/0/sample.x");
  const ModuleSignal operationOnly("/dev1/demods/0/sample.fft");
  EXPECT_EQ(operationOnly.signal(), "");
  EXPECT_EQ(operationOnly.toString(), "/dev1/demods/0/sample");
  EXPECT_EQ(ModuleSignal("/local/a.fft").signal(), "fft");
  const ModuleSignal pair("/dev2/auxins/0/sample", "ch1");
  EXPECT_EQ(pair.toString(), "/dev2/auxins/0/sample.ch1");
}

TEST(ModuleSignals, EntriesKnowTheirDevice) {
  EXPECT_EQ(SignalEntry("/dev1/demods/0/sample").deviceId, "dev1");
  EXPECT_EQ(SignalEntry("/DEV22/demods/0/sample").deviceId, "DEV22");
  EXPECT_EQ(SignalEntry("/zi/about").deviceId, "");
}

TEST(ModuleSignals, HoldersOfASignal) {
  struct Case {
    int before;
    int kind;
    int after;
    bool changed;
  };
  for (const Case& c : {Case{0, 0, 1, true}, Case{0, 1, 2, true}, Case{1, 1, 3, true}, Case{2, 0, 3, true},
                        Case{1, 0, 1, false}, Case{2, 1, 2, false}, Case{3, 0, 3, false}, Case{3, 1, 3, false}}) {
    SignalEntry entry("/dev1/demods/0/sample");
    entry.signals["x"].mode = c.before;
    auto [changed, record] = insertSignal(entry, "x", c.kind);
    EXPECT_EQ(record->mode, c.after) << c.before << " " << c.kind;
    EXPECT_EQ(changed, c.changed) << c.before << " " << c.kind;
    EXPECT_EQ(record, &entry.signals["x"]);
  }
  struct Release {
    int before;
    int kind;
    int after;
  };
  for (const Release& r : {Release{3, 0, 2}, Release{3, 1, 1}, Release{2, 1, 0}, Release{1, 0, 0}, Release{2, 0, 2},
                           Release{1, 1, 1}, Release{0, 0, 0}}) {
    EXPECT_EQ(releasedSignalMode(r.before, r.kind), r.after) << r.before << " " << r.kind;
  }
}

class CountingInfo final : public ModuleSigInfo {
 public:
  explicit CountingInfo(std::shared_ptr<ModuleSignalConsumer> consumer) : consumer_(std::move(consumer)) {}
  void addConsumerTo(ModuleSignalConsumers& consumers) override {
    for (const auto& c : consumers) {
      if (c == consumer_) return;
    }
    consumers.push_back(consumer_);
  }

 private:
  std::shared_ptr<ModuleSignalConsumer> consumer_;
};

TEST(ModuleSignals, RebuildingConsumersAndFlags) {
  SignalEntry entry("/dev1/demods/0/sample");
  auto consumer = std::make_shared<ModuleSignalConsumer>();
  entry.signals["x"] = {signal_mode::kUser, std::make_shared<CountingInfo>(consumer)};
  entry.signals["y"] = {signal_mode::kModule, std::make_shared<CountingInfo>(consumer)};
  entry.signals["r"] = {signal_mode::kNone, std::make_shared<CountingInfo>(std::make_shared<ModuleSignalConsumer>())};
  entry.rebuildConsumers();
  EXPECT_EQ(entry.consumers.size(), 1u);
  EXPECT_TRUE(entry.user);
  EXPECT_TRUE(entry.internal);
  EXPECT_TRUE(entry.hasActiveSignal());
  entry.signals["x"].mode = signal_mode::kNone;
  entry.signals["y"].mode = signal_mode::kNone;
  entry.rebuildConsumers();
  EXPECT_TRUE(entry.consumers.empty());
  EXPECT_FALSE(entry.user || entry.internal || entry.hasActiveSignal());
}

TEST(ModuleResults, TypeCodesOfResultNodes) {
  for (std::uint32_t code :
       {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 16u, 32u, 33u, 34u, 36u, 38u, 46u, 47u, 48u, 50u, 67u, 68u}) {
    std::unique_ptr<VqNode> node = makeEmptyNode(code, 6);
    ASSERT_TRUE(node) << code;
    EXPECT_EQ(resultNodeTypeCode(*node), code);
  }
  // Waves exist only as module results.
  EXPECT_EQ(resultNodeTypeCode(*makeOneSampleNode(false, CoreAdvisorWave())), 66u);
  // The XLS vector records have no code of their own in module results.
  for (std::uint32_t code : {69u, 70u, 71u, 72u}) {
    std::unique_ptr<VqNode> node = makeEmptyNode(code, 6);
    ASSERT_TRUE(node) << code;
    EXPECT_EQ(resultNodeTypeCode(*node), 0u) << code;
  }
}

TEST(ModuleResults, ChunkNamesCountUpOnNewTimestamps) {
  ChunkNameGenerator names;
  EXPECT_EQ(names.name(0), "");
  const std::string first = names.name(5);
  // "000 HH:MM:SS.ffff"
  ASSERT_EQ(first.size(), 17u) << first;
  EXPECT_EQ(first.substr(0, 4), "000 ");
  for (std::size_t i : {4u, 5u, 7u, 8u, 10u, 11u, 13u, 14u, 15u, 16u}) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[i]))) << first;
  }
  EXPECT_EQ(first[6], ':');
  EXPECT_EQ(first[9], ':');
  EXPECT_EQ(first[12], '.');
  EXPECT_EQ(names.name(5), first);  // the same timestamp keeps its name
  EXPECT_EQ(names.name(6).substr(0, 4), "001 ");
  for (std::uint64_t t = 7; t < 1005; ++t) names.name(t);  // counters 002 to 999
  EXPECT_EQ(names.name(2000).substr(0, 4), "000 ");
}

}  // namespace
}  // namespace vantrel
