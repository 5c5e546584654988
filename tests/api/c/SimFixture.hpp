// A handle connected (or about to be) to an in-process simulated data server
// on an ephemeral loopback port, used through the exported C calls only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "sim/SimServer.hpp"
#include "vqAPI.h"

namespace vantrel::testing {

class SimHandle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vqAPIInit(&handle_), 0u); }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(vqAPIDestroy(handle_), 0u);
    }
    if (server_) server_->stop();
  }

  sim::SimServer& startServer(sim::SimConfig config = {}) {
    server_ = std::make_unique<sim::SimServer>(std::move(config));
    server_->start();
    return *server_;
  }

  // Starts a server with the configuration and connects to it.
  void connectToNewServer(sim::SimConfig config = {}) {
    startServer(std::move(config));
    ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
  }

  // Starts a server with its device model and connects to it.
  void connectToNewModelServer() {
    sim::SimConfig config;
    config.deviceModel.enabled = true;
    connectToNewServer(std::move(config));
  }

  std::string lastError() {
    char buffer[1024];
    EXPECT_EQ(vqAPIGetLastError(handle_, buffer, sizeof buffer), 0u);
    return buffer;
  }

  VQConnectionProxy* handle_ = nullptr;
  std::unique_ptr<sim::SimServer> server_;
};

}  // namespace vantrel::testing
