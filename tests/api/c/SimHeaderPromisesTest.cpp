// What vqAPI.h promises a program about each failure, checked through the
// exports against the simulated data server: the result code, whether the
// handle's last-error text is kept, emptied or set, and which outputs are
// written. One row per promise; a change of the library or of the header
// that parts them fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "sim/SimServer.hpp"
#include "vqAPI.h"

namespace vantrel::header_promises {
namespace {

constexpr const char* kMissing = "/dev1234/no/such/node";
constexpr const char* kFreq = "/dev1234/oscs/0/freq";
constexpr const char* kLabel = "/dev1234/system/label";
constexpr const char* kBlob = "/dev1234/system/blob";
// A streamed node: the server refuses writes to it (read-only).
constexpr const char* kStream = "/dev1234/demods/0/sample";
// A vector parameter of a module that needs no device.
constexpr const char* kAdvisor = "precompensationAdvisor";
constexpr const char* kFir = "/fir/coefficients";

// What a failed call leaves as the handle's last-error text.
enum class Text {
  kept,   // the text of the call before, unchanged
  empty,  // an empty text, also over an earlier failure's
  set,    // the call's own failure (it contains the row's expected part)
};

// Caller memory that a call may write, filled with marks before each row.
struct Outputs {
  static constexpr double kMark = -12.5;
  static constexpr std::uint32_t kLengthMark = 0xA5A5A5A5u;
  static constexpr char kByteMark = '#';

  double value = kMark;
  std::uint32_t length = kLengthMark;
  std::int32_t moduleLength = -7;
  std::uint32_t bufferSize = 0;
  std::int32_t elementType = -7;
  std::uint32_t count = kLengthMark;
  std::vector<char> buffer = std::vector<char>(4096, kByteMark);

  bool bufferUntouched() const {
    for (char c : buffer) {
      if (c != kByteMark) return false;
    }
    return true;
  }
};

class HeaderPromises : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
    sim::SimConfig old;
    old.revision = 26999;  // below the oldest data server the library accepts
    oldServer_ = std::make_unique<sim::SimServer>(std::move(old));
    oldServer_->start();
    ASSERT_EQ(vqAPIModCreate(handle_, &module_, kAdvisor), 0u) << lastError();
  }
  void TearDown() override {
    dropSpare();
    oldServer_->stop();
    SimHandle::TearDown();
  }

  void dropSpare() {
    if (spare_ != nullptr) {
      EXPECT_EQ(vqAPIDestroy(spare_), 0u);
    }
    spare_ = nullptr;
  }

  static std::string lastErrorOf(VQConnectionProxy* conn) {
    char buffer[1024];
    EXPECT_EQ(vqAPIGetLastError(conn, buffer, sizeof buffer), 0u);
    return buffer;
  }

  // Leaves a failure's text as the last error of conn and returns it.
  static std::string leaveFailureText(VQConnectionProxy* conn) {
    double ignored = 0.0;
    EXPECT_NE(vqAPIGetValueD(conn, kMissing, &ignored), 0u);
    const std::string text = lastErrorOf(conn);
    EXPECT_FALSE(text.empty());
    return text;
  }

  std::unique_ptr<sim::SimServer> oldServer_;
  VQConnectionProxy* spare_ = nullptr;  // a handle of its own for the rows that break theirs
  std::uint64_t module_ = 0;
};

struct Row {
  const char* name;
  bool spare;  // on a fresh handle of its own instead of the connected one
  // Runs before the earlier failure's text is left (may make a module, connect, ...).
  std::function<void(HeaderPromises&, VQConnectionProxy*)> prepare;
  std::function<VQResult_enum(VQConnectionProxy*, Outputs&)> call;
  VQResult_enum code;
  Text text;
  const char* textPart;  // for Text::set: part of the expected text
  std::function<void(const Outputs&)> outputs;
};

// What a row's prepare made for its call.
struct Prepared {
  std::uint64_t module = 0;
};

TEST_F(HeaderPromises, EachFailureKindLeavesCodeTextAndOutputsAsTheHeaderSays) {
  auto prepared = std::make_shared<Prepared>();
  const std::uint64_t module = module_;
  const std::uint16_t port = server_->port();
  const std::uint16_t oldPort = oldServer_->port();
  sim::SimServer& server = *server_;
  const auto untouched = [](const Outputs& o) {
    EXPECT_EQ(o.value, Outputs::kMark);
    EXPECT_EQ(o.length, Outputs::kLengthMark);
    EXPECT_TRUE(o.bufferUntouched());
  };
  const auto nothing = [](HeaderPromises&, VQConnectionProxy*) {};
  const std::string tooLong(65537, 'x');
  const std::string longest(65536, 'y');

  const std::vector<Row> rows = {
      // Pointer arguments are tested before anything else.
      {"null argument", false, nothing,
       [](VQConnectionProxy* c, Outputs&) { return vqAPIGetValueD(c, nullptr, nullptr); }, 0x801Fu, Text::kept, nullptr,
       untouched},
      {"null file name of a module save", false, nothing,
       [module](VQConnectionProxy* c, Outputs&) { return vqAPIModSave(c, module, nullptr); }, 0x801Fu, Text::kept,
       nullptr, untouched},
      {"connect with an unknown implementation", false, nothing,
       [port](VQConnectionProxy* c, Outputs&) {
         return vqAPIConnectEx(c, "127.0.0.1", port, VQ_API_LEVEL_6, "someOtherCore");
       },
       0x800Cu, Text::kept, nullptr, [](const Outputs&) {}},
      {"last error into a buffer too small", false, nothing,
       [](VQConnectionProxy* c, Outputs& o) { return vqAPIGetLastError(c, o.buffer.data(), 1); }, 0x8010u, Text::kept,
       nullptr, untouched},
      // The value was read; only the copy into the caller's buffer failed.
      {"text into a buffer too small", false,
       [](HeaderPromises&, VQConnectionProxy* c) { ASSERT_EQ(vqAPISetValueString(c, kLabel, "abcdef"), 0u); },
       [](VQConnectionProxy* c, Outputs& o) { return vqAPIGetValueString(c, kLabel, o.buffer.data(), &o.length, 6); },
       0x8010u, Text::empty, nullptr,
       [](const Outputs& o) {
         EXPECT_EQ(o.length, 7u);
         EXPECT_TRUE(o.bufferUntouched());
       }},
      {"bytes into a buffer too small", false,
       [](HeaderPromises&, VQConnectionProxy* c) {
         const std::uint8_t bytes[] = {1, 2, 3, 4};
         ASSERT_EQ(vqAPISetValueB(c, kBlob, bytes, sizeof bytes), 0u);
       },
       [](VQConnectionProxy* c, Outputs& o) {
         return vqAPIGetValueB(c, kBlob, reinterpret_cast<std::uint8_t*>(o.buffer.data()), &o.length, 3);
       },
       0x8010u, Text::empty, nullptr,
       [](const Outputs& o) {
         EXPECT_EQ(o.length, 4u);
         EXPECT_TRUE(o.bufferUntouched());
       }},
      {"listing into a buffer too small", false, nothing,
       [](VQConnectionProxy* c, Outputs& o) { return vqAPIListNodes(c, "/dev1234/oscs", o.buffer.data(), 2, 0); },
       0x8010u, Text::empty, nullptr, untouched},
      {"JSON listing into a buffer too small", false, nothing,
       [](VQConnectionProxy* c, Outputs& o) { return vqAPIListNodesJSON(c, "/dev1234/oscs", o.buffer.data(), 2, 0); },
       0x8010u, Text::empty, nullptr, untouched},
      {"module text into a buffer too small", false, nothing,
       [module](VQConnectionProxy* c, Outputs& o) {
         return vqAPIModGetString(c, module, "/device", o.buffer.data(), &o.moduleLength, 0);
       },
       0x8010u, Text::empty, nullptr,
       [](const Outputs& o) {
         EXPECT_GE(o.moduleLength, 1);
         EXPECT_TRUE(o.bufferUntouched());
       }},
      {"module listing into a buffer too small", false, nothing,
       [module](VQConnectionProxy* c, Outputs& o) { return vqAPIModListNodes(c, module, "*", o.buffer.data(), 2, 0); },
       0x8010u, Text::empty, nullptr, untouched},
      // Failures inside the call set their own text.
      {"node that does not exist", false, nothing,
       [](VQConnectionProxy* c, Outputs& o) {
         return vqAPIGetValueString(c, "/dev1234/no/such/text", o.buffer.data(), &o.length, 64);
       },
       0x4003u, Text::set, "/dev1234/no/such/text", untouched},
      {"path that is no node path", false, nothing,
       [](VQConnectionProxy* c, Outputs& o) {
         return vqAPIGetValueString(c, "/dev1234/bad path!", o.buffer.data(), &o.length, 64);
       },
       0x8000u, Text::set, "is an illegal node path", untouched},
      {"text written longer than 65536 bytes", false, nothing,
       [tooLong](VQConnectionProxy* c, Outputs&) { return vqAPISetValueString(c, kLabel, tooLong.c_str()); }, 0x8010u,
       Text::set, "65536", [&server](const Outputs&) { EXPECT_NE(server.bytesValue(kLabel)->size(), 65537u); }},
      {"text written of exactly 65536 bytes", false, nothing,
       [longest](VQConnectionProxy* c, Outputs&) { return vqAPISetValueString(c, kLabel, longest.c_str()); }, 0u,
       Text::empty, nullptr, [&server, longest](const Outputs&) { EXPECT_EQ(*server.bytesValue(kLabel), longest); }},
      {"vector write to a wildcard path", false, nothing,
       [](VQConnectionProxy* c, Outputs&) {
         const double values[2] = {1.0, 2.0};
         return vqAPISetVector(c, "/dev1234/*/vector", values, VQ_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
       },
       0x800Fu, Text::set, "Setting vector to wildcard paths is not supported.", [](const Outputs&) {}},
      {"node call on a handle that never connected", true, nothing,
       [](VQConnectionProxy* c, Outputs& o) { return vqAPIGetValueD(c, kFreq, &o.value); }, 0x800Cu, Text::set,
       "Connection invalid", untouched},
      {"connect to a data server that is too old", true, nothing,
       [oldPort](VQConnectionProxy* c, Outputs&) { return vqAPIConnect(c, "127.0.0.1", oldPort); }, 0x8000u, Text::set,
       "Could not connect", [](const Outputs&) {}},
      {"connect that fails on a connected handle", true,
       [port](HeaderPromises&, VQConnectionProxy* c) { ASSERT_EQ(vqAPIConnect(c, "127.0.0.1", port), 0u); },
       [oldPort](VQConnectionProxy* c, Outputs&) { return vqAPIConnect(c, "127.0.0.1", oldPort); }, 0x8000u, Text::set,
       "the handle is now disconnected", [](const Outputs&) {}},
      {"disconnect after a failed connect", true,
       [oldPort](HeaderPromises&, VQConnectionProxy* c) { ASSERT_EQ(vqAPIConnect(c, "127.0.0.1", oldPort), 0x8000u); },
       [](VQConnectionProxy* c, Outputs&) { return vqAPIDisconnect(c); }, 0x800Cu, Text::set, "Connection invalid",
       [](const Outputs&) {}},
      {"second disconnect", true,
       [port](HeaderPromises&, VQConnectionProxy* c) {
         ASSERT_EQ(vqAPIConnect(c, "127.0.0.1", port), 0u);
         ASSERT_EQ(vqAPIDisconnect(c), 0u);
       },
       [](VQConnectionProxy* c, Outputs&) { return vqAPIDisconnect(c); }, 0u, Text::empty, nullptr,
       [](const Outputs&) {}},
      // Module handles.
      {"module of an unknown name", false, nothing,
       [prepared](VQConnectionProxy* c, Outputs&) {
         prepared->module = 77;
         return vqAPIModCreate(c, &prepared->module, "noSuchModule");
       },
       0x4003u, Text::set, "Path 'noSuchModule'.", [prepared](const Outputs&) { EXPECT_EQ(prepared->module, 77u); }},
      {"parameter write with a cleared module handle", false,
       [prepared](HeaderPromises&, VQConnectionProxy* c) {
         ASSERT_EQ(vqAPIModCreate(c, &prepared->module, kAdvisor), 0u);
         ASSERT_EQ(vqAPIModClear(c, prepared->module), 0u);
       },
       [prepared](VQConnectionProxy* c, Outputs&) {
         return vqAPIModSetDoubleData(c, prepared->module, "/fir/enable", 1.0);
       },
       0x8000u, Text::set, "Illegal module handle encountered in attempt to set parameter '/fir/enable'.",
       [](const Outputs&) {}},
      {"module read with a cleared module handle", false,
       [prepared](HeaderPromises&, VQConnectionProxy* c) {
         ASSERT_EQ(vqAPIModCreate(c, &prepared->module, kAdvisor), 0u);
         ASSERT_EQ(vqAPIModClear(c, prepared->module), 0u);
       },
       [prepared](VQConnectionProxy* c, Outputs& o) {
         return vqAPIModGetDouble(c, prepared->module, "/fir/enable", &o.value);
       },
       0x8000u, Text::set, "No module found for the handle specified.", untouched},
      {"module handle from before a failed connect", true,
       [prepared, port, oldPort](HeaderPromises&, VQConnectionProxy* c) {
         ASSERT_EQ(vqAPIConnect(c, "127.0.0.1", port), 0u);
         ASSERT_EQ(vqAPIModCreate(c, &prepared->module, kAdvisor), 0u);
         ASSERT_EQ(vqAPIConnect(c, "127.0.0.1", oldPort), 0x8000u);
       },
       [prepared](VQConnectionProxy* c, Outputs& o) {
         return vqAPIModGetDouble(c, prepared->module, "/fir/enable", &o.value);
       },
       0x800Cu, Text::set, "Connection invalid", untouched},
      // Vector reads of a module: the buffer size stays the caller's on
      // success; too small, it tells the bytes needed.
      {"module vector read", false, nothing,
       [module](VQConnectionProxy* c, Outputs& o) {
         o.bufferSize = static_cast<std::uint32_t>(o.buffer.size());
         return vqAPIModGetVector(c, module, kFir, o.buffer.data(), &o.bufferSize, &o.elementType, &o.count);
       },
       0u, Text::empty, nullptr,
       [](const Outputs& o) {
         EXPECT_EQ(o.bufferSize, o.buffer.size());
         EXPECT_EQ(o.elementType, VQ_VECTOR_ELEMENT_TYPE_DOUBLE);
         ASSERT_GT(o.count, 0u);
         ASSERT_LE(o.count * sizeof(double), o.buffer.size());
         double first = 0.0;
         std::memcpy(&first, o.buffer.data(), sizeof first);
         EXPECT_EQ(first, 1.0);
         EXPECT_EQ(o.buffer[o.count * sizeof(double)], Outputs::kByteMark);
       }},
      {"module vector read into a buffer too small", false, nothing,
       [module](VQConnectionProxy* c, Outputs& o) {
         o.bufferSize = 8;
         return vqAPIModGetVector(c, module, kFir, o.buffer.data(), &o.bufferSize, &o.elementType, &o.count);
       },
       0x8010u, Text::set, "Provided buffer is too small",
       [](const Outputs& o) {
         EXPECT_GT(o.bufferSize, 8u);
         EXPECT_EQ(o.bufferSize % sizeof(double), 0u);
         EXPECT_EQ(o.count, 0u);
         EXPECT_EQ(o.elementType, VQ_VECTOR_ELEMENT_TYPE_DOUBLE);
         EXPECT_TRUE(o.bufferUntouched());
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dropSpare();
    VQConnectionProxy* conn = handle_;
    if (row.spare) {
      ASSERT_EQ(vqAPIInit(&spare_), 0u);
      conn = spare_;
    }
    row.prepare(*this, conn);
    const std::string before = leaveFailureText(conn);
    Outputs outputs;
    EXPECT_EQ(row.call(conn, outputs), row.code) << lastErrorOf(conn);
    const std::string after = lastErrorOf(conn);
    switch (row.text) {
      case Text::kept: EXPECT_EQ(after, before); break;
      case Text::empty: EXPECT_EQ(after, ""); break;
      case Text::set:
        EXPECT_FALSE(after.empty());
        // A handle that never connected fails every call with the same text.
        if (!row.spare) {
          EXPECT_NE(after, before);
        }
        EXPECT_NE(after.find(row.textPart), std::string::npos) << after;
        break;
    }
    row.outputs(outputs);
  }
}

// An asynchronous set waits for no answer; the data server's refusal of it
// is reported by the next call on the handle that waits for an answer of
// that server, whatever its kind, and only by that one. The reporting call's
// outputs are not written.
TEST_F(HeaderPromises, AnAsynchronousSetsFailureIsReportedByTheNextCallThatWaits) {
  struct Next {
    const char* name;
    std::function<VQResult_enum(VQConnectionProxy*, Outputs&)> call;
  };
  const std::vector<Next> nexts = {
      {"get", [](VQConnectionProxy* c, Outputs& o) { return vqAPIGetValueD(c, kFreq, &o.value); }},
      {"text get",
       [](VQConnectionProxy* c, Outputs& o) { return vqAPIGetValueString(c, kLabel, o.buffer.data(), &o.length, 64); }},
      {"set", [](VQConnectionProxy* c, Outputs&) { return vqAPISetValueD(c, kFreq, 1234.0); }},
      {"synchronous set",
       [](VQConnectionProxy* c, Outputs& o) {
         o.value = 1500.0;
         return vqAPISyncSetValueD(c, kFreq, &o.value);
       }},
      {"sync", [](VQConnectionProxy* c, Outputs&) { return vqAPISync(c); }},
      {"listing",
       [](VQConnectionProxy* c, Outputs& o) {
         return vqAPIListNodes(c, "/dev1234/oscs", o.buffer.data(), static_cast<std::uint32_t>(o.buffer.size()), 0);
       }},
      {"subscribe", [](VQConnectionProxy* c, Outputs&) { return vqAPISubscribe(c, "/dev1234/demods/1/sample"); }},
      {"unsubscribe", [](VQConnectionProxy* c, Outputs&) { return vqAPIUnSubscribe(c, "/dev1234/demods/1/sample"); }},
      {"echo", [](VQConnectionProxy* c, Outputs&) { return vqAPIEchoDevice(c, "dev1234"); }},
  };
  for (const Next& next : nexts) {
    SCOPED_TRACE(next.name);
    ASSERT_EQ(vqAPIAsyncSetDoubleData(handle_, kStream, 1.0), 0u) << lastError();
    EXPECT_EQ(lastError(), "");
    // Another asynchronous set waits for no answer and reports nothing.
    ASSERT_EQ(vqAPIAsyncSetIntegerData(handle_, "/dev1234/demods/2/order", 3), 0u) << lastError();
    Outputs outputs;
    const double sentValue = outputs.value = 1500.0;
    EXPECT_EQ(next.call(handle_, outputs), VQ_RESULT_READ_ONLY);
    EXPECT_NE(lastError().find("read-only"), std::string::npos) << lastError();
    EXPECT_EQ(outputs.value, sentValue);
    EXPECT_EQ(outputs.length, Outputs::kLengthMark);
    EXPECT_TRUE(outputs.bufferUntouched());
    // Reported once: the same call again does its own work.
    Outputs again;
    EXPECT_EQ(next.call(handle_, again), 0u) << lastError();
    EXPECT_EQ(lastError(), "");
  }
}

}  // namespace
}  // namespace vantrel::header_promises
