// The AWG module against the simulated data server: compile and upload
// passes with their status lines, the files they leave, the upload's checks
// and failures, interruption by a parameter set, and the "awg/enable"
// mirror. The module's pauses pass at once (no test waits for wall time).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "modules/awg/module/AwgModule.hpp"
#include "modules/awg/module/ElfChecksum.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "sim/SimServer.hpp"
#include "support/ElfImages.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"
#include "support/FailingFileReads.hpp"
#include "support/ParamWriteGate.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CachedParser.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "setTrigger(1);\nsetTrigger(0);\n";
constexpr auto kActionLimit = std::chrono::seconds(60);

// The module's pauses: each passes at once. Optionally holds the first pause
// of the upload's progress polling until a caller starts waiting for a
// queued parameter set (whose queueing raised the module's pending flag).
class PauseGate final : public threading::BoundedWait {
 public:
  static constexpr auto kProgressPause = std::chrono::milliseconds(50);
  static constexpr auto kCallerWaits = std::chrono::seconds(1);

  bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds limit,
               const std::function<bool()>& done) override {
    if (limit >= kCallerWaits) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (holding_) released_ = true;
      }
      changed_.notify_all();
      return threading::steadyBoundedWait().waitFor(condition, lock, limit, done);
    }
    if (limit == kProgressPause) {
      std::unique_lock<std::mutex> gate(mutex_);
      if (armed_ && !released_) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(gate, std::chrono::seconds(30), [this] { return released_; });
      }
    }
    return done();
  }
  void arm() {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = true;
  }
  bool waitUntilHolding() {
    std::unique_lock<std::mutex> gate(mutex_);
    return changed_.wait_for(gate, std::chrono::seconds(30), [this] { return holding_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool holding_ = false;
  bool released_ = false;
};

sim::SimConfig awgServer(double progressStep = 50.0) {
  sim::SimConfig config;
  config.devices = {{"dev2000", "VRXGEN", {}}, {"dev3000", "KPGEN8", {}}, {"dev3001", "KPGEN8", {}}};
  config.awg.progressStep = progressStep;
  return config;
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AwgModuleTest : public ::testing::Test {
 protected:
  explicit AwgModuleTest(sim::SimConfig config = awgServer()) : server(std::move(config)) {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    module = AwgModule::create(carrier, *session, dir.path().string(), "");
    module->useBoundedWait(gate);
    module->usePauseWait(gate);
    module->start();
    module->execute();
  }
  ~AwgModuleTest() override {
    module->stop();
    module.reset();
    session.reset();
    server.stop();
  }

  fs::path awgDir() const { return dir.path() / "awg"; }
  // Waits until the action that a set started has finished: the module
  // clears the triggering parameters and publishes the result last.
  void waitForAction() {
    const auto idle = [this] {
      return module->getInt("/elf/upload") == 0 && module->getInt("/compiler/start") == 0 &&
             module->getString("/compiler/sourcestring").empty() &&
             (module->getInt("/compiler/status") != AwgModule::kStatusIdle ||
              module->getInt("/elf/status") != AwgModule::kStatusIdle);
    };
    const auto deadline = std::chrono::steady_clock::now() + kActionLimit;
    while (!idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(idle()) << status();
  }
  // Waits until the sets queued so far are applied. A set queued while the
  // module applies earlier ones can leave its pending flag raised for the
  // step that starts the action, which would read as an interruption.
  void settle() { (void)module->getInt("/index"); }
  void compileString(const std::string& device, const std::string& source) {
    module->setString("/device", device);
    settle();
    module->setString("/compiler/sourcestring", source);
    waitForAction();
  }
  void uploadOnly(const std::string& elfFile, const std::string& contents) {
    std::ofstream(awgDir() / "elf" / ("dev2000_0_" + elfFile), std::ios::binary) << contents;
    module->setString("/device", "dev2000");
    module->setString("/elf/file", elfFile);
    settle();
    module->setInt("/elf/upload", 1);
    waitForAction();
  }
  std::string status() { return module->getString("/compiler/statusstring"); }

  // One action of the module thread with that thread's allocation n
  // failing: `start` makes the set that starts it, `finished` tells that it
  // ended. `ended` holds the report of the module thread's end when the
  // failure ended that thread instead; `setFailed` tells that the failure
  // fell in the module thread's applying of the set itself, which a later
  // call on the module reports (as the memory failure it is); `done` is
  // false when none of these came within the bound.
  struct FaultedAction {
    bool done = false;
    bool setFailed = false;
    std::exception_ptr ended;
  };
  FaultedAction runWithFailedAllocation(std::uint64_t n, const std::function<void()>& start,
                                        const std::function<bool()>& finished) {
    testing::failOneAllocationOfThreadsNamed("awgModule", n);
    std::exception_ptr ended;
    bool setFailed = false;
    try {
      start();
    } catch (const VQException&) {
      ended = std::current_exception();  // the set met the thread's end
    }
    const auto done = [&] {
      if (!ended) ended = carrier.pop();
      if (ended || setFailed) return true;
      try {
        return finished();
      } catch (const std::bad_alloc&) {
        setFailed = true;  // the set's own failure, reported by this read
        return true;
      } catch (const VQException&) {
        // A read of a module whose thread ended with the write still queued
        // fails; the end's own report is in the carrier.
        ended = carrier.pop();
        if (!ended) ended = std::current_exception();
        return true;
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + kActionLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    testing::stopFailingAllocations();
    const bool over = done();
    return {over, setFailed, ended};
  }
  // After a set whose applying ran out of memory was reported: the same set
  // made again starts its action (also when the module kept the value but
  // not its reaction to it), which then ends as `succeeded` says.
  void setAgainAfterItsFailure(const std::function<void()>& start, const std::function<bool()>& succeeded) {
    start();
    waitForAction();
    EXPECT_TRUE(succeeded()) << "the set made again after its failure: " << status();
  }
  // What an action left: the status text and one status parameter, read
  // together after the fault was disarmed. Empty when a read met the end of
  // the module thread that the fault made after the action had ended (the
  // armed allocation can fall just past the action, whose count varies a
  // little from run to run): the module is then started again.
  struct ActionOutcome {
    std::string text;
    std::int64_t status = 0;
  };
  std::optional<ActionOutcome> outcomeOrRestart(const char* statusPath) {
    try {
      ActionOutcome outcome;
      outcome.text = status();
      outcome.status = module->getInt(statusPath);
      return outcome;
    } catch (const VQException&) {}
    EXPECT_TRUE(testing::eventually([&] { return module->isStopping(); })) << "a read failed, the thread runs";
    startAgainAfterItsEnd();
    return std::nullopt;
  }
  // After a failure ended the module thread: an execute starts it again.
  void startAgainAfterItsEnd() {
    ASSERT_TRUE(module->isStopping());
    carrier.clear();
    module->restartThread();
    module->execute();
  }

  sim::SimServer server;
  testing::TempDir dir;
  PauseGate gate;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<AwgModule> module;
};

TEST(ElfChecksum, CcittFalse) {
  const std::string check = "123456789";
  EXPECT_EQ(elfChecksum(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x29B1);
  EXPECT_EQ(elfChecksum(nullptr, 0), 0xFFFF);
}

TEST_F(AwgModuleTest, ConstructionMakesTheDataDirectories) {
  for (const char* sub : {"src", "waves/.cache", "elf"}) EXPECT_TRUE(fs::is_directory(awgDir() / sub)) << sub;
  EXPECT_EQ(module->getString("/directory"), dir.path().string());
  EXPECT_EQ(module->getInt("/compiler/upload"), 1);

  // The waveform cache of a directory is cleared once per module.
  std::ofstream(awgDir() / "waves" / ".cache" / "kept") << "x";
  const testing::TempDir other;
  module->setString("/directory", other.path().string());
  module->setString("/directory", dir.path().string());
  settle();
  EXPECT_TRUE(fs::exists(awgDir() / "waves" / ".cache" / "kept"));
  EXPECT_TRUE(fs::is_directory(other.path() / "awg" / "elf"));
}

// Memory that runs out anywhere in the making of the module, its data
// folders among it, fails the making with an exception, never the process;
// past the last allocation the module is made whole with its folders.
TEST(AwgModuleCreate, EveryFailedAllocationOfTheMakingIsAnException) {
  sim::SimServer server(awgServer());
  server.start();
  const std::unique_ptr<ClientSession> session = testing::makeModuleSession(server.port());
  session->connect();
  threading::ExceptionCarrier carrier{1024};
  std::uint64_t failedMakings = 0;
  for (std::uint64_t point = 0;; ++point) {
    const testing::TempDir dir;  // a fresh one: its folders are made anew
    std::shared_ptr<AwgModule> module;
    testing::failOneAllocationOfThisThread(point);
    try {
      module = AwgModule::create(carrier, *session, dir.path().string(), "");
    } catch (const std::bad_alloc&) {
      ++failedMakings;
    }
    const std::uint64_t made = testing::allocationsOfThisThread();
    testing::stopFailingAllocations();
    if (made > point) continue;
    ASSERT_NE(module, nullptr) << "nothing failed, yet no module";
    for (const char* sub : {"src", "waves/.cache", "elf"}) {
      EXPECT_TRUE(fs::is_directory(dir.path() / "awg" / sub)) << sub;
    }
    break;
  }
  EXPECT_GT(failedMakings, 0u) << "no allocation of the making failed";
}

TEST_F(AwgModuleTest, SequencerTypeTakesTheDocumentedKeywords) {
  module->setString("/sequencertype", "sg");
  EXPECT_EQ(module->getInt("/sequencertype"), 2);
  module->setString("/sequencertype", "auto-detect");
  EXPECT_EQ(module->getInt("/sequencertype"), 0);
  const std::string listing = module->listNodesJson("/awgModule/sequencertype", 0);
  EXPECT_NE(listing.find("Quantum analyzer sequencer"), std::string::npos) << listing;
}

TEST_F(AwgModuleTest, CompilesAndUploadsASourceString) {
  compileString("dev2000", kProgram);
  EXPECT_EQ(status(),
            "Compilation started\nDetected 1 devices with a total of 1 AWG cores.\nCompiling source string\n"
            "Compilation successful\nUploading ELF file to device dev2000\nFile successfully uploaded");
  EXPECT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusSuccess);
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusSuccess);
  EXPECT_EQ(module->getDouble("/progress"), 1.0);
  EXPECT_EQ(module->getString("/compiler/sourcestring"), "");
  EXPECT_EQ(module->getString("/elf/file"), "awg_default.elf");

  const fs::path elf = awgDir() / "elf" / "dev2000_0_awg_default.elf";
  ASSERT_TRUE(fs::exists(elf));
  const std::string image = fileBytes(elf);
  EXPECT_EQ(module->getInt("/elf/checksum"),
            elfChecksum(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
  // The device received the file unchanged, as 32-bit words.
  bool sent = false;
  for (const auto& w : server.writeLog().entries()) {
    if (w.path != "/dev2000/awgs/0/elf/data") continue;
    sent = true;
    EXPECT_EQ(w.elementType, 2);
    EXPECT_EQ(w.bytes, image);
  }
  EXPECT_TRUE(sent);
}

TEST_F(AwgModuleTest, GroupedKpgenCoresCompileAndUploadPerCore) {
  ASSERT_TRUE(server.setInteger("/dev3000/system/awg/channelgrouping", 1));
  module->setInt("/index", 1);
  compileString("dev3000", kProgram);
  const std::string text = status();
  EXPECT_NE(text.find("Detected 1 devices with a total of 2 AWG cores."), std::string::npos) << text;
  EXPECT_NE(text.find("Compiling source string for core 2 of 2"), std::string::npos) << text;
  EXPECT_NE(text.find("Uploading ELF file to device dev3000, core 3"), std::string::npos) << text;
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusSuccess) << text;
  EXPECT_EQ(module->getDouble("/progress"), 1.0);
  EXPECT_TRUE(fs::exists(awgDir() / "elf" / "dev3000_2_awg_default.elf"));
  EXPECT_TRUE(fs::exists(awgDir() / "elf" / "dev3000_3_awg_default.elf"));
}

TEST_F(AwgModuleTest, CompilesAFileBelowTheSourceDirectory) {
  std::ofstream(awgDir() / "src" / "prog.zarmo") << kProgram;
  module->setInt("/compiler/upload", 0);
  module->setString("/device", "dev2000");
  module->setString("/compiler/sourcefile", "/prog.zarmo");  // still below "src"
  settle();
  module->setInt("/compiler/start", 1);
  waitForAction();
  EXPECT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusSuccess) << status();
  EXPECT_NE(status().find("\nCompiling file " + (awgDir() / "src" / "prog.zarmo").string() + "\n"), std::string::npos)
      << status();
  EXPECT_EQ(module->getString("/elf/file"), "prog.elf");
  EXPECT_TRUE(fs::exists(awgDir() / "elf" / "dev2000_0_prog.elf"));
  EXPECT_EQ(module->getInt("/compiler/start"), 0);
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusIdle);  // no upload
}

// An index entry of the waveform cache that names a file outside the cache
// is damaged: the compile that reads it, whether it meets the entry as stale
// (the entry of the program's own waveform) or prunes it (an entry larger
// than the limit), succeeds and leaves that file alone.
TEST_F(AwgModuleTest, ADamagedCacheIndexNeverDeletesAFileOutsideTheCache) {
  const fs::path cache = awgDir() / "waves" / ".cache";
  const fs::path index = cache / "index";
  {
    std::ofstream wave(awgDir() / "waves" / "w.csv");
    for (int i = 0; i < 64; ++i) wave << (i % 2 == 0 ? "0.5\n" : "-0.25\n");
  }
  module->setInt("/compiler/upload", 0);
  const auto compile = [&] {
    compileString("dev2000", "playWave(\"w\");\n");
    return module->getInt("/compiler/status") == AwgModule::kStatusSuccess;
  };
  ASSERT_TRUE(compile()) << status();
  const CachedParser::Index stored = CachedParser::readIndexText(fileBytes(index));
  ASSERT_EQ(stored.size(), 1u);
  const CachedParser::Key key = stored.begin()->first;

  struct Case {
    const char* name;
    CachedParser::Key key;
    std::uint64_t size;
  };
  const Case cases[] = {{"met as stale", key, stored.begin()->second.size},
                        {"pruned", {1, 2, 3, 4, 5}, std::uint64_t{1} << 40}};
  const fs::path victims = dir.path() / "victim";
  fs::create_directories(victims);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& outside : {victims / "a.txt", cache / ".." / "kept.note"}) {
      std::ofstream(outside) << "keep me";
      CachedParser::Index damaged;
      damaged[c.key] = CachedParser::CacheEntry{"w.csv", outside.string(), c.size, 1, c.key, false};
      std::ofstream(index, std::ios::trunc) << CachedParser::writeIndexText(damaged);
      EXPECT_TRUE(compile()) << status();
      EXPECT_EQ(fileBytes(outside), "keep me") << outside;
    }
  }
  EXPECT_TRUE(fs::exists(awgDir() / "waves" / "w.csv"));
}

// A caller polls the source string until the module has taken it back and
// then reads the compilation's outcome. The module thread is held right
// after it cleared the string: the status is the compilation's already.
TEST_F(AwgModuleTest, CompilationStatusIsInPlaceWhenTheSourceStringIsCleared) {
  struct Case {
    const char* name;
    const char* waveforms;
    std::int64_t status;
    const char* lastLine;
  };
  const Case cases[] = {{"compiled", "", AwgModule::kStatusSuccess, "Compilation successful"},
                        {"refused", "a;;../../outside.csv", AwgModule::kStatusFailure, "Compilation failed"}};
  module->setInt("/compiler/upload", 0);
  module->setString("/device", "dev2000");
  const std::shared_ptr<ModuleParam> flag = module->params().at("/compiler/sourcestring");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module->setString("/compiler/waveforms", c.waveforms);
    settle();
    testing::ParamWriteGate gate(flag, [&flag] { return static_cast<ModuleParamString&>(*flag).get().empty(); });
    module->setString("/compiler/sourcestring", kProgram);
    ASSERT_TRUE(gate.waitUntilHeld());
    EXPECT_EQ(module->getInt("/compiler/status"), c.status);
    EXPECT_TRUE(status().ends_with(c.lastLine)) << status();
    gate.open();
    waitForAction();
  }
}

TEST_F(AwgModuleTest, RefusesSourcesWaveformsAndImagesOutsideTheDataDirectory) {
  std::ofstream(dir.path() / "outside.zarmo") << kProgram;
  struct Case {
    const char* sourceFile;
    const char* waveforms;
    const char* elfFile;
  };
  const Case cases[] = {{"../outside.zarmo", "", ""},
                        {"x/../../outside.zarmo", "", ""},
                        {"", "a;;../../outside.csv", ""},
                        {"", "", "x/../../../outside.elf"}};
  module->setString("/device", "dev2000");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sourceFile) + " " + c.waveforms + " " + c.elfFile);
    module->setString("/compiler/sourcefile", c.sourceFile);
    module->setString("/compiler/waveforms", c.waveforms);
    module->setString("/elf/file", c.elfFile);
    settle();
    if (*c.sourceFile != '\0') {
      module->setInt("/compiler/start", 1);
    } else {
      module->setString("/compiler/sourcestring", kProgram);
    }
    waitForAction();
    EXPECT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusFailure);
    EXPECT_NE(status().find("must not leave the directory"), std::string::npos) << status();
    EXPECT_TRUE(status().ends_with("\nCompilation failed")) << status();
  }
  EXPECT_TRUE(fs::is_empty(awgDir() / "elf"));
  EXPECT_FALSE(fs::exists(dir.path() / "outside.elf"));
}

// The module's own compile on its thread with one allocation of that thread
// failing, at points spread over the whole action (the set that starts it
// among them): the process lives, and a failed allocation is a local
// failure - in the compile, a status line "General error: " with the words
// and the code of one, and "Compilation failed" (never an error of the
// program); elsewhere
// in the step, the end of the module thread reported as one, after which
// an execute starts the module again. A compile that met no failure of its
// own gives the image of the unfaulted one.
TEST_F(AwgModuleTest, AFailedAllocationOfItsCompileIsALocalFailure) {
  constexpr const char* kSource =
      "const n = 3;\nwave w = gauss(256, 128, 32);\nvar x = 0;\nwhile (x < n) {\n"
      "  if (x < 1) { playWave(1, w); } else { playWave(join(w, w)); }\n  setTrigger((x << 1) & 2);\n  x += 1;\n}\n";
  constexpr const char* kMemoryLine = "General error: Memory allocation failed (0x8002): std::bad_alloc";
  constexpr std::uint64_t kStride = 5;
  const char* const programErrorWords[] = {"Compiler Error", "Lexer error", "syntax error", "memory exhausted",
                                           "out of dynamic memory"};
  const fs::path elf = awgDir() / "elf" / "dev2000_0_awg_default.elf";
  module->setInt("/compiler/upload", 0);
  module->setString("/device", "dev2000");
  settle();
  testing::countAllocationsOfThreadsNamed("awgModule");
  module->setString("/compiler/sourcestring", kSource);
  waitForAction();
  const std::uint64_t points = testing::allocationsOfNamedThreads();
  testing::stopFailingAllocations();
  ASSERT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusSuccess) << status();
  const std::string image = fileBytes(elf);

  std::uint64_t inCompile = 0;
  std::uint64_t threadEnds = 0;
  std::uint64_t setFailures = 0;
  for (std::uint64_t n = 0; n < points; n += kStride) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    fs::remove(elf);
    const std::uint64_t failedBefore = testing::failedAllocations();
    const FaultedAction action = runWithFailedAllocation(
        n, [&] { module->setString("/compiler/sourcestring", kSource); },
        [&] {
          return module->getString("/compiler/sourcestring").empty() &&
                 module->getInt("/compiler/status") != AwgModule::kStatusIdle;
        });
    ASSERT_TRUE(action.done) << "the compile never ended: " << status();
    if (action.setFailed) {
      ++setFailures;
      setAgainAfterItsFailure(
          [&] { module->setString("/compiler/sourcestring", kSource); },
          [&] { return module->getInt("/compiler/status") == AwgModule::kStatusSuccess && fileBytes(elf) == image; });
      if (HasFatalFailure()) return;
      continue;
    }
    if (action.ended) {
      // The failure ended the step outside the compile: the module says so,
      // as a local failure, and an execute starts it again.
      ++threadEnds;
      try {
        std::rethrow_exception(action.ended);
      } catch (const VQException& e) {
        const std::string text = e.what();
        EXPECT_TRUE(e.getCode() == static_cast<std::int32_t>(result_code::kAllocationFailed) ||
                    text.find("module is stopping") != std::string::npos)
            << text;
      } catch (const std::bad_alloc&) {}
      startAgainAfterItsEnd();
      if (HasFatalFailure()) return;
      continue;
    }
    const std::optional<ActionOutcome> outcome = outcomeOrRestart("/compiler/status");
    if (HasFatalFailure()) return;
    if (!outcome) {
      ++threadEnds;
      continue;
    }
    const std::string& text = outcome->text;
    for (const char* words : programErrorWords) EXPECT_EQ(text.find(words), std::string::npos) << text;
    if (outcome->status == AwgModule::kStatusSuccess) {
      EXPECT_EQ(fileBytes(elf), image) << "a compile that met no failure of its own gave another image";
      continue;
    }
    ASSERT_NE(testing::failedAllocations(), failedBefore) << "a compile failed without a fault: " << text;
    ++inCompile;
    EXPECT_EQ(outcome->status, AwgModule::kStatusFailure) << text;
    EXPECT_NE(text.find(kMemoryLine), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nCompilation failed")) << text;
  }
  EXPECT_GT(inCompile, 0u) << "no failed allocation met the compile";
  RecordProperty("failures in the compile", std::to_string(inCompile));
  RecordProperty("thread ends", std::to_string(threadEnds));
  RecordProperty("failed sets", std::to_string(setFailures));

  // Afterwards the module compiles the program as before. The last point's
  // failure may end the module thread just after its action was read (the
  // armed allocation fell past the action): an execute starts it again.
  const auto compileAgain = [&] {
    module->setString("/compiler/sourcestring", kSource);
    waitForAction();
    return module->getInt("/compiler/status");
  };
  std::int64_t after = AwgModule::kStatusIdle;
  try {
    after = compileAgain();
  } catch (const VQException&) {
    ASSERT_TRUE(testing::eventually([&] { return module->isStopping(); })) << "a call failed, the thread runs";
    startAgainAfterItsEnd();
    after = compileAgain();
  }
  if (HasFatalFailure()) return;
  EXPECT_EQ(after, AwgModule::kStatusSuccess) << status();
  EXPECT_EQ(fileBytes(elf), image);
}

TEST_F(AwgModuleTest, MissingSourceFileEndsTheCompilation) {
  module->setString("/device", "dev2000");
  settle();
  module->setInt("/compiler/start", 1);
  waitForAction();
  EXPECT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusFailure);
  const std::string text = status();
  EXPECT_TRUE(text.starts_with("Compilation started\nException: Sequencer file to compile missing.")) << text;
  EXPECT_TRUE(text.ends_with("\nCompilation failed")) << text;
}

TEST_F(AwgModuleTest, UploadRefusesImagesTheDeviceCannotTake) {
  struct Case {
    const char* name;
    std::string contents;
    const char* line;
  };
  const Case cases[] = {
      {"ten.elf", std::string(10, 'x'), "Elf upload failed. File length does not match data type border."},
      {"plain.elf", std::string(12, 'x'), "Elf upload failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploadOnly(c.name, c.contents);
    EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusFailure);
    EXPECT_TRUE(status().ends_with(c.line)) << status();
  }
}

// An image longer than the device's memory (256 MiB here) is refused from
// its length alone, as a sparse file of a valid header and a hole shows:
// not one byte of it is read (the image reader's revision check included),
// and the status is the refusal's own; one that is also no whole number of
// words fails as such first.
TEST_F(AwgModuleTest, AnImageLargerThanTheDeviceTakesIsRefusedWithoutReadingIt) {
  constexpr std::uint64_t kDeviceBytes = 0x10000000;
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* last;
  };
  const Case cases[] = {
      {"big.elf", kDeviceBytes + 4, "Uploading ELF file to device dev2000\nError: ELF file too big for device memory."},
      {"huge.elf", std::uint64_t{4} << 30,
       "Uploading ELF file to device dev2000\nError: ELF file too big for device memory."},
      {"odd.elf", kDeviceBytes + 2, "Elf upload failed. File length does not match data type border."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = awgDir() / "elf" / (std::string("dev2000_0_") + c.name);
    {
      const std::vector<std::uint8_t> header = testing::plainElfImage(64);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    fs::resize_file(path, c.size);
    const testing::FailingFileReads counted({testing::ReadFault::failing, c.name, ~std::uint64_t{0}});
    module->setString("/device", "dev2000");
    module->setString("/elf/file", c.name);
    settle();
    module->setInt("/elf/upload", 1);
    waitForAction();
    EXPECT_EQ(counted.reads(), 0u) << "the image was read";
    EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusFailure);
    EXPECT_TRUE(status().ends_with(c.last)) << status();
    for (const auto& w : server.writeLog().entries()) EXPECT_NE(w.path, "/dev2000/awgs/0/elf/data");
    fs::remove(path);
  }
}

// The upload of a good image on the module thread with one allocation of
// that thread failing, at points spread over the whole action: memory that
// ran out in the upload reads as a local failure (its words and code after
// "Elf upload failed. "), never as the bare line of an image the device
// cannot take; elsewhere in the step it ends the module thread, after which
// an execute starts the module again. Afterwards the upload works.
TEST_F(AwgModuleTest, AFailedAllocationOfItsUploadIsALocalFailure) {
  constexpr const char* kMemoryLine = "Elf upload failed. Memory allocation failed (0x8002): std::bad_alloc";
  constexpr std::uint64_t kStride = 3;
  module->setInt("/compiler/upload", 0);
  compileString("dev2000", kProgram);
  ASSERT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusSuccess) << status();
  testing::countAllocationsOfThreadsNamed("awgModule");
  module->setInt("/elf/upload", 1);
  waitForAction();
  const std::uint64_t points = testing::allocationsOfNamedThreads();
  testing::stopFailingAllocations();
  ASSERT_EQ(module->getInt("/elf/status"), AwgModule::kStatusSuccess) << status();

  std::uint64_t inUpload = 0;
  for (std::uint64_t n = 0; n < points; n += kStride) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const FaultedAction action = runWithFailedAllocation(
        n, [&] { module->setInt("/elf/upload", 1); }, [&] { return module->getInt("/elf/upload") == 0; });
    ASSERT_TRUE(action.done) << "the upload never ended: " << status();
    if (action.setFailed) {
      setAgainAfterItsFailure([&] { module->setInt("/elf/upload", 1); },
                              [&] { return module->getInt("/elf/status") == AwgModule::kStatusSuccess; });
      if (HasFatalFailure()) return;
      continue;
    }
    if (action.ended) {
      startAgainAfterItsEnd();
      if (HasFatalFailure()) return;
      continue;
    }
    const std::optional<ActionOutcome> outcome = outcomeOrRestart("/elf/status");
    if (HasFatalFailure()) return;
    if (!outcome) continue;
    const std::string& text = outcome->text;
    EXPECT_FALSE(text == "Elf upload failed." || text.ends_with("\nElf upload failed.")) << text;
    if (text.find(kMemoryLine) == std::string::npos) continue;
    ++inUpload;
    EXPECT_EQ(outcome->status, AwgModule::kStatusFailure) << text;
  }
  EXPECT_GT(inUpload, 0u) << "no failed allocation met the upload";

  module->setInt("/elf/upload", 1);
  waitForAction();
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusSuccess) << status();
}

TEST_F(AwgModuleTest, UploadChecksTheBitstreamRevision) {
  module->setInt("/compiler/upload", 0);
  compileString("dev2000", kProgram);
  ASSERT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusSuccess);
  ASSERT_TRUE(server.setInteger("/dev2000/system/fpgarevision", 100));
  module->setInt("/elf/upload", 1);
  waitForAction();
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusFailure);
  const std::string refusal = "Cannot upload ELF file " + (awgDir() / "elf" / "dev2000_0_awg_default.elf").string() +
                              " compiled for min. bitstream revision ";
  const std::string text = status();
  EXPECT_TRUE(text.starts_with(refusal)) << text;
  EXPECT_NE(text.find("\nElf upload failed. " + refusal), std::string::npos) << text;
  for (const auto& w : server.writeLog().entries()) EXPECT_NE(w.path, "/dev2000/awgs/0/elf/data");

  // A device that does not know its revision is not checked.
  ASSERT_TRUE(server.setInteger("/dev2000/system/fpgarevision", 0));
  module->setInt("/elf/upload", 1);
  waitForAction();
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusSuccess) << status();
}

TEST_F(AwgModuleTest, EnableStartsTheCoreAndMirrorsTheDevice) {
  module->setString("/device", "dev2000");
  settle();
  module->setInt("/awg/enable", 1);
  ASSERT_EQ(module->getInt("/awg/enable"), 1);  // a read waits for the queued set
  const auto writes = server.writeLog().entries();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().path, "/dev2000/awgs/0/enable");
  EXPECT_EQ(writes.back().integer, 1);
  EXPECT_TRUE(writes.back().sync);

  // The sequencer stops on its own: the pushed value reaches the parameter.
  auto other = testing::makeModuleSession(server.port());
  other->connect();
  other->setInt(NodePath("/dev2000/awgs/0/enable"), 0);
  const auto deadline = std::chrono::steady_clock::now() + kActionLimit;
  while (module->getInt("/awg/enable") != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(module->getInt("/awg/enable"), 0);
}

TEST_F(AwgModuleTest, GroupCoresStartWithTheMasterLastAndStopWithItFirst) {
  ASSERT_TRUE(server.setText("/vq/mds/groups/0/devices", "dev3001,dev3000"));
  ASSERT_TRUE(server.setInteger("/vq/mds/groups/0/status", 2));
  ASSERT_TRUE(server.setInteger("/dev3000/system/awg/channelgrouping", -1));
  module->setString("/device", "dev3000");
  settle();
  const std::size_t before = server.writeLog().size();
  module->setInt("/awg/enable", 1);
  ASSERT_EQ(module->getInt("/awg/enable"), 1);
  module->setInt("/awg/enable", 0);
  ASSERT_EQ(module->getInt("/awg/enable"), 0);

  std::vector<sim::WriteRecord> writes;
  const auto entries = server.writeLog().entries();
  for (std::size_t k = before; k < entries.size(); ++k) {
    if (entries[k].path.ends_with("/enable")) writes.push_back(entries[k]);
  }
  ASSERT_EQ(writes.size(), 16u);
  // The master is core 3 of the first listed device.
  const std::string master = "/dev3001/awgs/3/enable";
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_NE(writes[k].path, master);
    EXPECT_EQ(writes[k].integer, 1);
    EXPECT_FALSE(writes[k].sync);
  }
  EXPECT_EQ(writes[7].path, master);
  EXPECT_TRUE(writes[7].sync);
  EXPECT_EQ(writes[8].path, master);
  EXPECT_EQ(writes[8].integer, 0);
  EXPECT_TRUE(writes[8].sync);
  for (std::size_t k = 9; k < 16; ++k) EXPECT_EQ(writes[k].integer, 0);
}

class StalledDevice : public AwgModuleTest {
 protected:
  StalledDevice() : AwgModuleTest(awgServer(0.0)) {}
};

TEST_F(StalledDevice, UploadTimesOutWhenTheDeviceProgressStalls) {
  compileString("dev2000", kProgram);
  EXPECT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusSuccess);
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusFailure);
  EXPECT_TRUE(status().ends_with("\nElf upload failed. Timeout during ELF file download to device.")) << status();
  EXPECT_LE(module->getDouble("/progress"), AwgModule::kProgressRunningMax);
}

class SlowDevice : public AwgModuleTest {
 protected:
  SlowDevice() : AwgModuleTest(awgServer(1.0)) {}
};

TEST_F(SlowDevice, ParameterSetInterruptsTheUploadAndIsAppliedAfterwards) {
  module->setInt("/compiler/upload", 0);
  compileString("dev2000", kProgram);
  ASSERT_EQ(module->getInt("/compiler/status"), AwgModule::kStatusSuccess);
  gate.arm();
  module->setInt("/elf/upload", 1);
  ASSERT_TRUE(gate.waitUntilHolding());
  module->setInt("/mds/group", 1);  // queued: the module's pending flag is up
  // The next read waits for the set to be applied, which releases the held pause.
  waitForAction();
  EXPECT_EQ(module->getInt("/elf/status"), AwgModule::kStatusFailure);
  EXPECT_TRUE(status().ends_with("Elf upload interrupted.")) << status();
  EXPECT_LT(module->getDouble("/progress"), 1.0);
  EXPECT_EQ(module->getInt("/mds/group"), 1);
}

}  // namespace
}  // namespace vantrel
