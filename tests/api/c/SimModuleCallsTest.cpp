// The module exports against the simulated data server, with the module type
// this build has (the streaming save module, "saveEngine").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ClientSessionLink.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/ModuleEvents.hpp"
#include "api/c/RegisteredTestModule.hpp"
#include "api/c/SimFixture.hpp"
#include "api/common/VQException.hpp"
#include "io/interface/ethernet/HandleTcpIp.hpp"
#include "io/interface/ethernet/TransferBuffers.hpp"
#include "modules/core/TestModule.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

constexpr const char* kSaveModule = "saveEngine";
constexpr const char* kNoModule = "No module found for the handle specified.";

class ModuleCalls : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
  }

  std::uint64_t create() {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, kSaveModule), 0u) << lastError();
    return module;
  }

  // What a module thread does when its step fails: the failure goes into the
  // connection's carrier.
  void failInModuleThread(const VQException& failure) {
    handle_->session->exceptionCarrier().handle(std::make_exception_ptr(failure));
  }
};

TEST_F(ModuleCalls, CreateRefusesNullArgumentsAndUnknownNames) {
  std::uint64_t module = 77;
  EXPECT_EQ(vqAPIModCreate(handle_, nullptr, kSaveModule), 0x801Fu);
  EXPECT_EQ(vqAPIModCreate(handle_, &module, nullptr), 0x801Fu);

  EXPECT_EQ(vqAPIModCreate(handle_, &module, "Sweep"), 0x4003u);
  EXPECT_NE(lastError().find("Path 'Sweep'."), std::string::npos) << lastError();
  EXPECT_EQ(module, 77u);
}

TEST_F(ModuleCalls, CreateNeedsAConnection) {
  VQConnectionProxy* fresh = nullptr;
  ASSERT_EQ(vqAPIInit(&fresh), 0u);
  std::uint64_t module = 0;
  EXPECT_EQ(vqAPIModCreate(fresh, &module, kSaveModule), 0x800Cu);
  EXPECT_EQ(vqAPIDestroy(fresh), 0u);
}

TEST_F(ModuleCalls, ModulesHaveSeparateSessionsAndHandlesThatAreNeverReused) {
  const std::uint64_t a = create();
  const std::uint64_t b = create();
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0u);
  // The handle's own session and one per module.
  EXPECT_EQ(server_->sessionCount(), 3u);

  ASSERT_EQ(vqAPIModClear(handle_, a), 0u) << lastError();
  const std::uint64_t c = create();
  EXPECT_NE(c, a);
  double progress = 0.0;
  // The cleared handle fails; it never reaches the module made after it.
  EXPECT_EQ(vqAPIModProgress(handle_, a, &progress), 0x8000u);
  EXPECT_EQ(lastError(), kNoModule);
  EXPECT_EQ(vqAPIModClear(handle_, a), 0x8000u);
  EXPECT_EQ(vqAPIModSetIntegerData(handle_, a, "/fileformat", 1), 0x8000u);
  EXPECT_EQ(lastError(), "Illegal module handle encountered in attempt to set parameter '/fileformat'.");
  EXPECT_EQ(vqAPIModProgress(handle_, c, &progress), 0u) << lastError();
}

TEST_F(ModuleCalls, DisconnectEndsEveryModuleButNotTheRegistry) {
  const std::uint64_t a = create();
  ASSERT_EQ(vqAPIDisconnect(handle_), 0u) << lastError();
  std::int64_t finished = 0;
  EXPECT_EQ(vqAPIModFinished(handle_, a, &finished), 0x8000u);
  EXPECT_EQ(lastError(), kNoModule);
  // The module session connects by itself while the connection object exists.
  const std::uint64_t b = create();
  EXPECT_NE(b, a);
  EXPECT_EQ(vqAPIModFinished(handle_, b, &finished), 0u) << lastError();
}

TEST_F(ModuleCalls, AModuleThreadFailureSurfacesOnceOnTheNextModuleCall) {
  const std::uint64_t module = create();
  failInModuleThread(VQException("sample step failed", 0x8007));
  // The call that reports it writes no output.
  double reported = -1.0;
  EXPECT_EQ(vqAPIModProgress(handle_, module, &reported), 0x8007u);
  EXPECT_EQ(lastError(), "sample step failed");
  EXPECT_EQ(reported, -1.0) << "the reporting call handed over a progress";
  double progress = -1.0;
  EXPECT_EQ(vqAPIModProgress(handle_, module, &progress), 0u) << lastError();
  EXPECT_EQ(lastError(), "");
  EXPECT_NE(progress, -1.0);

  // Creation does not look at queued failures; the next call on a module does.
  failInModuleThread(VQException("second failure", 0x8000));
  std::uint64_t other = 0;
  EXPECT_EQ(vqAPIModCreate(handle_, &other, kSaveModule), 0u) << lastError();
  std::int64_t finished = 5;
  EXPECT_EQ(vqAPIModFinished(handle_, other, &finished), 0x8000u);
  EXPECT_EQ(lastError(), "second failure");
  EXPECT_EQ(finished, 5) << "the reporting call handed over an answer";
}

// A clear reports a failure a module thread queued, once, as every module
// call does, before it does anything: the module stays with its thread and
// session, and the clear made again removes it.
TEST_F(ModuleCalls, AClearThatReportsAQueuedFailureRemovesNothing) {
  const std::uint64_t module = create();
  ASSERT_EQ(server_->sessionCount(), 2u);
  failInModuleThread(VQException("step failed before the clear", 0x8007));
  EXPECT_EQ(vqAPIModClear(handle_, module), 0x8007u);
  EXPECT_EQ(lastError(), "step failed before the clear");
  EXPECT_TRUE(handle_->session->modules().contains(module));
  EXPECT_EQ(server_->sessionCount(), 2u);
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  EXPECT_FALSE(handle_->session->modules().contains(module));
  EXPECT_TRUE(vantrel::testing::eventually([&] { return server_->sessionCount() == 1u; }));
  EXPECT_EQ(vqAPIModClear(handle_, module), 0x8000u);
  EXPECT_EQ(lastError(), kNoModule);
}

TEST_F(ModuleCalls, CommandsAndValueReads) {
  const std::uint64_t module = create();
  EXPECT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  EXPECT_EQ(vqAPIModTrigger(handle_, module), 0u) << lastError();
  EXPECT_EQ(vqAPIModFinish(handle_, module), 0u) << lastError();
  std::int64_t finished = -1;
  ASSERT_EQ(vqAPIModFinished(handle_, module, &finished), 0u) << lastError();
  EXPECT_TRUE(finished == 0 || finished == 1) << finished;
  // A finished module runs again on execute.
  EXPECT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();

  std::int64_t format = -1;
  ASSERT_EQ(vqAPIModGetInteger(handle_, module, "/fileformat", &format), 0u) << lastError();
  EXPECT_EQ(format, 0);
  double asDouble = -1.0;
  ASSERT_EQ(vqAPIModGetDouble(handle_, module, "/fileformat", &asDouble), 0u) << lastError();
  EXPECT_EQ(asDouble, 0.0);
  // Parameter errors pass through with their own text.
  EXPECT_EQ(vqAPIModSetIntegerData(handle_, module, "/fileformat", 1), 0x8000u);
  EXPECT_NE(lastError().find("read-only"), std::string::npos) << lastError();
}

TEST_F(ModuleCalls, TextReadsFollowTheirBufferRules) {
  const std::uint64_t module = create();
  std::vector<char> large(4096);
  std::int32_t length = 0;
  ASSERT_EQ(
      vqAPIModGetString(handle_, module, "/directory", large.data(), &length, static_cast<std::uint32_t>(large.size())),
      0u)
      << lastError();
  const std::string directory(large.data());
  ASSERT_EQ(length, static_cast<std::int32_t>(directory.size() + 1));

  // One byte too short: the length is still reported, nothing is copied.
  std::vector<char> small(directory.size(), 'x');
  length = 0;
  EXPECT_EQ(
      vqAPIModGetString(handle_, module, "/directory", small.data(), &length, static_cast<std::uint32_t>(small.size())),
      0x8010u);
  EXPECT_EQ(length, static_cast<std::int32_t>(directory.size() + 1));
  EXPECT_EQ(small.front(), 'x');

  std::vector<wchar_t> wide(4096);
  ASSERT_EQ(vqAPIModGetStringUnicode(handle_, module, "/directory", wide.data(), &length,
                                     static_cast<std::uint32_t>(wide.size())),
            0u);
  EXPECT_EQ(std::wcslen(wide.data()) + 1, static_cast<std::size_t>(length));
}

TEST_F(ModuleCalls, ListingsFitExactlyOrAreRefused) {
  const std::uint64_t module = create();
  const std::string expected = "/directory\n/fileformat\n/queuedchunks\n/savedbytes";
  std::vector<char> buffer(expected.size() + 1, 'x');
  ASSERT_EQ(vqAPIModListNodes(handle_, module, "*", buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0), 0u)
      << lastError();
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_EQ(vqAPIModListNodes(handle_, module, "*", buffer.data(), static_cast<std::uint32_t>(expected.size()), 0),
            0x8010u);

  std::vector<char> json(100000);
  ASSERT_EQ(vqAPIModListNodesJSON(handle_, module, "*", json.data(), static_cast<std::uint32_t>(json.size()), 0), 0u)
      << lastError();
  EXPECT_NE(std::string(json.data()).find("savedbytes"), std::string::npos);
}

TEST_F(ModuleCalls, VectorWritesRefuseUnknownElementTypes) {
  const std::uint64_t module = create();
  const double values[2] = {1.0, 2.0};
  EXPECT_EQ(vqAPIModSetVector(handle_, module, "/fileformat", values, 9, 2), 0x8000u);
  EXPECT_EQ(lastError(), "Unknown vector element type 9");
  EXPECT_EQ(vqAPIModSetVector(handle_, module, "/fileformat", nullptr, 5, 2), 0x801Fu);
}

TEST_F(ModuleCalls, ResultIterationAndChunkRecords) {
  const std::uint64_t a = create();
  const std::uint64_t b = create();
  char path[256];
  std::uint32_t valueType = 0;
  std::uint64_t chunks = 0;
  // Nothing read yet.
  EXPECT_EQ(vqAPIModNextNode(handle_, a, path, sizeof path, &valueType, &chunks), 0x4003u);

  ASSERT_EQ(vqAPIModRead(handle_, a, "/savedbytes"), 0u) << lastError();
  // A too small buffer still receives type, count and the truncated path.
  char tiny[5] = {'x', 'x', 'x', 'x', 'x'};
  ASSERT_EQ(vqAPIModNextNode(handle_, a, tiny, sizeof tiny, &valueType, &chunks), 0x8010u);
  EXPECT_STREQ(tiny, "/sav");
  EXPECT_EQ(valueType, 2u);
  EXPECT_EQ(chunks, 1u);

  VQModuleEvent* event = nullptr;
  ASSERT_EQ(vqAPIModGetChunk(handle_, a, 0, &event), 0u) << lastError();
  ASSERT_NE(event, nullptr);
  auto* base = reinterpret_cast<std::uint8_t*>(event);
  EXPECT_EQ(event->allocatedSize, 1024u);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(event->header), base + 288);
  EXPECT_EQ(static_cast<std::uint8_t*>(event->value), base + 472);
  EXPECT_EQ(event->valueType, 2u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_STREQ(event->path, "/savedbytes");
  std::int64_t saved = -1;
  std::memcpy(&saved, event->value, sizeof saved);
  EXPECT_EQ(saved, 0);

  // An index past the chunks is refused and the record kept.
  VQModuleEvent* kept = event;
  EXPECT_NE(vqAPIModGetChunk(handle_, a, 1, &event), 0u);
  EXPECT_EQ(event, kept);

  // A record of module a is no record of module b: the allocation code, a
  // text that says so, and the record left as it was.
  ASSERT_EQ(vqAPIModRead(handle_, b, "/fileformat"), 0u);
  ASSERT_EQ(vqAPIModNextNode(handle_, b, path, sizeof path, &valueType, &chunks), 0u);
  EXPECT_EQ(vqAPIModGetChunk(handle_, b, 0, &event), 0x8002u);
  EXPECT_EQ(lastError(), kForeignModuleEventText);
  EXPECT_EQ(event, kept);
  EXPECT_EQ(event->count, 1u);

  EXPECT_EQ(vqAPIModGetChunk(handle_, a, 0, nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIModEventDeallocate(handle_, a, event), 0u) << lastError();
  EXPECT_EQ(vqAPIModEventDeallocate(handle_, a, event), 0x8000u);
  EXPECT_EQ(lastError(), "Attempt to free untracked memory.");
  // A record already given back is refused the same way (and not touched).
  ASSERT_EQ(vqAPIModRead(handle_, a, "/savedbytes"), 0u);
  ASSERT_EQ(vqAPIModNextNode(handle_, a, path, sizeof path, &valueType, &chunks), 0u);
  EXPECT_EQ(vqAPIModGetChunk(handle_, a, 0, &event), 0x8002u);
  EXPECT_EQ(lastError(), kForeignModuleEventText);
  EXPECT_EQ(event, kept);

  // The walk ends with 0x4003.
  EXPECT_EQ(vqAPIModNextNode(handle_, a, path, sizeof path, &valueType, &chunks), 0x4003u);
  VQModuleEvent* none = nullptr;
  EXPECT_EQ(vqAPIModGetChunk(handle_, a, 0, &none), 0x4003u);
  EXPECT_EQ(none, nullptr);

  // Records a module still holds go with it.
  ASSERT_EQ(vqAPIModRead(handle_, b, ""), 0u);
  ASSERT_EQ(vqAPIModNextNode(handle_, b, path, sizeof path, &valueType, &chunks), 0u);
  EXPECT_STREQ(path, "/directory");
  EXPECT_EQ(valueType, 7u);
  ASSERT_EQ(vqAPIModGetChunk(handle_, b, 0, &none), 0u) << lastError();
  EXPECT_EQ(none->valueType, 7u);
  EXPECT_EQ(vqAPIModClear(handle_, b), 0u);
}

// A module with writable parameters of every kind, registered in the
// handle's registry as the factory would register it.
class WritableModuleCalls : public ModuleCalls {
 protected:
  static constexpr std::uint64_t kHandle = 0xFFFF000000000001ull;

  void SetUp() override {
    ModuleCalls::SetUp();
    registerHeldModule();
  }

  void registerHeldModule() {
    auto link = makeClientSessionLink(ApiLinkParameters{"127.0.0.1", server_->port(), 6});
    link->connect();
    auto module = vantrel::testing::TestModule::create(handle_->session->exceptionCarrier(), *link->clientSession());
    module->start();
    handle_->session->modules().registerModule(kHandle, module, std::move(link));
  }
};

// A step that fails on a request the transport refuses on a working
// connection: the next call reports the failure once, and the execute after
// it runs the module again.
TEST_F(ModuleCalls, AStepRefusedByTheTransportIsReportedOnceAndTheNextExecuteRunsTheModule) {
  constexpr std::uint64_t kHandle = 0xFFFF000000000002ull;
  auto link = makeClientSessionLink(ApiLinkParameters{"127.0.0.1", server_->port(), 6});
  link->connect();
  auto module = vantrel::testing::TestModule::create(handle_->session->exceptionCarrier(), *link->clientSession());
  module->firstStepHook = [] {
    ReadBufferTcpIp buffer(std::make_shared<HandleTcpIp>(), 64);
    buffer.readAsync(65, false);
  };
  module->start();
  handle_->session->modules().registerModule(kHandle, module, std::move(link));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return !module->isThreadActive(); }));

  EXPECT_EQ(vqAPIModExecute(handle_, kHandle), 0x8000u);
  EXPECT_EQ(lastError(), "Requested a too large data package.");
  // The execute that reported it did nothing.
  EXPECT_EQ(module->resetCount(), 0);
  ASSERT_EQ(vqAPIModExecute(handle_, kHandle), 0u) << lastError();
  std::int64_t finished = 1;
  ASSERT_EQ(vqAPIModFinished(handle_, kHandle, &finished), 0u) << lastError();
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(module->resetCount(), 1);
  EXPECT_EQ(vqAPIModClear(handle_, kHandle), 0u) << lastError();
}

TEST_F(WritableModuleCalls, SettersApplyTheValueBeforeReportingAQueuedFailure) {
  ASSERT_EQ(vqAPIModSetDoubleData(handle_, kHandle, "/start", 3.5), 0u) << lastError();
  double start = 0.0;
  ASSERT_EQ(vqAPIModGetDouble(handle_, kHandle, "/start", &start), 0u) << lastError();
  EXPECT_EQ(start, 3.5);

  failInModuleThread(VQException("late failure", 0x8000));
  EXPECT_EQ(vqAPIModSetDoubleData(handle_, kHandle, "/start", 4.5), 0x8000u);
  EXPECT_EQ(lastError(), "late failure");
  ASSERT_EQ(vqAPIModGetDouble(handle_, kHandle, "start", &start), 0u) << lastError();
  EXPECT_EQ(start, 4.5);

  ASSERT_EQ(vqAPIModSetIntegerData(handle_, kHandle, "/count", 12), 0u) << lastError();
  std::int64_t count = 0;
  ASSERT_EQ(vqAPIModGetInteger(handle_, kHandle, "/count", &count), 0u);
  EXPECT_EQ(count, 12);
}

TEST_F(WritableModuleCalls, TextWritesOfEveryForm) {
  char buffer[64];
  std::int32_t length = 0;
  const auto read = [&] {
    EXPECT_EQ(vqAPIModGetString(handle_, kHandle, "/save/filename", buffer, &length, sizeof buffer), 0u) << lastError();
    return std::string(buffer);
  };
  ASSERT_EQ(vqAPIModSetString(handle_, kHandle, "/save/filename", "plain"), 0u) << lastError();
  EXPECT_EQ(read(), "plain");
  const std::uint8_t bytes[] = {'r', 'a', 'w'};
  ASSERT_EQ(vqAPIModSetByteArray(handle_, kHandle, "/save/filename", bytes, 3), 0u) << lastError();
  EXPECT_EQ(read(), "raw");
  const wchar_t wide[] = {L'\u00E9', static_cast<wchar_t>(0xD800), L't', L'\u00E9', 0};
  ASSERT_EQ(vqAPIModSetStringUnicode(handle_, kHandle, "/save/filename", wide), 0u) << lastError();
  EXPECT_EQ(read(), "\xC3\xA9t\xC3\xA9");
  wchar_t wideBuffer[8];
  ASSERT_EQ(vqAPIModGetStringUnicode(handle_, kHandle, "/save/filename", wideBuffer, &length, 8), 0u);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::wstring(wideBuffer), L"\u00E9t\u00E9");
}

// A record reused for a chunk that does not fit is replaced: the caller's
// variable holds the new record, and the old one is gone (giving it back is
// refused, and passing it in again is refused as no record of the module).
TEST_F(WritableModuleCalls, ARecordTooSmallForTheNextChunkIsReplacedAndTheOldOneIsGone) {
  char path[256];
  std::uint32_t valueType = 0;
  std::uint64_t chunks = 0;
  const auto select = [&](const std::string& text) {
    ASSERT_EQ(vqAPIModSetString(handle_, kHandle, "/save/filename", text.c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModRead(handle_, kHandle, "/save/filename"), 0u) << lastError();
    ASSERT_EQ(vqAPIModNextNode(handle_, kHandle, path, sizeof path, &valueType, &chunks), 0u) << lastError();
  };
  VQModuleEvent* event = nullptr;
  select("short");
  ASSERT_EQ(vqAPIModGetChunk(handle_, kHandle, 0, &event), 0u) << lastError();
  VQModuleEvent* const small = event;
  ASSERT_EQ(small->allocatedSize, 1024u);

  // A text that fits reuses the record in place.
  select(std::string(100, 'f'));
  ASSERT_EQ(vqAPIModGetChunk(handle_, kHandle, 0, &event), 0u) << lastError();
  EXPECT_EQ(event, small);

  const std::string large(3000, 'L');
  select(large);
  ASSERT_EQ(vqAPIModGetChunk(handle_, kHandle, 0, &event), 0u) << lastError();
  ASSERT_NE(event, small);
  EXPECT_GT(event->allocatedSize, 1024u);
  EXPECT_EQ(event->valueType, 7u);
  std::uint32_t length = 0;  // a text record: its length, then the bytes
  std::memcpy(&length, event->value, sizeof length);
  ASSERT_EQ(length, large.size());
  EXPECT_EQ(std::string(static_cast<const char*>(event->value) + 4, length), large);

  EXPECT_EQ(vqAPIModEventDeallocate(handle_, kHandle, small), 0x8000u);
  EXPECT_EQ(lastError(), "Attempt to free untracked memory.");
  VQModuleEvent* old = small;
  select("again");
  EXPECT_EQ(vqAPIModGetChunk(handle_, kHandle, 0, &old), 0x8002u);
  EXPECT_EQ(lastError(), kForeignModuleEventText);
  EXPECT_EQ(old, small);
  EXPECT_EQ(vqAPIModEventDeallocate(handle_, kHandle, event), 0u) << lastError();
}

// A text longer than 65536 bytes is refused by every text setter, with
// 0x8010 and a text that names the limit, and the parameter keeps its value;
// a text of exactly the limit is set whole by each of them. A byte array
// becomes the text whole, whatever its length.
TEST_F(WritableModuleCalls, TextsLongerThanTheLimitAreRefusedNotCut) {
  std::vector<char> buffer(70000);
  std::int32_t length = 0;
  const auto read = [&] {
    EXPECT_EQ(vqAPIModGetString(handle_, kHandle, "/save/filename", buffer.data(), &length,
                                static_cast<std::uint32_t>(buffer.size())),
              0u)
        << lastError();
    return std::string(buffer.data());
  };
  const std::string tooLong(65600, 'x');
  const std::wstring wideTooLong(21846, L'\u20AC');  // 65538 UTF-8 bytes
  const std::string exact(65536, 'y');
  const std::wstring wideExact(65536, L'z');
  struct Setter {
    const char* name;
    std::function<VQResult_enum(bool tooLongText)> set;
    std::string whole;  // what the text of exactly the limit reads back as
  };
  const Setter setters[] = {
      {"vqAPIModSetString",
       [&](bool t) { return vqAPIModSetString(handle_, kHandle, "/save/filename", (t ? tooLong : exact).c_str()); },
       exact},
      {"vqAPIModSetStringUnicode",
       [&](bool t) {
         return vqAPIModSetStringUnicode(handle_, kHandle, "/save/filename", (t ? wideTooLong : wideExact).c_str());
       },
       std::string(65536, 'z')},
  };
  for (const Setter& setter : setters) {
    SCOPED_TRACE(setter.name);
    ASSERT_EQ(vqAPIModSetString(handle_, kHandle, "/save/filename", "kept"), 0u) << lastError();
    EXPECT_EQ(setter.set(true), 0x8010u);
    EXPECT_NE(lastError().find("limited to 65536 bytes; nothing was written"), std::string::npos)
        << lastError().substr(0, 200);
    const std::string after = read();
    EXPECT_TRUE(after == "kept") << "read back " << after.size() << " bytes";
    ASSERT_EQ(setter.set(false), 0u) << lastError();
    EXPECT_TRUE(read() == setter.whole);
  }
  ASSERT_EQ(vqAPIModSetByteArray(handle_, kHandle, "/save/filename",
                                 reinterpret_cast<const std::uint8_t*>(tooLong.data()), 65600u),
            0u)
      << lastError();
  const std::string whole = read();
  EXPECT_TRUE(whole == tooLong) << "read back " << whole.size() << " bytes";
}

TEST_F(WritableModuleCalls, VectorReadsReportTheNeededSizeFirst) {
  const double values[3] = {1.5, -2.0, 8.25};
  ASSERT_EQ(vqAPIModSetVector(handle_, kHandle, "/vector", values, 5, 3), 0u) << lastError();

  double out[3] = {0, 0, 0};
  std::uint32_t size = 0;
  std::int32_t type = -1;
  std::uint32_t count = 99;
  EXPECT_EQ(vqAPIModGetVector(handle_, kHandle, "/vector", out, &size, &type, &count), 0x8010u);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(out[0], 0.0);

  ASSERT_EQ(vqAPIModGetVector(handle_, kHandle, "/vector", out, &size, &type, &count), 0u) << lastError();
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(out[2], 8.25);
}

// A module whose first step the test holds (as a step blocked in a system
// call: a save to a stalled share, a server that never answers) past both
// bounds of its stop, registered as the factory would register it. Every
// call that stops it returns within the bound; the module is given up with
// its session and carrier, and the step, once released, still uses them
// (the session, and the carrier with its failure) without touching freed
// memory. Once its thread has ended, the next clear frees it.
class HeldModuleCalls : public ModuleCalls {
 protected:
  static constexpr std::uint64_t kHandle = 0xFFFF000000000002ull;
  static constexpr std::uint64_t kSecondHandle = 0xFFFF000000000003ull;
  // Short bounds instead of the real ones: the step is held until released,
  // so how long the stop waits does not change what it finds.
  static constexpr std::uint64_t kJoinTimeoutMs = 1;
  static constexpr std::uint64_t kStopLimitMs = 100;
  // What a loaded machine may add to a bound; far below the 10 s of a join
  // time-out that a stop must not wait again.
  static constexpr std::chrono::milliseconds kMargin{4000};

  struct HeldStep {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> sessionUsed{false};
  };

  struct HeldModule {
    std::shared_ptr<HeldStep> step = std::make_shared<HeldStep>();
    std::weak_ptr<vantrel::testing::TestModule> module;
  };

  void SetUp() override {
    ModuleCalls::SetUp();
    // Earlier tests' given-up modules whose threads ended go first.
    ModuleManager::releaseEndedModules();
    abandonedBefore_ = ModuleManager::abandonedModuleCount();
    registerHeldModule(kHandle);
  }

  void registerHeldModule(std::uint64_t handle, std::uint64_t stopLimitMs = kStopLimitMs) {
    HeldModule& held = held_[handle];
    held = HeldModule{};
    held.module = vantrel::testing::registerTestModule(
        *handle_, server_->port(), handle,
        [&](vantrel::testing::TestModule& module, threading::ExceptionCarrier&, ClientSession& session) {
          module.setJoinTimeoutMs(kJoinTimeoutMs);
          module.setStopLimitMs(stopLimitMs);
          module.firstStepHook = [step = held.step, session = &session] {
            step->entered.store(true);
            (void)vantrel::testing::eventually([&] { return step->release.load(); }, 2 * vantrel::testing::kEventBound);
            // What a late step does with what its owner gave it.
            step->sessionUsed.store(session->isConnected());
            VQ_THROW(VQException("late step failure"));
          };
        });
    ASSERT_TRUE(vantrel::testing::eventually([&] { return held.step->entered.load(); }));
  }

  void releaseAll() {
    for (auto& [handle, held] : held_) held.step->release.store(true);
  }

  void TearDown() override {
    releaseAll();
    ModuleCalls::TearDown();
  }

  // Runs the call on a thread of its own and gives its result, or nothing
  // when it did not return within the bound; the steps are released only
  // afterwards (or then, so that the call ends). elapsed: how long it took.
  std::optional<VQResult_enum> callWhileHeld(const std::function<VQResult_enum()>& call,
                                             std::chrono::milliseconds bound) {
    const auto started = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, call);
    const bool returned = result.wait_for(bound) == std::future_status::ready;
    if (!returned) releaseAll();
    const VQResult_enum value = result.get();
    elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!returned) return std::nullopt;
    return value;
  }
  std::optional<VQResult_enum> callWhileHeld(const std::function<VQResult_enum()>& call) {
    return callWhileHeld(call, std::chrono::milliseconds(kStopLimitMs + kJoinTimeoutMs) + kMargin);
  }

  // Releases the step and waits for the given-up thread to end.
  void expectHeldStepEndsAfterRelease(std::uint64_t handle = kHandle) {
    HeldModule& held = held_[handle];
    const auto module = held.module.lock();
    ASSERT_TRUE(module) << "the given-up module was not kept";
    EXPECT_TRUE(module->isThreadActive()) << "the step was not held past the stop";
    held.step->release.store(true);
    EXPECT_TRUE(vantrel::testing::eventually([&] { return !module->hasLiveThreads(); }));
    EXPECT_TRUE(held.step->sessionUsed.load()) << "the given-up module's session was closed under its thread";
    EXPECT_GE(ModuleManager::abandonedModuleCount(), abandonedBefore_ + 1);
  }

  // The given-up module whose threads have ended is freed by the next clear.
  void expectFreedByTheNextClear(std::uint64_t handle = kHandle) {
    const std::uint64_t other = create();
    ASSERT_EQ(vqAPIModClear(handle_, other), 0u) << lastError();
    EXPECT_TRUE(held_[handle].module.expired()) << "the ended module is still kept";
    EXPECT_EQ(ModuleManager::abandonedModuleCount(), abandonedBefore_);
  }

  std::map<std::uint64_t, HeldModule> held_;
  std::size_t abandonedBefore_ = 0;
  std::chrono::milliseconds elapsed_{0};
};

constexpr const char* kJoinTimeoutText = "Joining loop thread timed out for runner sweep with thread id ";

TEST_F(HeldModuleCalls, ClearReturnsTheJoinTimeoutWithinTheStopLimit) {
  const std::uint64_t other = create();
  const auto result = callWhileHeld([this] { return vqAPIModClear(handle_, kHandle); });
  ASSERT_TRUE(result.has_value()) << "vqAPIModClear waited past the stop limit: " << elapsed_.count() << " ms";
  EXPECT_EQ(*result, 0x8000u);
  EXPECT_EQ(lastError().rfind(kJoinTimeoutText, 0), 0u) << lastError();
  EXPECT_FALSE(handle_->session->modules().contains(kHandle));
  expectHeldStepEndsAfterRelease();
  // The late failure of the given-up module stays with it: the other module
  // of the connection is not failed by it.
  double progress = -1.0;
  EXPECT_EQ(vqAPIModProgress(handle_, other, &progress), 0u) << lastError();
  EXPECT_EQ(handle_->session->exceptionCarrier().pop(), nullptr);
  ASSERT_EQ(vqAPIModClear(handle_, other), 0u) << lastError();
  EXPECT_TRUE(held_[kHandle].module.expired()) << "the ended module is still kept";
  EXPECT_EQ(ModuleManager::abandonedModuleCount(), abandonedBefore_);
}

TEST_F(HeldModuleCalls, DisconnectReturnsTheJoinTimeoutWithinTheStopLimit) {
  const auto result = callWhileHeld([this] { return vqAPIDisconnect(handle_); });
  ASSERT_TRUE(result.has_value()) << "vqAPIDisconnect waited past the stop limit: " << elapsed_.count() << " ms";
  EXPECT_EQ(*result, 0x8000u);
  EXPECT_EQ(lastError().rfind(kJoinTimeoutText, 0), 0u) << lastError();
  EXPECT_EQ(handle_->session->modules().moduleCount(), 0u);
  expectHeldStepEndsAfterRelease();
  EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
  expectFreedByTheNextClear();
}

// One bound per call, not per module: with two modules that do not stop, a
// disconnect returns within one stop limit, not two.
TEST_F(HeldModuleCalls, DisconnectWithTwoHeldModulesReturnsWithinOneStopLimit) {
  constexpr std::uint64_t kLongLimitMs = 3000;
  handle_->session->modules().find(kHandle)->setStopLimitMs(kLongLimitMs);
  registerHeldModule(kSecondHandle, kLongLimitMs);
  // Bound: one limit and the margin, less than two limits.
  const auto result = callWhileHeld([this] { return vqAPIDisconnect(handle_); },
                                    std::chrono::milliseconds(kLongLimitMs + kJoinTimeoutMs) + kMargin);
  ASSERT_TRUE(result.has_value()) << "vqAPIDisconnect waited " << elapsed_.count() << " ms";
  EXPECT_LT(elapsed_, std::chrono::milliseconds(2 * kLongLimitMs));
  EXPECT_EQ(*result, 0x8000u);
  EXPECT_EQ(handle_->session->modules().moduleCount(), 0u);
  expectHeldStepEndsAfterRelease(kHandle);
  expectHeldStepEndsAfterRelease(kSecondHandle);
}

// A reconnect and the destruction of the handle (also how a LabVIEW session
// closes) give the module up the same way and succeed.
TEST_F(HeldModuleCalls, ReconnectAndDestroyReturnWithinTheStopLimit) {
  const auto reconnected = callWhileHeld([this] { return vqAPIConnect(handle_, "127.0.0.1", server_->port()); });
  ASSERT_TRUE(reconnected.has_value()) << "vqAPIConnect waited past the stop limit: " << elapsed_.count() << " ms";
  EXPECT_EQ(*reconnected, 0u) << lastError();
  EXPECT_EQ(handle_->session->modules().moduleCount(), 0u);
  expectHeldStepEndsAfterRelease();
  expectFreedByTheNextClear();

  // Another held module, on the new connection, then the handle goes.
  registerHeldModule(kHandle);
  const auto destroyed = callWhileHeld([this] { return vqAPIDestroy(handle_); });
  ASSERT_TRUE(destroyed.has_value()) << "vqAPIDestroy waited past the stop limit: " << elapsed_.count() << " ms";
  EXPECT_EQ(*destroyed, 0u);
  handle_ = nullptr;
  // The step fails into the carrier of a session that no longer exists.
  expectHeldStepEndsAfterRelease();
  EXPECT_GE(ModuleManager::releaseEndedModules(), 1u);
  EXPECT_TRUE(held_[kHandle].module.expired()) << "the ended module is still kept";
}

}  // namespace
}  // namespace vantrel
