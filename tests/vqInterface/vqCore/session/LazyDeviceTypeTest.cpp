#include <gtest/gtest.h>

#include "sim/SimServer.hpp"
#include "vqInterface/vqCore/session/LazyDeviceType.hpp"
#include "vqInterface/vqCore/session/SimSession.hpp"

namespace vantrel {
namespace {

// Counts the string reads recorded by the session.
class CountingSink final : public ApiCommandInfoSink {
 public:
  void write(const ApiCommandInfo& info) override {
    if (auto* basic = dynamic_cast<const BasicApiCommandInfo*>(&info);
        basic && basic->commandId == command_id::kGetString)
      ++stringReads;
  }
  int stringReads = 0;
};

TEST(LazyDeviceType, QueriesOnceAndRetriesAfterAFailure) {
  sim::SimConfig config;
  config.devices = {sim::DeviceSetup::parse("dev1234:XLSDT")};
  sim::SimServer server(config);
  server.start();
  auto session = testing::makeSimSession(server.port());
  CountingSink sink;
  session->setCommandLog(&sink);

  LazyDeviceType lazy(*session, "dev1234");
  EXPECT_FALSE(lazy.queried());
  EXPECT_ANY_THROW(lazy.get());  // not connected yet: the query fails
  EXPECT_FALSE(lazy.queried());
  session->connect();
  EXPECT_TRUE(lazy.isXlsdt());
  EXPECT_TRUE(lazy.get().isXlsdt());
  EXPECT_TRUE(lazy.queried());
  EXPECT_EQ(sink.stringReads, 3);  // the failed first read, then the two reads of the successful query

  SessionXlsQueries queries(*session);
  EXPECT_DOUBLE_EQ(queries.getTimeBase("/dev1234/demods/0/sample"), 1.0 / 60e6);
  EXPECT_DOUBLE_EQ(queries.getMaxDemodRate("/dev1234/demods/0/sample"), 14.0625e6);
  server.stop();
}

}  // namespace
}  // namespace vantrel
