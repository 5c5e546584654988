#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/common/VQException.hpp"
#include "support/Eventually.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {

class Handle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vqAPIInit(&handle_), 0u); }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(vqAPIDestroy(handle_), 0u);
    }
  }

  std::string lastError() {
    char buffer[512];
    EXPECT_EQ(vqAPIGetLastError(handle_, buffer, sizeof buffer), 0u);
    return buffer;
  }

  // A call that needs a server connection, as every node call does.
  VQResult_enum nodeCall() {
    return apiExceptionBarrier<ApiSession>(
        handle_, [](ApiSession& session) { (void)session.connectionApiLevel(); }, true);
  }

  VQConnectionProxy* handle_ = nullptr;
};

TEST(HandleLifecycle, InitAndDestroyCheckTheirArguments) {
  EXPECT_EQ(vqAPIInit(nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIDestroy(nullptr), 0x801Fu);

  VQConnectionProxy notAlive;
  notAlive.tag = 0;
  EXPECT_EQ(vqAPIDestroy(&notAlive), 0x801Fu);
  char buffer[8];
  EXPECT_EQ(vqAPIGetLastError(&notAlive, buffer, sizeof buffer), 0x801Fu);
  EXPECT_EQ(vqAPIGetLastError(nullptr, buffer, sizeof buffer), 0x801Fu);

  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->tag, 0x6d41c7c3u);
  EXPECT_EQ(handle->session, nullptr);
  EXPECT_EQ(handle->discoveryFrontEnd, nullptr);
  EXPECT_EQ(vqAPIDestroy(handle), 0u);
}

TEST(HandleLifecycle, DestroyClearsTheTagAndEverythingTheHandleOwns) {
  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  handle->cacheSlot("owner") = "someone";
  handle->cachedJson() = "{}";
  handle->setLastError("old failure");
  handle->session = std::make_unique<ApiSession>(ApiServerLinkFactory());
  destroyConnectionProxy(handle);
  EXPECT_EQ(handle->tag, 0u);
  EXPECT_TRUE(handle->discoveryCache.empty());
  EXPECT_TRUE(handle->lastError.empty());
  EXPECT_EQ(handle->session, nullptr);
  EXPECT_EQ(checkConnectionProxy(handle), nullptr);
  delete handle;
}

// Handles live in a registry from vqAPIInit to vqAPIDestroy: a destroyed
// handle (destroyed twice, or used after its end) and a record that never
// came from vqAPIInit are refused without being read or freed.
TEST(HandleLifecycle, DestroyedOrForeignHandlesAreRefusedWithoutBeingRead) {
  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  ASSERT_EQ(vqAPIDestroy(handle), 0u);
  EXPECT_EQ(vqAPIDestroy(handle), 0x801Fu);
  char buffer[16];
  EXPECT_EQ(vqAPIGetLastError(handle, buffer, sizeof buffer), 0x801Fu);
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(
                handle, [](ApiSession&) {}, true),
            0x800Cu);
  EXPECT_EQ(checkConnectionProxy(handle), nullptr);

  VQConnectionProxy forged;  // carries the alive tag, but vqAPIInit never made it
  ASSERT_EQ(forged.tag, VQConnectionProxy::kAliveTag);
  bool ran = false;
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(
                &forged, [&](ApiSession&) { ran = true; }, true),
            0x800Cu);
  EXPECT_FALSE(ran);
  EXPECT_EQ(vqAPIDestroy(&forged), 0x801Fu);
  EXPECT_EQ(forged.tag, VQConnectionProxy::kAliveTag) << "a refused destroy touches nothing";
}

// A call waiting for the handle's lock while the handle is destroyed gets the
// invalid-handle code instead of a freed record.
TEST(HandleLifecycle, DestroyWaitsForTheRunningCallAndLaterCallsAreRefused) {
  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::thread caller([&] {
    EXPECT_EQ(apiExceptionBarrier<ApiSession>(
                  handle,
                  [&](ApiSession&) {
                    entered.set_value();
                    go.wait();
                  },
                  true),
              0u);
  });
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(vqAPIDestroy(handle), 0u);
    destroyed = true;
  });
  // The destroy takes the handle out of the registry at once, then waits for
  // the call (which still writes the handle's last error when its work
  // returns) before it frees anything.
  EXPECT_TRUE(testing::eventually([&] { return checkConnectionProxy(handle) == nullptr; }));
  EXPECT_FALSE(destroyed.load()) << "destroyed under a running call";
  release.set_value();
  caller.join();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(
                handle, [](ApiSession&) {}, true),
            0x800Cu);
}

TEST(ErrorTexts, GetErrorGivesTextAndClass) {
  struct Case {
    VQResult_enum code;
    const char* text;
    std::uint32_t base;
  };
  const Case cases[] = {
      {0x8020, "Attempt to get a write-only node", 0x8000},
      {0x4004, "Unknown error code", 0x4000},
      {0x0000, "Success (no error)", 0},
      {0x4005, "Keyword could not be resolved", 0x4000},
      {0x9101, "NACK without payload", 0x8000},
      {0x8021, "Unknown error code", 0x8000},
  };
  for (const Case& c : cases) {
    const char* text = nullptr;
    std::uint32_t base = 0xFFFF;
    ASSERT_EQ(vqAPIGetError(c.code, &text, &base), 0u) << c.code;
    EXPECT_STREQ(text, c.text) << c.code;
    EXPECT_EQ(base, c.base) << c.code;
  }
  const char* text = nullptr;
  EXPECT_EQ(vqAPIGetError(0x8013, &text, nullptr), 0u);
  EXPECT_STREQ(text, "Attempt to set a read-only node");
  EXPECT_EQ(vqAPIGetError(0x8013, nullptr, nullptr), 0x801Fu);
}

TEST_F(Handle, LastErrorIsEmptyOnAFreshHandleAndNeedsRoomForItsZero) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(vqAPIGetLastError(handle_, buffer, 1), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_EQ(vqAPIGetLastError(handle_, buffer, 0), 0x8010u);
  EXPECT_EQ(vqAPIGetLastError(handle_, nullptr, 4), 0x801Fu);
}

TEST_F(Handle, LastErrorCopyRules) {
  handle_->setLastError("0123456789");  // 10 characters
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(vqAPIGetLastError(handle_, buffer, 10), 0x8010u);
  EXPECT_EQ(buffer[0], 'x') << "a refused copy leaves the buffer as it was";
  ASSERT_EQ(vqAPIGetLastError(handle_, buffer, 11), 0u);
  EXPECT_STREQ(buffer, "0123456789");
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(vqAPIGetLastError(handle_, buffer, 16), 0u);
  EXPECT_STREQ(buffer, "0123456789");
  for (int i = 10; i < 16; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(handle_->lastError, "0123456789") << "reading the last error never changes it";
}

TEST_F(Handle, NodeCallOnAFreshHandleCreatesTheSessionAndGivesConnectionInvalid) {
  EXPECT_EQ(nodeCall(), 0x800Cu);
  EXPECT_NE(handle_->session, nullptr);
  const std::string text = lastError();
  EXPECT_NE(text.find("status code: 32780"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection invalid"), std::string::npos) << text;
}

TEST_F(Handle, SuccessfulCallClearsTheLastError) {
  ASSERT_EQ(nodeCall(), 0x800Cu);
  ASSERT_FALSE(lastError().empty());
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(
                handle_, [](ApiSession&) {}, true),
            0u);
  EXPECT_EQ(lastError(), "");
}

TEST_F(Handle, BarrierWithoutStoringLeavesTheLastError) {
  handle_->setLastError("earlier");
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(
                handle_, [](ApiSession&) { throw VQException("not stored"); }, false),
            0x8000u);
  EXPECT_EQ(lastError(), "earlier");
}

TEST(HandleBarrier, InvalidHandleGivesConnectionInvalidAndWritesNothing) {
  bool ran = false;
  const std::function<void(ApiSession&)> work = [&](ApiSession&) { ran = true; };
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(nullptr, work, true), 0x800Cu);

  VQConnectionProxy destroyed;
  destroyed.tag = 0;
  destroyed.lastError = "kept";
  EXPECT_EQ(apiExceptionBarrier<ApiSession>(&destroyed, work, true), 0x800Cu);
  EXPECT_EQ(apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
                &destroyed, [&](CoreDefaultDeviceConnectivity&) { ran = true; }, true),
            0x800Cu);
  EXPECT_FALSE(ran);
  EXPECT_EQ(destroyed.session, nullptr);
  EXPECT_EQ(destroyed.discoveryFrontEnd, nullptr);
  EXPECT_EQ(destroyed.lastError, "kept");
}

TEST_F(Handle, BarrierMapsEveryKindOfFailure) {
  struct Case {
    const char* name;
    std::function<void(ApiSession&)> work;
    VQResult_enum code;
    std::string message;
  };
  const Case cases[] = {
      {"client exception", [](ApiSession&) { VQ_THROW(ApiTimeoutException()); }, 0x800D, ""},
      {"internal", [](ApiSession&) { VQ_THROW(VQInternalException("inner trouble")); }, 0x800F, "inner trouble"},
      {"plain VQException", [](ApiSession&) { VQ_THROW(VQException("general trouble")); }, 0x8000, "general trouble"},
      {"allocation", [](ApiSession&) { throw std::bad_alloc(); }, 0x8002, std::bad_alloc().what()},
      {"standard", [](ApiSession&) { throw std::runtime_error("std trouble"); }, 0x8000, "std trouble"},
      {"unknown", [](ApiSession&) { throw 42; }, 0x8000, "Unknown error"},
      {"empty work", std::function<void(ApiSession&)>(), 0x8000, std::bad_function_call().what()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apiExceptionBarrier<ApiSession>(handle_, c.work, true), c.code) << c.name;
    const std::string text = lastError();
    if (c.message.empty()) {
      EXPECT_NE(text.find("Command timed out"), std::string::npos) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.message) << c.name;
    }
  }
}

TEST_F(Handle, ResetSessionLetsTheNextCallStartAFreshOne) {
  ASSERT_EQ(nodeCall(), 0x800Cu);
  ApiSession* first = handle_->session.get();
  ASSERT_NE(first, nullptr);
  handle_->resetSession();
  EXPECT_EQ(handle_->session, nullptr);
  EXPECT_EQ(nodeCall(), 0x800Cu);
  EXPECT_NE(handle_->session, nullptr);
}

// The cache slots are kept by name and go at a clear; the found id lives
// apart from them, so that a clear (each find-all makes one) leaves it.
TEST_F(Handle, DiscoveryCacheSlotsAreKeptByNameAndTheFoundIdApart) {
  handle_->cachedDeviceId() = "DEV1234";
  handle_->cachedJson() = "{\"a\":1}";
  handle_->cacheSlot("owner") = "lab";
  EXPECT_EQ(handle_->discoveryCache.at("reserved/json"), "{\"a\":1}");
  EXPECT_EQ(handle_->cacheSlot("owner"), "lab");
  EXPECT_EQ(handle_->cacheSlot("missing"), "");
  const char* id = handle_->cachedDeviceId().c_str();
  handle_->clearDiscoveryCache();
  EXPECT_TRUE(handle_->discoveryCache.empty());
  EXPECT_EQ(handle_->cachedDeviceId().c_str(), id);
  EXPECT_STREQ(id, "DEV1234");
}

}  // namespace
}  // namespace vantrel
