// The XLS sweeper's push streams: connections, keep-alive lists, weak sinks
// and the path dispatcher, including teardown while values are in flight.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sweeper/DataStream.hpp"
#include "modules/sweeper/XlsdtNodeData.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel::detail {
namespace {

using data_stream::ScopedConnection;
using data_stream::SourceDefinition;
using Value = std::unique_ptr<int>;

struct Recorder {
  std::shared_ptr<std::vector<int>> seen;
  void operator()(Value&& v) {
    seen->push_back(*v);
    v.reset();  // taken
  }
};

TEST(XlsDataStream, ASecondConsumerReplacesTheFirstAndDetachingLeavesTheValueWithTheProducer) {
  SourceDefinition<Value> source;
  auto first = std::make_shared<std::vector<int>>();
  auto second = std::make_shared<std::vector<int>>();
  ScopedConnection a = data_stream::connect(source.source(), Recorder{first});
  EXPECT_TRUE(a.attached());
  ScopedConnection b = data_stream::connect(source.source(), Recorder{second});
  // The first connection lost its only owner; its scoped connection finds it gone.
  EXPECT_FALSE(a.attached());
  a.reset();
  Value v = std::make_unique<int>(1);
  source.emit(std::move(v));
  EXPECT_EQ(*first, std::vector<int>{});
  EXPECT_EQ(*second, std::vector<int>{1});
  b.reset();
  Value w = std::make_unique<int>(2);
  source.state().emit(std::move(w));
  ASSERT_TRUE(w);  // nobody took it
  EXPECT_EQ(*w, 2);
  EXPECT_EQ(second->size(), 1u);
}

TEST(XlsDataStream, KeepAliveListsOwnUpstreamStagesUntilTheLastConnectionGoes) {
  auto stage = std::make_shared<int>(7);
  std::weak_ptr<int> watch = stage;
  SourceDefinition<Value> source;
  auto handle = source.source();
  handle.keepAlive.add(std::move(stage));
  auto seen = std::make_shared<std::vector<int>>();
  ScopedConnection chain = data_stream::connect(std::move(handle), Recorder{seen});
  EXPECT_FALSE(watch.expired());
  chain.reset();
  EXPECT_TRUE(watch.expired());
}

// Appended entries keep their order: released newest first, as if they had
// been added to the list itself.
TEST(XlsDataStream, AppendedKeepAliveEntriesAreReleasedNewestFirst) {
  auto released = std::make_shared<std::vector<int>>();
  const auto stage = [&](int id) {
    return std::shared_ptr<int>(new int(id), [released](int* p) {
      released->push_back(*p);
      delete p;
    });
  };
  data_stream::KeepAlive list;
  {
    data_stream::KeepAlive stages;
    stages.add(stage(1));
    stages.add(stage(2));
    list.add(stage(0));
    list.append(stages);
  }
  list.clear();
  EXPECT_EQ(*released, (std::vector<int>{2, 1, 0}));
}

// A sink that tears its own chain down while it runs, as a sweep stopped
// from inside a push would.
struct SelfDetaching {
  std::shared_ptr<ScopedConnection> own;
  std::shared_ptr<std::vector<int>> seen;
  void operator()(Value&& v) {
    own->reset();
    seen->push_back(*v);  // still alive: destruction waits for the call to return
  }
};

TEST(XlsDataStream, DisconnectingDuringThePushDefersDestructionOfTheRunningSink) {
  SourceDefinition<Value> source;
  auto own = std::make_shared<ScopedConnection>();
  auto seen = std::make_shared<std::vector<int>>();
  *own = data_stream::connect(source.source(), SelfDetaching{own, seen});
  source.emit(std::make_unique<int>(3));
  source.emit(std::make_unique<int>(4));
  EXPECT_EQ(*seen, std::vector<int>{3});
  // The sink held the only other owner of its scoped connection; break the cycle.
  own.reset();
}

struct Target {
  std::vector<int> seen;
  void operator()(Value&& v) { seen.push_back(*v); }
};

TEST(XlsDataStream, AWeakSinkSkipsValuesOnceItsTargetIsGone) {
  SourceDefinition<Value> source;
  auto target = std::make_shared<Target>();
  ScopedConnection connection = data_stream::connect(source.source(), data_stream::WeakSink<Target>{target});
  source.emit(std::make_unique<int>(1));
  EXPECT_EQ(target->seen, std::vector<int>{1});
  target.reset();  // torn down while the connection still exists
  Value v = std::make_unique<int>(2);
  source.emit(std::move(v));
  EXPECT_TRUE(v);
}

class DataOf final : public NodeData {
 public:
  explicit DataOf(std::string path) : NodeData(std::move(path)) {}
  void accept(NodeDataVisitor&) override {}
};

struct PathRecorder {
  std::shared_ptr<std::vector<std::string>> seen;
  void operator()(NodeDataPtr&& data) { seen->push_back(data->path); }
};

TEST(XlsDataStream, TheDispatcherRoutesByPathAndRefusesUnregisteredPaths) {
  NodeDataPathDispatcher dispatcher;
  auto seen = std::make_shared<std::vector<std::string>>();
  ScopedConnection registered = data_stream::connect(dispatcher.sourceFor("/DEV1/demods/0/sample"), PathRecorder{seen});
  // A second request for the path gives the same source: the stage stays.
  dispatcher.sourceFor("/dev1/demods/0/sample");
  dispatcher.sourceFor("/dev1/demods/1/sample");  // a node without stage
  dispatcher(std::make_unique<DataOf>("/dev1/demods/0/sample"));
  dispatcher(std::make_unique<DataOf>("/dev1/demods/1/sample"));
  EXPECT_EQ(*seen, std::vector<std::string>{"/dev1/demods/0/sample"});
  EXPECT_EQ(testing::thrownMessage([&] { dispatcher(std::make_unique<DataOf>("/dev1/demods/2/sample")); }),
            "Data received for unregistered subscription: /dev1/demods/2/sample");
}

}  // namespace
}  // namespace vantrel::detail
