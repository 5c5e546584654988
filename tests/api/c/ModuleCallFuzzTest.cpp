// A careless caller of the module exports: seeded random call sequences over
// every module type against the simulated data server. Parameters get wrong
// types, huge, negative and non-finite numbers, odd texts and odd paths;
// execute, finish, trigger, read, subscribe and clear come in any order. Every
// call must return a code of the result-code table within a generous bound,
// and clearing (or destroying the handle) must end every thread the module
// started. The seed of a failing sequence is printed; VQ_MODULE_FUZZ_SEED
// replays from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t kDefaultSeed = 8080;
constexpr int kSequences = 30;
constexpr int kCallsPerSequence = 24;
// A call that is not back within this bound counts as blocked (module
// commands wait 5 s for their thread, a clear 10 s).
constexpr auto kCallBound = std::chrono::seconds(30);
constexpr std::size_t kCallsShownOnFailure = 12;

const char* const kModuleNames[] = {"sweep",
                                    "zoomFFT",
                                    "trigger",
                                    "record",
                                    "pllAdvisor",
                                    "pidAdvisor",
                                    "deviceSettings",
                                    "precompensationAdvisor",
                                    "saveEngine",
                                    "awgModule",
                                    "impedanceModule",
                                    "multiDeviceSyncModule",
                                    "scopeModule",
                                    "dataAcquisitionModule",
                                    "quantumAnalyzerModule"};

// Paths whose values name files or start file operations: the fuzz leaves
// them alone so that it writes and reads nothing on disk.
bool touchesFiles(const std::string& path) {
  for (const char* word : {"save", "directory", "file", "path", "command", "load", "elf", "upload"}) {
    if (path.find(word) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t baseSeed() {
  if (const char* text = std::getenv("VQ_MODULE_FUZZ_SEED")) return std::strtoull(text, nullptr, 0);
  return kDefaultSeed;
}

class ModuleCallFuzz : public testing::SimHandle {
 protected:
  static void SetUpTestSuite() {
    // Module folders resolve below HOME: a scratch home keeps any default
    // folder the modules create out of the user's.
    home_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("vq-module-fuzz-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*home_);
    ::setenv("HOME", home_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*home_, ignored);
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    sim::SimConfig config;
    config.deviceModel.enabled = true;
    config.pid.enabled = true;
    SimHandle::SetUp();
    startServer(config);
    ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
  }

  // One call: its code must be in the table, its duration within the bound.
  template <class Call>
  VQResult_enum call(const std::string& what, Call&& work) {
    const auto start = std::chrono::steady_clock::now();
    const VQResult_enum result = work();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::ostringstream line;
    line << what << " -> 0x" << std::hex << static_cast<std::uint32_t>(result);
    recent_.push_back(line.str());
    if (recent_.size() > kCallsShownOnFailure) recent_.pop_front();
    const char* text = nullptr;
    EXPECT_EQ(vqAPIGetError(result, &text, nullptr), 0u);
    EXPECT_NE(std::string(text != nullptr ? text : ""), "Unknown error code") << trail();
    EXPECT_LT(elapsed, kCallBound) << trail();
    return result;
  }

  std::string trail() const {
    std::string out = "seed " + std::to_string(seed_) + ", last calls:\n";
    for (const auto& line : recent_) out += "  " + line + "\n";
    return out;
  }

  double oddDouble() {
    static const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    1e300,
                                    -1e300,
                                    1e10,
                                    1.8e19,
                                    9.3e18,
                                    -1.0,
                                    0.0,
                                    1e-300,
                                    std::numeric_limits<double>::denorm_min(),
                                    0.5,
                                    3.0,
                                    1e6};
    if (pick(4) == 0) return std::uniform_real_distribution<double>(-1e4, 1e4)(random_);
    return values[pick(std::size(values))];
  }
  std::int64_t oddInteger() {
    static const std::int64_t values[] = {std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min(),
                                          -1,
                                          0,
                                          1,
                                          2,
                                          7,
                                          std::int64_t{1} << 31,
                                          std::int64_t{1} << 32,
                                          100000000,
                                          -100000000};
    if (pick(4) == 0) return std::uniform_int_distribution<std::int64_t>(-1000, 1000)(random_);
    return values[pick(std::size(values))];
  }
  std::string oddText() {
    switch (pick(7)) {
      case 0: return "";
      case 1: return "dev1234";
      case 2: return "/dev1234/demods/0/sample";
      case 3: return std::string(2000, 'x');
      case 4: return "\xff\xfe\x80 \t\n";
      case 5: return "1e400";
      default: {
        std::string text;
        const std::size_t length = pick(20);
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(' ' + pick(95));
        return text;
      }
    }
  }
  std::string oddPath(const std::vector<std::string>& params) {
    static const char* const odd[] = {"",
                                      "/",
                                      "//",
                                      "/nope",
                                      "/../x",
                                      "/device/",
                                      "x",
                                      "/0/",
                                      "/*",
                                      "/dev1234/demods/0/sample",
                                      "/dev1234/demods/0/sample.r.avg",
                                      "/dev1234/demods/*/sample"};
    if (!params.empty() && pick(5) != 0) return params[pick(params.size())];
    if (pick(3) == 0) return "/" + std::string(300, 'p');
    return odd[pick(std::size(odd))];
  }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  // The module's settable-looking parameter paths, without the file ones.
  std::vector<std::string> parameterPaths(std::uint64_t module) {
    std::vector<char> buffer(1 << 16);
    std::vector<std::string> paths;
    if (vqAPIModListNodes(handle_, module, "*", buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0) != 0) {
      return paths;
    }
    std::istringstream lines(std::string(buffer.data()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && !touchesFiles(line)) paths.push_back(line);
    }
    return paths;
  }

  // Reads the module's results and walks a few chunks of each entry.
  void readAndWalk(std::uint64_t module, const std::string& path) {
    if (call("read " + path, [&] { return vqAPIModRead(handle_, module, path.c_str()); }) != 0) return;
    VQModuleEvent* event = nullptr;
    for (int entry = 0; entry < 20; ++entry) {
      char name[256];
      std::uint32_t valueType = 0;
      std::uint64_t chunks = 0;
      if (call("next node",
               [&] { return vqAPIModNextNode(handle_, module, name, sizeof name, &valueType, &chunks); }) != 0) {
        break;
      }
      for (std::uint64_t k = 0; k < std::min<std::uint64_t>(chunks, 3); ++k) {
        call("chunk", [&] { return vqAPIModGetChunk(handle_, module, k, &event); });
      }
    }
    if (event != nullptr) call("deallocate", [&] { return vqAPIModEventDeallocate(handle_, module, event); });
  }

  // restartsSlowly: a module whose restart waits for data (the sweeper
  // listens 5 s for streams on each restart without subscriptions, and every
  // set restarts a running sweep): it is not executed, so that queued sets
  // cannot add up to a call that blocks for the length of the queue.
  void randomCall(std::uint64_t module, const std::vector<std::string>& params, bool restartsSlowly) {
    const std::string path = oddPath(params);
    switch (pick(14)) {
      case 0:
      case 1:
      case 2: {
        const double value = oddDouble();
        call("set double " + path + " " + std::to_string(value),
             [&] { return vqAPIModSetDoubleData(handle_, module, path.c_str(), value); });
        break;
      }
      case 3:
      case 4: {
        const std::int64_t value = oddInteger();
        call("set integer " + path + " " + std::to_string(value),
             [&] { return vqAPIModSetIntegerData(handle_, module, path.c_str(), value); });
        break;
      }
      case 5: {
        const std::string text = oddText();
        call("set string " + path, [&] { return vqAPIModSetString(handle_, module, path.c_str(), text.c_str()); });
        break;
      }
      case 6: {
        // Room for the widest element type (two doubles), whatever type is named.
        const std::size_t count = pick(5) == 0 ? 100000 : pick(8);
        std::vector<double> values(2 * count + 1, oddDouble());
        const auto type = static_cast<std::int32_t>(pick(11)) - 1;  // -1 .. 9, some unknown
        call("set vector " + path + " type " + std::to_string(type), [&] {
          return vqAPIModSetVector(handle_, module, path.c_str(), values.data(), type,
                                   static_cast<std::uint32_t>(count));
        });
        break;
      }
      case 7: {
        std::int64_t i = 0;
        double d = 0.0;
        char text[64];
        std::int32_t length = 0;
        call("get integer " + path, [&] { return vqAPIModGetInteger(handle_, module, path.c_str(), &i); });
        call("get double " + path, [&] { return vqAPIModGetDouble(handle_, module, path.c_str(), &d); });
        call("get string " + path,
             [&] { return vqAPIModGetString(handle_, module, path.c_str(), text, &length, sizeof text); });
        break;
      }
      case 8:
        if (!restartsSlowly) call("execute", [&] { return vqAPIModExecute(handle_, module); });
        break;
      case 9:
        if (pick(2) == 0) {
          call("finish", [&] { return vqAPIModFinish(handle_, module); });
        } else {
          call("trigger", [&] { return vqAPIModTrigger(handle_, module); });
        }
        break;
      case 10: {
        std::int64_t finished = 0;
        double progress = 0.0;
        call("finished", [&] { return vqAPIModFinished(handle_, module, &finished); });
        call("progress", [&] { return vqAPIModProgress(handle_, module, &progress); });
        break;
      }
      case 11: readAndWalk(module, pick(2) == 0 ? std::string() : path); break;
      case 12: call("subscribe " + path, [&] { return vqAPIModSubscribe(handle_, module, path.c_str()); }); break;
      default: call("unsubscribe " + path, [&] { return vqAPIModUnSubscribe(handle_, module, path.c_str()); }); break;
    }
  }

  static std::filesystem::path* home_;
  std::mt19937_64 random_;
  std::uint64_t seed_ = 0;
  std::deque<std::string> recent_;
};

std::filesystem::path* ModuleCallFuzz::home_ = nullptr;

TEST_F(ModuleCallFuzz, EveryCallReturnsADefinedCodeInTimeAndClearEndsTheModuleThreads) {
  const std::uint64_t first = baseSeed();
  for (int sequence = 0; sequence < kSequences; ++sequence) {
    seed_ = first + static_cast<std::uint64_t>(sequence);
    random_.seed(seed_);
    recent_.clear();
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (VQ_MODULE_FUZZ_SEED replays from it)");
    if (handle_ == nullptr) {
      ASSERT_EQ(vqAPIInit(&handle_), 0u);
      ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
    }
    // Each module type once every 15 sequences, in a seeded order.
    const char* name = kModuleNames[(seed_ * 7) % std::size(kModuleNames)];
    const std::size_t threadsBefore = testing::processThreadCount();
    std::uint64_t module = 0;
    ASSERT_EQ(call(std::string("create ") + name, [&] { return vqAPIModCreate(handle_, &module, name); }), 0u)
        << trail();
    const std::vector<std::string> params = parameterPaths(module);
    if (pick(2) == 0) {
      call("set device", [&] { return vqAPIModSetString(handle_, module, "/device", "dev1234"); });
    }
    const bool restartsSlowly = std::string(name) == "sweep";
    for (int k = 0; k < kCallsPerSequence; ++k) randomCall(module, params, restartsSlowly);

    if (pick(4) == 0) {
      EXPECT_EQ(call("destroy", [&] { return vqAPIDestroy(handle_); }), 0u) << trail();
      handle_ = nullptr;
    } else {
      EXPECT_EQ(call("clear", [&] { return vqAPIModClear(handle_, module); }), 0u) << trail();
      // The handle is gone: every further call fails cleanly.
      std::int64_t finished = 0;
      EXPECT_EQ(call("finished after clear", [&] { return vqAPIModFinished(handle_, module, &finished); }), 0x8000u)
          << trail();
    }
    EXPECT_TRUE(testing::waitForThreadCountAtMost(threadsBefore))
        << testing::processThreadCount() << " threads left of " << threadsBefore << " before " << name << "; "
        << trail();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vantrel
