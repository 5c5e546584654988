// A handle whose discovery scans reach the simulated discovery responder on
// loopback, with the scans' waits in virtual time; the base of the tests of
// the discovery exports.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/c/ConnectionProxy.hpp"
#include "vqAPI.h"
#include "vqInterface/vqCore/discovery/DiscoveryTestSupport.hpp"

namespace vantrel::test {

class DiscoveryCallsFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(vqAPIDestroy(handle_), 0u);
    }
  }
  // Before each scan: the responder receives one request per port.
  void expectScan() {
    clock_.clearExpectations();
    clock_.expect(responder_, responder_.ports().size());
  }
  std::string lastError() {
    char buffer[1024];
    EXPECT_EQ(vqAPIGetLastError(handle_, buffer, sizeof buffer), 0u);
    return buffer;
  }

  vqsim::DiscoveryResponder responder_;
  LoopbackOnlySource source_;
  ResponderClock clock_;
  VQConnectionProxy* handle_ = nullptr;  // made by the test's SetUp, destroyed here
};

}  // namespace vantrel::test
