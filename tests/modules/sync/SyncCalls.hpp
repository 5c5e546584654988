// The multi-device sync module as a caller drives it: through the exported
// C calls, against a simulated data server whose VRX devices carry their
// synchronisation nodes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "support/Eventually.hpp"
#include "vqAPI.h"

namespace vantrel::testing {

// "Synchronization done. Monitoring...": the VRX procedure's last report.
inline constexpr char kVrxDone[] = "Synchronization done. Monitoring...";
inline constexpr char kHeldByOther[] = "Devices are synchronized by another session.";

class SyncCalls : public SimHandle {
 protected:
  // A fresh server with devices given as "SERIAL:TYPE" and the handle
  // connected to it; a manual clock unless realClock.
  void connectTo(const std::vector<std::string>& devices, bool realClock = false,
                 const std::function<void(sim::SimConfig&)>& adjust = {}) {
    sim::SimConfig config;
    config.manualClock = !realClock;
    for (const std::string& device : devices) config.devices.push_back(sim::DeviceSetup::parse(device));
    if (adjust) adjust(config);
    connectToNewServer(std::move(config));
  }

  // Destroys the handle and stops the server, for a fresh connectTo.
  void startAfresh() {
    ASSERT_EQ(vqAPIDestroy(handle_), 0u);
    handle_ = nullptr;
    server_->stop();
    ASSERT_EQ(vqAPIInit(&handle_), 0u);
  }

  // Another handle connected to the server; the caller destroys it.
  VQConnectionProxy* connectAnother() {
    VQConnectionProxy* other = nullptr;
    EXPECT_EQ(vqAPIInit(&other), 0u);
    EXPECT_EQ(vqAPIConnect(other, "127.0.0.1", server_->port()), 0u);
    return other;
  }

  // A new module on the group with the devices (nothing executed yet).
  std::uint64_t makeModule(std::int64_t group, const std::string& devices, VQConnectionProxy* on = nullptr) {
    VQConnectionProxy* handle = on != nullptr ? on : handle_;
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle, &module, "multiDeviceSyncModule"), 0u) << lastError();
    EXPECT_EQ(vqAPIModSetIntegerData(handle, module, "/group", group), 0u) << lastError();
    if (!devices.empty()) {
      EXPECT_EQ(vqAPIModSetString(handle, module, "/devices", devices.c_str()), 0u) << lastError();
    }
    return module;
  }
  // makeModule, executed and started.
  std::uint64_t startModule(std::int64_t group, const std::string& devices, VQConnectionProxy* on = nullptr) {
    VQConnectionProxy* handle = on != nullptr ? on : handle_;
    const std::uint64_t module = makeModule(group, devices, handle);
    EXPECT_EQ(vqAPIModExecute(handle, module), 0u) << lastError();
    EXPECT_EQ(vqAPIModSetIntegerData(handle, module, "/start", 1), 0u) << lastError();
    return module;
  }

  std::int64_t modInt(std::uint64_t module, const char* path, VQConnectionProxy* on = nullptr) {
    std::int64_t value = -99;
    EXPECT_EQ(vqAPIModGetInteger(on != nullptr ? on : handle_, module, path, &value), 0u) << lastError();
    return value;
  }
  std::string modString(std::uint64_t module, const char* path, VQConnectionProxy* on = nullptr) {
    std::vector<char> buffer(4096);
    std::int32_t length = 0;
    EXPECT_EQ(vqAPIModGetString(on != nullptr ? on : handle_, module, path, buffer.data(), &length,
                                static_cast<std::uint32_t>(buffer.size())),
              0u)
        << lastError();
    return buffer.data();
  }
  void setModInt(std::uint64_t module, const char* path, std::int64_t value) {
    EXPECT_EQ(vqAPIModSetIntegerData(handle_, module, path, value), 0u) << lastError();
  }

  // A node of the server, read through the handle's own session.
  std::int64_t nodeInt(const std::string& path) {
    std::int64_t value = -99;
    EXPECT_EQ(vqAPIGetValueI(handle_, path.c_str(), &value), 0u) << lastError();
    return value;
  }
  std::string nodeString(const std::string& path) {
    std::vector<char> buffer(4096);
    std::uint32_t length = 0;
    EXPECT_EQ(
        vqAPIGetValueString(handle_, path.c_str(), buffer.data(), &length, static_cast<std::uint32_t>(buffer.size())),
        0u)
        << lastError();
    return buffer.data();
  }
  // The group's LOCKED as a client that connects now sees it.
  std::int64_t lockedSeenByANewClient(std::int64_t group = 0) {
    VQConnectionProxy* other = connectAnother();
    std::int64_t value = -99;
    const std::string path = "/vq/mds/groups/" + std::to_string(group) + "/locked";
    EXPECT_EQ(vqAPIGetValueI(other, path.c_str(), &value), 0u);
    EXPECT_EQ(vqAPIDestroy(other), 0u);
    return value;
  }

  bool waitFor(const std::function<bool()>& condition) { return eventually(condition); }
  bool waitForStatus(std::uint64_t module, std::int64_t status, VQConnectionProxy* on = nullptr) {
    return waitFor([&] { return modInt(module, "/status", on) == status; });
  }
  // The module and the group's STATUS node both read 2 (synchronised).
  bool waitForSynchronised(std::uint64_t module, std::int64_t group = 0, VQConnectionProxy* on = nullptr) {
    const std::string status = "/vq/mds/groups/" + std::to_string(group) + "/status";
    return waitForStatus(module, 2, on) && waitFor([&] { return nodeInt(status) == 2; });
  }
  // The failure path has run: status -1, "start" 0, the group free.
  bool waitForFailure(std::uint64_t module, std::int64_t group = 0) {
    const std::string locked = "/vq/mds/groups/" + std::to_string(group) + "/locked";
    return waitFor(
        [&] { return modInt(module, "/status") == -1 && modInt(module, "/start") == 0 && nodeInt(locked) == 0; });
  }
  // Waits for the status and tells whether the module ever reported the
  // group held by another client meanwhile.
  bool reachesStatusUnrefused(std::uint64_t module, std::int64_t status, bool& refused) {
    refused = false;
    return waitFor([&] {
      refused = refused || modString(module, "/message") == kHeldByOther;
      return modInt(module, "/status") == status;
    });
  }
};

}  // namespace vantrel::testing
