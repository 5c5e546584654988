// The multi-device sync module ("multiDeviceSyncModule"): synchronises the
// clocks and timestamps of a group of instruments of one device family and
// then watches that they stay synchronised. The module claims a group
// through the data server's group nodes (LOCKED, KEEPALIVE, STATUS, DEVICES)
// so that two clients never drive the same group, renews its claim while it
// works and hands everything family-specific to a strategy object.
//
// Threads: everything, the parameter callbacks included, runs on the module
// thread; callers only queue parameter sets. Every wait of the module and of
// its strategies is bounded and ends early when the module is asked to stop.
//
// Failures: whatever fails a pass while a synchronisation is under way (a
// start in effect once the group was seen free, a claim, synchronising,
// monitoring; a node access of the module or a strategy included) is
// reported in "message" and takes the failure path on the next pass: status
// -1, the strategy stopped, "start" 0, the group released. Only a failure
// while idle (the group's nodes read for show, with "start" 0, or a group
// held by another client) ends the module thread. A lost connection to the
// data server ends it too, after "status" -1, "start" 0 and a "message"
// naming the loss are set. A module stopped (cleared or destroyed) or
// finished while it holds its group releases it and leaves the group's
// status and the devices as they were, so that another module can recover
// them. After a finish, "start" 0 and an execute, or a change of "group"
// or "devices", ends the synchronisation that the finish left, as it ends
// one under way.
//
// Groups: the module writes KEEPALIVE, LOCKED and DEVICES only for a group
// it claims (LOCKED 0 only for a claim it still holds). STATUS it writes
// also on a group that nobody holds (LOCKED read 0): a start resets a group
// left synchronizing or synchronised to 0 before it claims it, so that a
// recover can no longer take that group over; the failure path of a start
// that never claimed writes -1; the end of a synchronisation left by a
// finish writes 0 (and stops the devices). A group that another client
// holds gets no write. A change of "group" or "devices" by the caller while
// a synchronisation is under way ends it first, as "start" 0 does; a start
// in effect then begins anew. A change of "devices" to the same devices in
// another letter case ends nothing; the new spelling is taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/core/BasicCoreModule.hpp"
#include "modules/sync/SyncClock.hpp"
#include "threading/SharedMaker.hpp"
#include "utils/PlaceholderMap.hpp"

namespace vantrel {

class ModuleParamInt;
class ModuleParamString;
class MultiDeviceSyncStrategyBase;

// Working values of one device of the group.
struct SyncDeviceRecord {
  std::int32_t delay = 0;  // trigger-line delay measured for the device
};

class MultiDeviceSyncModule : public BasicCoreModule, public SharedMaker<MultiDeviceSyncModule> {
 public:
  static constexpr const char* kModuleName = "multiDeviceSyncModule";
  // Passes between two synchronisation checks and between two keep-alive writes.
  static constexpr std::uint16_t kCheckPasses = 21;
  static constexpr std::uint16_t kKeepAlivePasses = 11;
  // A monitoring counter that makes the next pass check at once.
  static constexpr std::uint16_t kCheckNow = 1000;
  // The claim of a group waits at most this many LOCKED reads, kClaimPoll apart
  // (4 s, within the 5 s that callers wait for the module thread).
  static constexpr int kClaimPolls = 400;
  static constexpr std::chrono::milliseconds kClaimPoll{10};
  static constexpr std::chrono::milliseconds kPassPause{100};
  static constexpr std::chrono::milliseconds kIdlePause{10};
  static constexpr std::chrono::milliseconds kHeldRetryPause{2000};

  MultiDeviceSyncModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                        const std::string& extraText);
  ~MultiDeviceSyncModule() override;

  // Replaces the real-time clock; call before the thread starts. The clock
  // must outlive the module.
  void useClock(SyncClock& clock) noexcept { clock_ = &clock; }

  // --- services for the strategies (module thread only) --------------------
  std::size_t deviceCount() const noexcept { return devices_.size(); }
  // The device list; the first entry drives the others.
  const std::vector<PlaceholderMap>& devices() const noexcept { return devices_; }
  // Replaces the device list by a reordering of it (the records follow).
  void reorderDevices(const std::vector<std::size_t>& order);
  std::string deviceId(std::size_t position) const;
  // A device node template filled for the device at position.
  std::string devicePath(std::size_t position, const char* nodeTemplate) const;
  std::int64_t getDeviceInt(std::size_t position, const char* nodeTemplate);
  void setDeviceInt(std::size_t position, const char* nodeTemplate, std::int64_t value);
  std::int64_t syncSetDeviceInt(std::size_t position, const char* nodeTemplate, std::int64_t value);

  std::vector<SyncDeviceRecord>& deviceRecords() noexcept { return records_; }
  const std::vector<std::uint32_t>& families() const noexcept { return families_; }
  std::uint32_t groupFamily() const noexcept { return groupFamily_; }
  double timebase() const noexcept { return timebase_; }
  std::uint64_t& waitCounter() noexcept { return waitCounter_; }
  void setMonitoringCounter(std::uint16_t value) noexcept { monitoringCounter_ = value; }
  std::int64_t& largestSyncTimestamp() noexcept { return largestSyncTimestamp_; }
  std::int32_t runState() const noexcept { return runState_; }
  void setRunState(std::int32_t state) noexcept { runState_ = state; }

  // Logs the text at debug severity and makes it the "message".
  void reportMessage(const std::string& text);
  // Logs the text at debug severity and appends it to the "message".
  void appendMessage(const std::string& text);
  // Compares the device times of every pair of neighbours in the list; false
  // (with a report) at the first pair further apart than tolerance seconds or
  // when a time cannot be read.
  bool checkTimestamps(double tolerance);
  // Pauses the module thread; false when the module was asked to stop meanwhile.
  bool pause(std::chrono::milliseconds duration);

  // Helpers of the trigger-cable families (VRX, KPGEN).
  void setMdsStart(std::int64_t code);
  bool isExternalClockLocked(std::size_t position);
  // Reads every device's ready word (from the second device unless
  // includeFirst); a device with the error bit sets the run state to failed.
  bool allDevicesReady(std::uint32_t mask, bool includeFirst);
  void syncSlowerClocks();
  void prepareTimestampSync();
  void armTimestampTrigger();
  void startMonitoring();

 protected:
  void setup() override;
  void run() override;
  // Releases a group the module still holds (its status stays).
  void teardown() override;
  // Gives the claim up at once (the group's status and the devices stay),
  // so that nothing renews it later; a pending failure takes its path first.
  void onFinish() override;
  double doProgress() override { return 0.0; }

 private:
  // One pass after the commands: the action of the run state, then stop or keep-alive, then phase sync.
  void step();
  // A pass that fails on a lost session: "message" names the loss, "status"
  // -1, "start" 0, readable once the thread has ended; the group cannot be
  // written any more. Does nothing when the session has not lost its
  // connection; raises nothing (what it cannot set, for want of memory,
  // stays as it was).
  void showConnectionLoss();
  // Ends a synchronisation as "start" 0 does: "message" cleared, status 0,
  // the strategy stopped, the group released. Without the claim (after a
  // finish) the group's STATUS and the devices are written only while the
  // group's LOCKED reads 0. With `tolerant` an action that fails is logged
  // and the others still run; otherwise it is raised.
  void endSynchronisation(bool tolerant);
  // Before the caller's change of "group" or "devices" takes effect: a
  // synchronisation under way (from the claim on) ends as "start" 0 ends
  // it, a pending failure takes its path, on the old group and devices.
  void endBeforeChange();
  // Takes the group's DEVICES into "devices" as the module's own update,
  // which ends nothing.
  void adoptGroupDevices();
  // A failure that ended a pass: true when a synchronisation was under way
  // (reported; the next pass takes the failure path), false when the module
  // was idle.
  bool takeStepFailure(const std::exception& failure);
  // The failure path (run state 2); every action is tried on its own, so
  // that one that fails (the node that failed the pass, a lost connection)
  // keeps none of the others from running. Failed actions are logged.
  // Without a claim, the group's STATUS is written only while its LOCKED
  // reads 0, and LOCKED never.
  void failAndRelease();
  void prepare();
  // Writes KEEPALIVE and waits, bounded, for the data server to show LOCKED.
  // False on the bound (reported, run state failed) or on a stop request.
  bool claimGroup();
  bool makeStrategy();
  void setStatus(std::int64_t code);
  void onChangeGroup();
  void onChangeDevices();
  std::string groupPath(const char* nodeTemplate) const { return groupPlaceholders_.apply(nodeTemplate); }
  // Writes 0 to LOCKED; the claim counts as given up even when the write
  // fails. Called only while the claim is held.
  void releaseGroup();

  std::int32_t runState_ = 0;
  std::shared_ptr<MultiDeviceSyncStrategyBase> strategy_;
  std::vector<std::string> deviceIds_;
  std::uint64_t waitCounter_ = 0;
  bool startFlag_ = false;
  PlaceholderMap groupPlaceholders_;
  std::string devicesText_;
  std::uint32_t groupFamily_ = 0;
  std::vector<std::uint32_t> families_;
  double timebase_ = 1.0;
  std::uint16_t monitoringCounter_ = 0;
  std::uint16_t keepAliveCounter_ = 0;
  std::int64_t largestSyncTimestamp_ = 0;
  bool phaseSyncFlag_ = false;
  std::vector<PlaceholderMap> devices_;
  std::vector<SyncDeviceRecord> records_;
  std::shared_ptr<ModuleParamInt> groupParam_;
  std::shared_ptr<ModuleParamString> devicesParam_;
  std::shared_ptr<ModuleParamInt> startParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::shared_ptr<ModuleParamString> messageParam_;
  std::shared_ptr<ModuleParamInt> recoverParam_;
  std::shared_ptr<ModuleParamInt> phaseSyncParam_;
  SyncClock* clock_ = &steadySyncClock();
  // KEEPALIVE was written to claim the group and the group not released since.
  bool claimHeld_ = false;
  // This pass read the group's LOCKED as 0 (no other client holds it).
  bool groupSeenFree_ = false;
  // Set while the module itself writes "devices" from the group's DEVICES.
  bool adoptingGroupDevices_ = false;
  // A finish came while a synchronisation was under way: the claim is given
  // up, the devices and the strategy stay until the synchronisation is
  // ended, claimed again, or the group is found held by another client.
  bool finishedUnderWay_ = false;
};

}  // namespace vantrel
