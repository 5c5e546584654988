// Polling through the real library against an in-process simulated data
// server on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/labview/LvLibrary.hpp"
#include "sim/SimServer.hpp"
#include "vqLabVIEW.h"

namespace vantrel {
namespace {

class LvPollSim : public ::testing::Test {
 protected:
  // The server starts first because its port is known only then. The session comes from vqLvInit,
  // which makes the connection and the event record together.
  void SetUp() override {
    server_ = std::make_unique<sim::SimServer>(sim::SimConfig{});
    server_->start();
    ASSERT_EQ(VQ_LV_EXPORT(vqLvInit)(&conn_, &event_), 0u);
    ASSERT_EQ(VQ_LV_EXPORT(vqAPIConnect)(conn_, "127.0.0.1", server_->port()), 0u);
  }
  void TearDown() override {
    // The record and the connection are released by separate calls, and the server stops last,
    // after its client is gone.
    VQ_LV_EXPORT(vqLvDestroy)(&event_);
    if (conn_ != nullptr) VQ_LV_EXPORT(vqAPIDestroy)(conn_);
    server_->stop();
  }
  VQResult_enum poll(std::uint32_t timeoutMs) {
    // The filler makes bytes the library left untouched visible to the zero-fill check.
    std::memset(path_, 'x', sizeof path_);
    return VQ_LV_EXPORT(vqAPILVPollData)(conn_, event_, timeoutMs, path_, &valueType_, &count_, &offset_, &intValue_,
                                         &doubleValue_, &timestamp_);
  }

  std::unique_ptr<sim::SimServer> server_;
  VQConnectionProxy* conn_ = nullptr;
  VQEvent* event_ = nullptr;
  char path_[256];
  // The starting values differ from those an empty event delivers, so a field that was not written
  // shows up.
  uint32_t valueType_ = 99;
  int32_t count_ = -1, offset_ = 0, intValue_ = 0;
  double doubleValue_ = 0;
  uint64_t timestamp_ = 7;
};

TEST_F(LvPollSim, FirstValueAndPathOfAPolledEvent) {
  ASSERT_EQ(VQ_LV_EXPORT(vqAPISetValueD)(conn_, "/dev1234/oscs/0/freq", 4321.75), 0u);
  ASSERT_EQ(VQ_LV_EXPORT(vqAPIGetValueAsPollData)(conn_, "/dev1234/oscs/0/freq"), 0u);
  bool found = false;
  // Up to 50 polls of 100 ms give the value about five seconds to arrive. Empty events and events
  // of other nodes are passed over, and the path comes back in upper case.
  for (int i = 0; i < 50 && !found; ++i) {
    ASSERT_EQ(poll(100), 0u);
    found = count_ != 0 && std::string(path_) == "/DEV1234/OSCS/0/FREQ";
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(offset_, 272);
  EXPECT_EQ(doubleValue_, 4321.75);
  EXPECT_EQ(intValue_, 4321);
  EXPECT_TRUE(valueType_ == 1 || valueType_ == 32) << valueType_;
  // The path buffer is zero-filled behind the path.
  for (std::size_t i = std::strlen(path_); i < sizeof path_; ++i) ASSERT_EQ(path_[i], 0) << i;
}

// No value is requested here, so the 20 ms run out. That still counts as success, and the outputs
// are overwritten: the type goes from 99 to 0 and the timestamp from 7 to 0.
TEST_F(LvPollSim, ATimeOutDeliversAnEmptyEvent) {
  ASSERT_EQ(VQ_LV_EXPORT(vqAPISync)(conn_), 0u);
  ASSERT_EQ(poll(20), 0u);
  EXPECT_EQ(valueType_, 0u);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(offset_, 272);
  EXPECT_EQ(timestamp_, 0u);
}

}  // namespace
}  // namespace vantrel
