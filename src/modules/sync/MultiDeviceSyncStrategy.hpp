// The family strategies of the multi-device sync module. The module makes a
// new strategy for every synchronisation attempt and calls it on its own
// thread only: synchronize once per pass while synchronising, checkSync
// while monitoring, stop on failure or when the user stops, phaseSync on
// request. A strategy holds a reference to its module, which owns it.
// Node access failures propagate out of every operation except checkSync,
// which turns them into false with a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

class MultiDeviceSyncModule;

class MultiDeviceSyncStrategyBase {
 public:
  virtual ~MultiDeviceSyncStrategyBase() = default;
  // One step of the procedure; the module's next run state (1 call again,
  // 2 failed, 3 synchronised).
  virtual std::int32_t synchronize() = 0;
  // True while the group is still synchronised.
  virtual bool checkSync() = 0;
  // Switches the family's synchronisation hardware off.
  virtual void stop() = 0;
  // Once, after the group was claimed and before the first synchronize.
  virtual void initialize() {}
  // Synchronises the oscillator phases where the family can.
  virtual void phaseSync() = 0;
};

// TQ2: external clock for the followers, a common start time one second
// after the latest device time, and a timestamp reset from the first device,
// all in one pass.
class MultiDeviceSyncStrategyTQ2 final : public MultiDeviceSyncStrategyBase {
 public:
  explicit MultiDeviceSyncStrategyTQ2(MultiDeviceSyncModule& module) : module_(module) {}
  std::int32_t synchronize() override;
  bool checkSync() override;
  void stop() override {}
  void phaseSync() override;

 private:
  MultiDeviceSyncModule& module_;
};

// NK: the devices' sync block driven from the first device; a common
// timestamp two seconds ahead of the largest one, loaded on a sync pulse.
// One step per pass; the waits for the sync signal and the pulse are bounded.
class MultiDeviceSyncStrategyNK final : public MultiDeviceSyncStrategyBase {
 public:
  // Passes the sync-signal and the sync-pulse waits take at most (about 5 s
  // and 6 s): a missing cable or pulse fails the attempt instead of keeping
  // the group claimed for good.
  static constexpr std::uint64_t kSyncValidPasses = 50;
  static constexpr std::uint64_t kPulsePasses = 50;
  // Passes of the completion wait before success.
  static constexpr std::uint64_t kCompletionPasses = 51;

  explicit MultiDeviceSyncStrategyNK(MultiDeviceSyncModule& module) : module_(module) {}
  std::int32_t synchronize() override;
  bool checkSync() override;
  void stop() override;
  void phaseSync() override;

 private:
  void enableSync();
  // False when the wait ran out of time (reported).
  bool waitForSyncValid();
  bool setTimestamps();
  bool waitForCompletion();
  void checkBoardRevisions();

  MultiDeviceSyncModule& module_;
  std::uint32_t step_ = 0;
};

// What the VRX and KPGEN procedures share: a step counter and the wait for
// every device's ready bit between two phases.
class SteppedSyncStrategy : public MultiDeviceSyncStrategyBase {
 protected:
  explicit SteppedSyncStrategy(MultiDeviceSyncModule& module) : module_(module) {}

  // Stores the wait, moves to the wait step and restarts the wait counter.
  std::int32_t beginWait(std::uint32_t limitMs, const char* timeoutText, std::uint32_t nextStep);
  // One pass of the wait: the following step once every device is ready,
  // failStep after the time limit; 2 when a device reported an error.
  std::int32_t waitForReady(std::uint32_t failStep);
  // One pass of the wait for every device's clock lock: true once all are
  // locked; after `passes` passes the devices still unlocked are reported
  // and the step becomes failStep.
  bool waitForLock(std::uint64_t passes, std::uint32_t failStep);
  // The phases both procedures share: report, command every device, then
  // wait for their ready bits before `next`.
  std::int32_t calibrateTriggerLine(std::uint32_t next);
  std::int32_t measureTriggerLine(std::uint32_t next);
  std::int32_t prepareTimestamps(std::uint32_t next);
  std::int32_t armTrigger(std::uint32_t next);
  std::int32_t finalize(std::uint32_t next);
  // Synchronised: the first check runs on the module's next pass.
  std::int32_t synchronised();

  MultiDeviceSyncModule& module_;
  std::uint32_t step_ = 0;
  std::string timeoutText_;
  std::uint32_t waitLimitMs_ = 0;
  std::uint32_t waitNextStep_ = 0;
  std::uint32_t waitStep_ = 0;
};

// VRX: external reference clock and a trigger cable from device to device.
class MultiDeviceSyncStrategyVRX final : public SteppedSyncStrategy {
 public:
  static constexpr std::uint32_t kWaitStep = 10;
  static constexpr std::uint32_t kFailStep = 13;
  static constexpr std::uint64_t kLockPasses = 51;

  explicit MultiDeviceSyncStrategyVRX(MultiDeviceSyncModule& module) : SteppedSyncStrategy(module) {
    waitStep_ = kWaitStep;
  }
  std::int32_t synchronize() override;
  bool checkSync() override;
  void stop() override;
  void initialize() override;
  void phaseSync() override;

 private:
  void switchToExternalClock();
  void readTriggerDelays();
  void syncTimestamps();
};

// KPGEN: reference clock nodes, a trigger chain found by pulsing the cable,
// delays from the rest of the loop, and oscillator phase linking. No pass
// blocks the module thread for longer than one chain-search round (500 ms).
class MultiDeviceSyncStrategyKPGEN final : public SteppedSyncStrategy {
 public:
  static constexpr std::uint32_t kWaitStep = 11;
  static constexpr std::uint32_t kFailStep = 14;
  static constexpr std::uint64_t kLockPasses = 201;
  static constexpr std::uint32_t kReferencePolls = 102;
  static constexpr std::int32_t kHopDelay = 3333;

  explicit MultiDeviceSyncStrategyKPGEN(MultiDeviceSyncModule& module) : SteppedSyncStrategy(module) {
    waitStep_ = kWaitStep;
  }
  std::int32_t synchronize() override;
  bool checkSync() override;
  void stop() override;
  void phaseSync() override;

 private:
  void waitForReferenceClock();
  void waitForExternalClock();
  // One round of the chain search (or the closing check) per call.
  void detectTriggerChain();
  void searchRound();
  void closeChain();
  // Clears every trigger, pulses the device at position, pauses and returns
  // the positions whose trigger saw the pulse; empty on a stop request.
  std::vector<std::size_t> pulseFrom(std::size_t position, bool syncWrite, bool& stopped);
  void fail(const char* text);
  void setTriggerDelays();
  void syncTimestamps();

  std::uint32_t referencePolls_ = 0;
  std::vector<std::size_t> chain_;  // device positions in cable order
};

}  // namespace vantrel
