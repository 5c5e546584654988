// Simulated binmsg data server: a stand-in for the instruments' data server
// that tests start in-process and the demo runs as vq-sim-server. It speaks
// the server side of the binmsg protocol (text hello, framed requests and
// replies, pushed node data) over loopback TCP and serves a node tree per
// simulated device. Asio stays behind the implementation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/DeviceModel.hpp"

namespace vantrel::sim {

struct ScopeShot;

// One XLS scope vector: raw 32-bit words and the extra header (version 0.2,
// 64 bytes) that describes them.
struct XlsScopeVector {
  std::uint64_t timestamp = 0;    // of the shot, in the header
  std::uint32_t interval = 1;     // sample spacing
  std::uint32_t formatFlags = 0;  // bit 16: (real, imaginary) word pairs
  double scale = 1.0;
  double realOnly = 0.0;  // second header double
  std::uint32_t segmentCount = 1;
  std::vector<std::int32_t> words;
};

// One simulated device: serial ("dev1234"), device-type text ("VRXDT") and
// option texts ("MF", "PID", ...).
struct DeviceSetup {
  std::string serial;
  std::string type;
  std::vector<std::string> options;
  bool connected = true;  // false: visible to the server but not yet connected
  // Further integer settings of this device, relative paths such as
  // "extrefs/0/enable"; they hold what is written to them.
  std::vector<std::string> extraIntegerSettings{};
  // What "status/time" reads ahead of the server's device tick (ticks); a
  // timestamp synchronisation of the device's group sets it back to 0.
  std::int64_t timeOffsetTicks = 0;

  // Parses "SERIAL:TYPE[:OPT1,OPT2...]" (options separated by ',' or '+').
  // Throws std::invalid_argument on a malformed text.
  static DeviceSetup parse(const std::string& text);
};

struct SimConfig {
  std::string bindAddress = "127.0.0.1";
  std::uint16_t port = 0;            // 0: ephemeral
  std::vector<DeviceSetup> devices;  // empty: one device dev1234 of type VRXDT

  // Hello. The banner is "vqDataServer V<versionText> revision <revision>,
  // <notice>" (TQ2 family: "vqServer V..."), unless `banner` replaces it.
  bool tq2Mode = false;
  std::string versionText = "23.02";
  std::uint64_t revision = 230241338;                           // decimal revision announced
  std::string banner;                                           // whole line without CR LF; empty: built
  std::uint16_t ackMajor = 23, ackMinor = 2, ackBuild = 41338;  // HelloAck words
  std::uint32_t minClientBuild = 41650;                         // minimum client version 0.0.<this>

  // Device time. The clock runs at clockbase x speedFactor ticks per second
  // of wall time, or only when advanceClock is called (manualClock).
  double clockbase = 60e6;
  double maxDemodRate = 14.0625e6;
  double speedFactor = 1.0;
  bool manualClock = false;

  // Unpaced mode: demodulator streams ignore device time and fill the socket
  // as fast as it drains, in messages of this many samples; several such
  // streams take turns, one message each. With unpacedDoubleStreams the
  // double-valued streams (timestamped doubles) do the same.
  bool unpaced = false;
  std::uint32_t unpacedSamplesPerMessage = 16384;
  bool unpacedDoubleStreams = false;

  // Measurement-module device model. Off: the plain device (fixed sample
  // values, settings applied as written). On: every device gets its family's
  // frequency step and time-constant converter, demodulators that measure the
  // test device through their low-pass filter, impedance units, boxcars,
  // range-step and autorange nodes, frequency-limit tables, the AWG sweep
  // unit, timestamped setting pushes and, for the XLS family, the sync node
  // and demodulator vectors.
  struct DeviceModelConfig {
    bool enabled = false;
    TestDevice testDevice;
    double maxFrequency = 0.0;  // 0: the family's
    // Settings take effect this much device time after the server reads them;
    // a sync is answered once the device has reached the last one.
    double applyLatencySeconds = 0.0;
    std::uint32_t xlsSamplesPerVector = 256;  // demodulator samples per XLS vector
    unsigned awgAutonomousTrigger = 0;        // AWG trigger (0-3) an autonomous sweep pulses
  } deviceModel;

  // AWG cores. After an ELF image arrives at a core's "elf/data", every get
  // of its "elf/progress" moves the progress on by this many percent until
  // 100 (0: the upload never progresses). The revisions are what
  // "system/fpgarevision" and (KPGEN) "system/slaverevision" read.
  struct AwgConfig {
    double progressStep = 50.0;
    std::int64_t fpgaRevision = 99999;
    std::int64_t slaveRevision = 99999;
  } awg;

  // Multi-device synchronisation (see sim/ModelMds.cpp). The group nodes
  // of /vq/mds always lock on a keep-alive write, and a claim that is not
  // renewed lapses. Every device of the VRX family has its trigger-loop
  // block ("system/extclk" and "raw/mds/{start,ready,index,measure,
  // trigdelay,timestamp}"); when enabled every device of any family also
  // has the rest: the other clock nodes and sync blocks, the NK sync signal
  // and the KPGEN trigger cable.
  struct MdsConfig {
    bool enabled = false;
    // KPGEN cable order (device ids): a pulse sent by one device arrives at
    // the next; the last one reaches the first when the cable is closed.
    std::vector<std::string> triggerCable;
    bool cableClosed = true;
    std::vector<std::string> unlockable;    // never lock to the external or reference clock
    std::vector<std::string> neverReady;    // "raw/mds/ready" stays 0 after start codes
    std::vector<std::string> noSyncSignal;  // NK: "raw/mds/syncvalid" stays 0
    std::vector<std::string> noLinkPulse;   // KPGEN: miss the phase-link pulse
    std::int64_t readyValue = 4;            // "raw/mds/ready" after a start code other than 0
    bool lockOnKeepAlive = true;            // false: claims of a group are never granted
    // A group's LOCKED reads 0 again once its claim has not been renewed (a
    // keep-alive write) for this long in device time; 0: claims never lapse.
    // On a manual clock claims lapse only as advanceClock moves it.
    double claimLifetimeSeconds = 10.0;
  } mds;

  // PID and PLL units (see sim/ModelPid.cpp). When enabled every device has
  // `units` PIDs and PLLs with their coefficient, demodulator and limit
  // nodes. A PID's error stream ("pids/N/stream/error", at the rate of
  // "pids/N/stream/rate") carries the residual of a disturbed loop whose
  // noise is least at the optimum coefficients and grows with the relative
  // distance from them; without integral action a static error remains. A
  // PID whose "enable" is 0 streams nothing.
  struct PidConfig {
    bool enabled = false;
    int units = 4;
    double optimumP = 2.0;
    double optimumI = 2e4;
    double optimumD = 0.0;
    double dScale = 1e-5;        // distance unit of D when its optimum is 0
    double noise = 1e-3;         // error amplitude at the optimum
    double staticError = 0.1;    // residual error without integral action (I = 0)
    double maxStreamRate = 1e6;  // error samples per second at most (higher requests are capped)
  } pid;

  unsigned threads = 2;
  std::chrono::milliseconds streamPeriod{5};
  std::uint32_t maxFrameBytes = 256u << 20;  // larger requests close the session
};

enum class WriteKind { Integer, Double, Complex, Bytes, Vector };

// One applied write, in the order the server applied them.
struct WriteRecord {
  std::string path;  // lower case
  WriteKind kind = WriteKind::Integer;
  std::int64_t integer = 0;
  double real = 0.0;
  double imag = 0.0;
  std::string bytes;             // Bytes: the bytes; Vector: the raw elements
  std::uint8_t elementType = 0;  // Vector only
  std::uint64_t applyTick = 0;   // device tick from which the value is in effect
  bool sync = false;             // sent with a Sync* request
  bool transaction = false;      // applied at the end of a transaction
  std::uint64_t session = 0;     // running number of the session
};

class WriteLog {
 public:
  void append(WriteRecord record);
  std::vector<WriteRecord> entries() const;
  std::size_t size() const;
  // Waits (bounded) until at least n records exist.
  bool waitForSize(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<WriteRecord> records_;
};

enum class ReplyFaultKind {
  Delay,            // send the reply after a delay (later requests are served meanwhile)
  Withhold,         // never send the reply
  CloseMidFrame,    // send the first half of the reply's first frame, then close
  MalformedHeader,  // reply header with totalLength below 12
  WrongReference,   // reply under another reference
  ErrorFrame,       // an Error frame with code and text instead of the reply
};

struct ReplyFault {
  ReplyFaultKind kind = ReplyFaultKind::Delay;
  std::chrono::milliseconds delay{0};
  std::uint16_t code = 0;
  std::string text;
};

struct StreamFault {
  std::uint64_t gapSamples = 0;              // skip this many samples once
  std::optional<double> rate;                // continue at this rate (node unchanged)
  std::optional<std::uint64_t> jitterTicks;  // from now on, timestamps move by up to this (0: off)
};

// Faults are armed per request message type (reply faults) or per streamed
// node path (stream faults) and are consumed by the next matching traffic of
// any session; `times` arms a fault for that many matches.
class FaultInjector {
 public:
  void delayReply(std::uint16_t requestType, std::chrono::milliseconds delay, int times = 1);
  void withholdReply(std::uint16_t requestType, int times = 1);
  void closeMidFrame(std::uint16_t requestType, int times = 1);
  void malformedHeader(std::uint16_t requestType, int times = 1);
  void wrongReference(std::uint16_t requestType, int times = 1);
  void errorInsteadOfReply(std::uint16_t requestType, std::uint16_t code, std::string text, int times = 1);
  void streamGap(const std::string& path, std::uint64_t samples);
  void streamRateChange(const std::string& path, double rate);
  // Timestamps of the stream move by a pseudo-random amount of at most this
  // many ticks (kept below half a sample spacing, so they stay increasing).
  void streamJitter(const std::string& path, std::uint64_t ticks);
  void clear();

  // Used by the server.
  std::optional<ReplyFault> takeReplyFault(std::uint16_t requestType);
  std::optional<StreamFault> takeStreamFault(const std::string& path);
  bool hasStreamFaults() const;

 private:
  void arm(std::uint16_t requestType, const ReplyFault& fault, int times);
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::deque<ReplyFault>> replyFaults_;
  std::map<std::string, StreamFault> streamFaults_;
};

class SimServer {
 public:
  explicit SimServer(SimConfig config = {});
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds, listens and starts the I/O threads. Throws std::runtime_error when
  // the address cannot be bound.
  void start();
  // Closes every session and joins the threads; idempotent.
  void stop();
  bool running() const;
  std::uint16_t port() const;
  const SimConfig& config() const;

  WriteLog& writeLog();
  FaultInjector& faults();

  // Client hello lines read so far (newline removed), in arrival order.
  std::vector<std::string> clientHellos() const;
  // The path texts of the ListNodes requests received so far, as sent, in
  // arrival order.
  std::vector<std::string> listedPaths() const;
  std::size_t sessionCount() const;

  // A stalled server: from stallReplies() on, no request of any session is
  // answered; each session's replies are held, in order, until
  // resumeReplies() sends them (faults armed for them apply then). Sessions
  // are still accepted (with their hello) and closed, and streamed or pushed
  // node data goes on.
  void stallReplies();
  void resumeReplies();
  // Replies held by a stall and not yet sent (nor dropped with their session).
  std::size_t heldReplyCount() const;
  // A server that reads nothing (its process stopped): from stallReads() on,
  // no session takes further bytes from its socket (a read already under way
  // completes), so what clients send stays in the socket buffers and their
  // writes stop once those are full. With stallReplies() nothing that was
  // read is answered either. resumeReads() reads on.
  void stallReads();
  void resumeReads();

  // Device time in ticks; advanceClock moves a manual clock (throws
  // std::logic_error when the clock is not manual).
  std::uint64_t deviceTick() const;
  void advanceClock(double seconds);

  // Direct access to node values for test set-up and checks (no write log,
  // no pushes). Paths are case-insensitive. integerValue sees a group claim
  // that has lapsed as a client's get does.
  std::optional<double> doubleValue(const std::string& path) const;
  std::optional<std::int64_t> integerValue(const std::string& path) const;
  std::optional<std::string> bytesValue(const std::string& path) const;
  bool setInteger(const std::string& path, std::int64_t value);
  bool setDouble(const std::string& path, double value);
  // String and byte nodes, and vectors of unsigned 8-bit elements.
  bool setText(const std::string& path, const std::string& value);

  // Sends a node's current value to every session that subscribed it (a
  // device event such as a sync pulse). False when the path is no node.
  bool pushNodeValue(const std::string& path);
  // What the device's "status/time" reads ahead of the device tick from now
  // on. False for an unknown device.
  bool setDeviceTimeOffset(const std::string& device, std::int64_t ticks);

  // Hello banner line as sent (without CR LF).
  std::string bannerLine() const;

  // Scope nodes ("/<device>/scopes/0/wave"): sends node-data messages of
  // value type 35 to every session that subscribed the node, in order; the
  // last packet is what a get returns. False when the path is no scope node.
  bool pushScopeShot(const std::string& path, const ScopeShot& shot);
  // One packet with the frame count the message declares (may be wrong on purpose).
  bool pushScopePacket(const std::string& path, const std::vector<char>& values, std::uint32_t frames);
  // Scope nodes of the XLS family: one vector of value type 71 with its
  // extra header, to every session that subscribed the node.
  bool pushXlsScopeVector(const std::string& path, const XlsScopeVector& vector);

  // Device model only. Nodes matching a pattern ('*' any run) disappear from
  // gets, sets, listings and subscriptions until shown again; returns how
  // many nodes matched.
  std::size_t hideNodes(const std::string& pattern);
  std::size_t showNodes(const std::string& pattern);
  // Scripted bits in the trigger or DIO word of a device's samples, and a
  // scripted signal added to the x component of one demodulator ("/dev/demods/N/sample")
  // or the channels of one auxiliary input ("/dev/auxins/N/sample"). False for
  // an unknown device or path.
  bool scriptBits(const std::string& device, const BitScript& script);
  bool scriptSignal(const std::string& samplePath, const ScriptedSignal& signal);
  void clearScripts(const std::string& device);
  // Tick of the last setting applied to a device (what "raw/stats/sync" reads).
  std::optional<std::uint64_t> lastApplyTick(const std::string& device) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::sim
