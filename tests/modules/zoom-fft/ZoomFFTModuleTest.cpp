// The zoom-FFT module against the simulated data server: the published
// sequence of previews and full spectra, finishing after "loopcount",
// restarts after a break in the data and after a new time constant, reads
// while the module runs, subscriptions and the parameters' own rules.
#include "modules/zoom-fft/ZoomFFTModule.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/NodePath.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "modules/zoom-fft/BinaryFFT.hpp"
#include "sim/SimServer.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"

namespace vantrel {
namespace {

constexpr const char* kDemod0 = "/dev1234/demods/0/sample";
constexpr const char* kDemod1 = "/dev1234/demods/1/sample";
constexpr const char* kTimeConstant0 = "/dev1234/demods/0/timeconstant";
constexpr auto kBound = std::chrono::seconds(60);

// What the module published, in order, as the module thread saw it.
struct Spectrum {
  std::string path;
  std::uint64_t points = 0;
  SpectrumWaveHeader header;
  double dcX = 0.0, dcY = 0.0, dcGrid = 0.0, filterAtFirstBin = 0.0;
  double largestOffDc = 0.0;  // largest r away from DC
};

class SpectrumLog {
 public:
  void add(const std::string& path, const CoreSpectrumWave& wave) {
    Spectrum s;
    s.path = path;
    s.points = wave.sampleCount();
    s.header = wave.header();
    // Complex spectra put DC in the middle, real ones first.
    const std::uint64_t dc = s.header.spectrummode == 0 ? s.points / 2 : 0;
    s.dcX = wave.getSignal("x")[dc];
    s.dcY = wave.getSignal("y")[dc];
    s.dcGrid = wave.getSignal("grid")[dc];
    s.filterAtFirstBin = wave.getSignal("filter")[dc + 1];
    const auto& r = wave.getSignal("r");
    for (std::uint64_t k = 0; k < s.points; ++k) {
      if (k != dc) s.largestOffDc = std::max(s.largestOffDc, r[k]);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    spectra_.push_back(s);
    changed_.notify_all();
  }
  // Waits, bounded, until the list satisfies the condition.
  bool waitFor(const std::function<bool(const std::vector<Spectrum>&)>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return condition(spectra_); });
  }
  std::vector<Spectrum> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spectra_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Spectrum> spectra_;
};

bool isComplete(const Spectrum& s) { return (s.header.flags & zoom_fft::kFlagComplete) != 0; }

std::size_t completeCount(const std::vector<Spectrum>& spectra) {
  return static_cast<std::size_t>(std::count_if(spectra.begin(), spectra.end(), isComplete));
}

// What a read holds under a path, one entry per chunk, oldest first.
struct HandedOver {
  std::uint64_t timestamp = 0;
  bool complete = false;
};

std::vector<HandedOver> handedOver(const CoreNodeTree& tree, const std::string& path) {
  std::vector<HandedOver> out;
  auto found = tree.find(path);
  if (found == tree.end()) return out;
  const auto* node = dynamic_cast<const vqData<CoreSpectrumWave>*>(found->second.get());
  EXPECT_NE(node, nullptr) << path;
  if (node == nullptr) return out;
  for (const auto& chunk : node->chunks()) {
    EXPECT_EQ(chunk->samples.size(), 1u) << path << ": chunk " << out.size();
    if (chunk->samples.empty()) continue;
    const SpectrumWaveHeader& header = chunk->samples.back().header();
    out.push_back({header.timestamp, (header.flags & zoom_fft::kFlagComplete) != 0});
  }
  return out;
}

// The first read of a running module, made after it had published
// `published`: it holds under the path every full spectrum published, one
// chunk each, in order, then at most one preview, and nothing older than
// the newest spectrum published.
void expectNothingLost(const CoreNodeTree& tree, const std::string& path, const std::vector<Spectrum>& published) {
  const std::vector<HandedOver> chunks = handedOver(tree, path);
  ASSERT_FALSE(chunks.empty()) << path;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(chunks[i].timestamp, chunks[i - 1].timestamp) << path << ": chunk " << i;
    }
    if (i + 1 < chunks.size()) {
      EXPECT_TRUE(chunks[i].complete) << path << ": a preview left in chunk " << i << " of " << chunks.size();
    }
  }
  std::uint64_t newest = 0;
  for (const Spectrum& s : published) {
    if (s.path != path) continue;
    newest = std::max(newest, s.header.timestamp);
    if (!isComplete(s)) continue;
    EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(),
                            [&](const HandedOver& c) { return c.complete && c.timestamp == s.header.timestamp; }))
        << path << ": the full spectrum of " << s.header.timestamp << " was lost";
  }
  EXPECT_GE(chunks.back().timestamp, newest) << path;
}

class ZoomFFTWithServer : public ::testing::Test {
 protected:
  ZoomFFTWithServer() {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    module = ZoomFFTModule::create(carrier, *session, "", "");
    module->setSpectrumObserver([this](const std::string& path, const CoreSpectrumWave& wave) {
      log.add(path, wave);
      if (onSpectrum) onSpectrum(log.all().back());
    });
    module->setFinishObserver([this] {
      if (onFinish) onFinish();
    });
    module->start();
  }
  ~ZoomFFTWithServer() override {
    module->stop();
    module.reset();
    session.reset();
    server.stop();
  }

  // Rectangular window: the spectrum of the plain device's constant samples
  // is DC alone.
  void configure(std::int64_t bit, std::int64_t mode, std::int64_t loopCount, bool endless) {
    module->setInt("/bit", bit);
    module->setInt("/mode", mode);
    module->setInt("/window", 0);
    module->setInt("/loopcount", loopCount);
    module->setInt("/endless", endless ? 1 : 0);
  }

  std::vector<std::uint64_t> points(const std::vector<Spectrum>& spectra) {
    std::vector<std::uint64_t> out;
    for (const auto& s : spectra) out.push_back(s.points);
    return out;
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<ZoomFFTModule> module;
  SpectrumLog log;
  // Runs on the module thread after each spectrum (set before execute).
  std::function<void(const Spectrum&)> onSpectrum;
  // Runs on the module thread right after it marked itself finished (set before execute).
  std::function<void()> onFinish;
  bool armed = false;  // module thread only
};

TEST_F(ZoomFFTWithServer, ComplexPreviewsThenLoopCountFullSpectra) {
  testing::LogCapture capture;
  configure(8, 0, 3, false);
  module->subscribe(kDemod0);
  EXPECT_EQ(module->getString("/device"), "dev1234");
  module->execute();
  ASSERT_TRUE(log.waitFor([](const auto& s) { return completeCount(s) >= 3; }));
  EXPECT_TRUE(module->finished());
  EXPECT_EQ(module->progress(), 1.0);

  const auto spectra = log.all();
  // Previews of 16 ... 128 points, then full spectra only, and nothing after
  // the third.
  EXPECT_EQ(points(spectra), (std::vector<std::uint64_t>{15, 31, 63, 127, 255, 255, 255}));
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    const Spectrum& s = spectra[i];
    EXPECT_EQ(s.path, kDemod0);
    EXPECT_EQ(isComplete(s), i >= 4) << i;
    EXPECT_EQ(s.header.flags & zoom_fft::kFlagAbsolute, 0);
    if (i > 0) {
      EXPECT_GT(s.header.timestamp, spectra[i - 1].header.timestamp);
    }
  }
  EXPECT_EQ(capture.count("Finished loop 3 out of 3"), 1u);

  // The plain device's demodulator 0 sends x = 1e-3, y = 0 at the rate the
  // device reports, oscillator 0 at 10 kHz, order 4 and a 10 ms time constant.
  const double rate = server.doubleValue("/dev1234/demods/0/rate").value();
  const Spectrum& full = spectra.back();
  EXPECT_NEAR(full.dcX, 1e-3, 1e-15);
  EXPECT_NEAR(full.dcY, 0.0, 1e-15);
  EXPECT_LT(full.largestOffDc, 1e-15);
  EXPECT_EQ(full.dcGrid, 0.0);
  EXPECT_NEAR(full.header.rate, rate, 1e-9 * rate);
  EXPECT_NEAR(full.header.resolution, rate / 256.0, 1e-9 * rate);
  EXPECT_EQ(full.header.center, 10e3);
  const double y = 2.0 * std::numbers::pi * full.header.resolution * 0.01;
  EXPECT_NEAR(full.filterAtFirstBin, std::pow(1.0 + y * y, -2.0), 1e-12);
  EXPECT_NEAR(full.header.bandwidth, DemodulatorFilter(4).tcToBandwidthNep(0.01), 1e-12);

  // Each full spectrum after the first opened a chunk of its own.
  CoreNodeTree tree;
  module->readNodes(tree);
  auto found = tree.find(kDemod0);
  ASSERT_NE(found, tree.end());
  auto* node = dynamic_cast<vqData<CoreSpectrumWave>*>(found->second.get());
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunkCount(), 3u);
  for (const auto& chunk : node->chunks()) {
    ASSERT_EQ(chunk->samples.size(), 1u);
    EXPECT_EQ(chunk->samples[0].sampleCount(), 255u);
    EXPECT_EQ(chunk->samples[0].header().flags, zoom_fft::kFlagComplete);
  }
  // A read of the finished module into the same tree puts its results in
  // place of those the tree held.
  const std::shared_ptr<VqNode> firstRead = found->second;
  module->readNodes(tree);
  ASSERT_NE(tree.find(kDemod0), tree.end());
  EXPECT_NE(tree.find(kDemod0)->second, firstRead);
  EXPECT_EQ(tree.find(kDemod0)->second->chunkCount(), 3u);

  // Saving the finished results: file name, then save/save = 1.
  testing::TempDir dir;
  module->setString("/save/directory", dir.path().string());
  module->save("zoom");
  EXPECT_TRUE(testing::waitFor([&] { return module->getInt("/save/save") != 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(module->getInt("/save/save"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "zoom_000" / "zoom_00000.mat"));
  EXPECT_EQ(carrier.pop(), nullptr);
}

// A caller polls finished and then reads the progress: at the moment the
// module reads finished, its progress is the full spectrum's already.
TEST_F(ZoomFFTWithServer, TheFinalProgressPrecedesFinished) {
  configure(8, 1, 1, false);
  double progressAtFinish = -1.0;  // module thread, read after the last spectrum
  onFinish = [&] { progressAtFinish = module->progress(); };
  module->subscribe(kDemod0);
  module->execute();
  ASSERT_TRUE(log.waitFor([](const auto& s) { return completeCount(s) >= 1; }));
  EXPECT_EQ(points(log.all()).size(), 5u);  // previews before the full spectrum
  EXPECT_EQ(progressAtFinish, 1.0);
  EXPECT_TRUE(module->finished());
}

TEST_F(ZoomFFTWithServer, AmplitudeSpectraAreOneSided) {
  configure(8, 1, 1, false);
  module->subscribe(kDemod0);
  module->execute();
  ASSERT_TRUE(log.waitFor([](const auto& s) { return completeCount(s) >= 1; }));
  const auto spectra = log.all();
  EXPECT_EQ(points(spectra), (std::vector<std::uint64_t>{9, 17, 33, 65, 129}));
  // |x + iy| = 1e-3 at DC, not doubled.
  EXPECT_NEAR(spectra.back().dcX, 1e-3, 1e-15);
  EXPECT_TRUE(module->finished());
  // The update marker is the timestamp of the last transformed sample.
  std::uint64_t seen = 0;
  EXPECT_TRUE(module->hasUpdates(seen));
  EXPECT_EQ(seen, spectra.back().header.timestamp);
}

TEST_F(ZoomFFTWithServer, ABreakInTheDataRestartsThePreviews) {
  configure(8, 0, 1, true);
  // The first full spectrum arms a loss of five samples in the stream.
  onSpectrum = [this](const Spectrum& s) {
    if (isComplete(s) && !armed) {
      armed = true;
      server.faults().streamGap(kDemod0, 5);
    }
  };
  module->subscribe(kDemod0);
  module->execute();
  // Without a reset no preview would follow a full spectrum.
  ASSERT_TRUE(log.waitFor([](const auto& s) {
    auto first = std::find_if(s.begin(), s.end(), isComplete);
    return first != s.end() && std::any_of(first, s.end(), [](const Spectrum& x) { return x.points == 15; });
  }));
  const auto spectra = log.all();
  auto first = std::find_if(spectra.begin(), spectra.end(), isComplete);
  auto preview = std::find_if(first, spectra.end(), [](const Spectrum& x) { return x.points == 15; });
  EXPECT_FALSE(isComplete(*preview));
  EXPECT_FALSE(module->finished());  // endless
}

TEST_F(ZoomFFTWithServer, ANewTimeConstantRestartsWithIt) {
  configure(8, 0, 1, true);
  module->subscribe(kDemod0);
  module->execute();
  ASSERT_TRUE(log.waitFor([](const auto& s) { return completeCount(s) >= 1; }));
  const double before = DemodulatorFilter(4).tcToBandwidthNep(0.01);
  EXPECT_NEAR(log.all().back().header.bandwidth, before, 1e-12);

  // A read while the module runs hands over what it has so far.
  CoreNodeTree running;
  module->readNodes(running);
  auto handed = running.find(kDemod0);
  ASSERT_NE(handed, running.end());
  EXPECT_GE(handed->second->chunkCount(), 1u);

  // Another client changes the filter; the module follows the pushed value.
  auto other = testing::makeModuleSession(server.port());
  other->connect();
  other->setDouble(NodePath(kTimeConstant0), 0.001);
  const double after = DemodulatorFilter(4).tcToBandwidthNep(0.001);
  ASSERT_TRUE(log.waitFor([&](const auto& s) {
    return std::any_of(s.begin(), s.end(),
                       [&](const Spectrum& x) { return std::abs(x.header.bandwidth - after) < 1e-9; });
  }));
  const auto spectra = log.all();
  auto changed = std::find_if(spectra.begin(), spectra.end(),
                              [&](const Spectrum& x) { return std::abs(x.header.bandwidth - after) < 1e-9; });
  // The new filter starts over with the first preview.
  EXPECT_EQ(changed->points, 15u);
  const double y = 2.0 * std::numbers::pi * changed->header.resolution * 0.001;
  EXPECT_NEAR(changed->filterAtFirstBin, std::pow(1.0 + y * y, -2.0), 1e-12);
  other->disconnect();
}

// The ways a demodulator's spectra start over while the module runs: a
// break in its samples, another client changing its filter, or its rate.
struct Restart {
  const char* name;
  std::function<void(sim::SimServer&, ClientSession&)> make;
};

class ZoomFFTRestart : public ZoomFFTWithServer, public ::testing::WithParamInterface<Restart> {};

// A restart after a full spectrum no read has taken: the previews that
// follow come in a chunk of their own, and grow to full spectra again, so
// one read gives every full spectrum and at most the newest preview.
TEST_P(ZoomFFTRestart, KeepsTheFullSpectrumNoReadHasTaken) {
  configure(8, 0, 1, true);
  module->subscribe(kDemod0);
  module->execute();
  ASSERT_TRUE(log.waitFor([](const auto& s) { return completeCount(s) >= 1; }));
  auto other = testing::makeModuleSession(server.port());
  other->connect();
  GetParam().make(server, *other);
  // A preview after a full spectrum comes only after a restart.
  ASSERT_TRUE(log.waitFor([](const auto& s) {
    auto first = std::find_if(s.begin(), s.end(), isComplete);
    return first != s.end() && std::any_of(first, s.end(), [](const Spectrum& x) { return !isComplete(x); });
  }));
  // The restarted previews grow to full spectra again.
  ASSERT_TRUE(log.waitFor([](const auto& s) {
    auto first = std::find_if(s.begin(), s.end(), isComplete);
    auto preview = std::find_if(first, s.end(), [](const Spectrum& x) { return !isComplete(x); });
    return preview != s.end() && std::any_of(preview, s.end(), isComplete);
  }));
  const std::vector<Spectrum> published = log.all();
  CoreNodeTree tree;
  module->readNodes(tree);
  expectNothingLost(tree, kDemod0, published);
  other->disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    OfOneDemodulator, ZoomFFTRestart,
    ::testing::Values(
        Restart{"Gap", [](sim::SimServer& server, ClientSession&) { server.faults().streamGap(kDemod0, 5); }},
        Restart{"TimeConstant",
                [](sim::SimServer&, ClientSession& other) { other.setDouble(NodePath(kTimeConstant0), 0.001); }},
        Restart{"Order",
                [](sim::SimServer&, ClientSession& other) { other.setInt(NodePath("/dev1234/demods/0/order"), 2); }},
        // A new rate changes the spacing of the timestamps: the break
        // restarts the previews, which then grow to full spectra again.
        Restart{"Rate",
                [](sim::SimServer& server, ClientSession& other) {
                  other.setDouble(NodePath("/dev1234/demods/0/rate"),
                                  server.doubleValue("/dev1234/demods/0/rate").value() / 2);
                }}),
    [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.name); });

// Two demodulators, the second one's samples starting after the first one's
// full spectrum: the second one's node comes then. Each keeps its own
// chunks: the first one's next full spectra open chunks, and no preview of
// the second one is left behind in a chunk of its own.
TEST_F(ZoomFFTWithServer, EachDemodulatorKeepsItsOwnSpectra) {
  constexpr const char* kDemod2 = "/dev1234/demods/2/sample";  // disabled on the plain device
  configure(8, 0, 1, true);
  module->setDouble("/overlap", 0.75);  // full spectra of demodulator 0 every 64 samples
  onSpectrum = [this](const Spectrum& s) {
    if (s.path == kDemod0 && isComplete(s) && !armed) {
      armed = true;
      server.setInteger("/dev1234/demods/2/enable", 1);
    }
  };
  module->subscribe(kDemod0);
  module->subscribe(kDemod2);
  module->execute();
  ASSERT_TRUE(log.waitFor([&](const auto& s) {
    auto second = std::find_if(s.begin(), s.end(), [&](const Spectrum& x) { return x.path == kDemod2; });
    return std::count_if(second, s.end(), [](const Spectrum& x) { return x.path == kDemod0 && isComplete(x); }) >= 2;
  }));
  const std::vector<Spectrum> published = log.all();
  CoreNodeTree tree;
  module->readNodes(tree);
  expectNothingLost(tree, kDemod0, published);
  expectNothingLost(tree, kDemod2, published);
}

TEST_F(ZoomFFTWithServer, SubscriptionsMarkTheDemodulators) {
  module->subscribe(kDemod0);
  module->subscribe(kDemod1);
  module->unsubscribe(kDemod1);
  module->unsubscribe("*");  // a root wildcard leaves the table alone
  module->stop();
  const auto& table = module->demodTable();
  ASSERT_EQ(table.size(), 8u);
  EXPECT_TRUE(table[0].subscribed);
  EXPECT_FALSE(table[1].subscribed);
}

// The module releases a demodulator's filter nodes itself when the caller
// releases the demodulator's samples, also while the caller releases those
// very nodes: nothing of the device stays subscribed, and the module serves on.
TEST_F(ZoomFFTWithServer, ReleasingSamplesWithTheirFilterNodesLeavesNothingSubscribed) {
  struct Case {
    const char* subscribed;
    const char* released;
  };
  const Case cases[] = {
      {kDemod0, kDemod0},
      {"/dev1234/demods/0/*", "/dev1234/demods/0/*"},
      {"*", "/dev1234/*"},
  };
  module->execute();  // the module's own releases restart a running module
  for (const Case& c : cases) {
    module->subscribe(c.subscribed);
    module->unsubscribe(c.released);
    EXPECT_TRUE(module->isThreadActive()) << c.released;
  }
  module->stop();
  EXPECT_FALSE(module->demodTable()[0].subscribed);
  EXPECT_EQ(session->listNodes(NodePaths("/dev1234/*"), 34), std::vector<std::string>{});
}

TEST(ZoomFFTModule, ParameterRules) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  // Made by name, as the C API does.
  std::shared_ptr<CoreModule> module = makeModule(moduleTypeFromName("zoomFFT"), carrier, *session, "", "");
  struct Case {
    const char* path;
    double set;
    double read;
  };
  // Overlap is kept in [0, 0.99]; bit at most 24.
  for (const Case& c : {Case{"/overlap", -1.0, 0.0}, Case{"/overlap", 2.0, 0.99}, Case{"/overlap", 0.5, 0.5}}) {
    module->setDouble(c.path, c.set);
    EXPECT_EQ(module->getDouble(c.path), c.read) << c.set;
  }
  module->setInt("/bit", 40);
  EXPECT_EQ(module->getInt("/bit"), 24);
  // Keywords of the parameter document.
  module->setString("/mode", "phase_derivative");
  EXPECT_EQ(module->getInt("/mode"), 4);
  module->setString("/window", "blackman_harris");
  EXPECT_EQ(module->getInt("/window"), 3);
  EXPECT_EQ(module->getInt("/loopcount"), 1);
  EXPECT_EQ(module->progress(), 0.0);
  EXPECT_TRUE(module->finished());
  module->stop();
}

}  // namespace
}  // namespace vantrel
