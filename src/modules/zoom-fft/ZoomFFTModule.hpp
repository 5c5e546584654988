// The zoom-FFT module ("zoomFFT"): spectra of the demodulated signal of one
// device. For every subscribed demodulator sample stream it keeps the latest
// 2^bit samples and publishes a spectrum wave (grid, filter response, x, y,
// r) under the sample path: growing previews first, then a full-length
// spectrum after every (1 - overlap) x 2^bit new samples, until "loopcount"
// full spectra were made (or for ever when "endless" is set).
//
// Threads: the module thread owns the demodulators' transforms and the
// result tree. A reader on the caller's thread receives the results through
// the transfer hand-over (flags, transfer mutex and condition) of the base.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/types/DeviceType.hpp"
#include "modules/common/math/DemodInfo.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/ModuleSave.hpp"
#include "threading/SharedMaker.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace vantrel {

struct CoreSpectrumWave;
struct VQEvent;

namespace detail {
class BinaryFFT;
}

class ZoomFFTModule : public BasicCoreModule, public SharedMaker<ZoomFFTModule> {
 public:
  static constexpr const char* kModuleName = "zoomFFT";
  // How long a read waits for the module thread to hand the results over.
  static constexpr std::chrono::seconds kReadTimeout{8};
  static constexpr std::chrono::milliseconds kPollTimeout{500};
  // Demodulator indices above this are refused at subscription (the table
  // is indexed by them).
  static constexpr std::uint32_t kMaxDemodIndex = 1023;

  // Called on the module thread after each spectrum was written into the
  // result tree: the sample path and the wave. Must not call the module.
  using SpectrumObserver = std::function<void(const std::string& path, const CoreSpectrumWave& wave)>;

  ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                const std::string& extraText);
  ~ZoomFFTModule() override;

  // Called on the module thread right after the module marked its
  // measurement finished, with the results' mutex held: it may ask the
  // module's finished and progress, nothing else of the module.
  using FinishObserver = std::function<void()>;

  // Before the thread starts.
  void setSpectrumObserver(SpectrumObserver observer) { observer_ = std::move(observer); }
  // Before the thread starts.
  void setFinishObserver(FinishObserver observer) { finishObserver_ = std::move(observer); }
  // The demodulator table: subscribed, order and timeConstant are used
  // (module thread, or while it is stopped).
  const std::vector<DemodInfo>& demodTable() const noexcept { return demods_; }

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return progress_.load(); }
  bool doHasUpdates(std::uint64_t& lastSeen) override { return checkUpdates(lastSeen, lastDataTimestamp_.load()); }
  void readSpecifics(CoreNodeTree& nodes) override;
  // Syncs the session before a subscription: a failed sync is logged and the
  // subscription goes on, but one that timed out ends the command with its
  // failure (the server would not answer the subscribe either).
  void flush() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind) override;
  void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>& info, int kind) override;
  // The restart; an execute of the finished module first drops what the
  // session received while it was finished (a sync).
  void resetState() override;
  void saveSpecifics(const std::string& fileName) override;

 private:
  void onDeviceChanged();
  void onOverlapChanged();
  void restart() { resetStateUnlessFinished(); }
  // The demodulator index of a sample path of this module's form, or none.
  std::optional<std::uint32_t> demodOfSamplePath(const std::string& path, std::string& device) const;
  void processSamples(const VQEvent& event, const std::string& path);
  void processSetting(const VQEvent& event, const std::string& path);
  void publish(const std::string& path, detail::BinaryFFT& fft, std::uint64_t lastTimestamp);
  void serveRead();
  // A read of the finished module: a copy of its results in place of what
  // target holds under their paths; target keeps no other spectrum entry
  // (resultsMutex_ held). On an exception target is unchanged.
  void copyFinishedResults(CoreNodeTree& target) const;
  std::string lowerDevice() const;

  std::atomic<double> progress_{0.0};
  std::shared_ptr<VQEvent> pollEvent_;
  double timebase_ = 1.0 / 210e6;
  CoreNodeTree resultTree_;
  // Result paths that received a spectrum since the last read (module thread).
  std::set<std::string> updatedSinceRead_;
  // Result paths whose last spectrum is a full one that no read has taken
  // (module thread).
  std::set<std::string> unreadFull_;
  std::uint64_t completed_ = 0;
  std::string demodPrefix_;
  std::map<std::string, std::shared_ptr<detail::BinaryFFT>> ffts_;
  std::string device_;
  std::uint64_t bit_ = 15;
  std::uint64_t mode_ = 0;
  std::uint64_t loopCount_ = 1;
  bool endless_ = false;
  bool absolute_ = false;
  double overlap_ = 0.0;
  double settlingTime_ = 0.0;
  double settlingTc_ = 0.0;
  std::int32_t window_ = 1;
  std::vector<DemodInfo> demods_;
  std::atomic<std::uint64_t> lastDataTimestamp_{0};
  DeviceType deviceType_;
  // Held by the module thread while it changes the result tree, and by a
  // reader that copies the results of a finished module.
  std::mutex resultsMutex_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamDouble> overlapParam_;
  std::vector<CoreDemodSample> scratch_;  // one event's samples, reused
  SpectrumObserver observer_;
  FinishObserver finishObserver_;
  ModuleSave save_;
};

}  // namespace vantrel
