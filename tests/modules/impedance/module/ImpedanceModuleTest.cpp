// The impedance module against the simulated data server: parameters and
// the device family, compensation steps with their device preparation,
// checks and validation, the transfer to the device, and user compensation
// files. The sweep of a trace is a fake that answers with the impedance the
// test connects; one test runs a step with the real sweeper.
#include "modules/impedance/module/ImpedanceModule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/common/NodePath.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/impedance/calib/CompensationFile.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "sim/SimServer.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/ParamWriteGate.hpp"
#include "support/RefusedThreadStarts.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {
namespace {

constexpr const char* kNk = "dev1234";
constexpr const char* kVrx = "dev2345";

// What the test connects to the fake sweep, and what the module asked of it.
struct FakeSweepState {
  std::mutex mutex;
  std::function<std::complex<double>(double f)> impedance = [](double) { return std::complex<double>(0.5, 0); };
  std::function<void()> duringMeasure;
  // Keeps polling after duringMeasure until the module abandons the sweep.
  bool pollUntilInterrupted = false;
  std::vector<CalibrationSweepSettings> configured;
  int measured = 0;
};

class FakeSweep final : public CalibrationSweep {
 public:
  explicit FakeSweep(std::shared_ptr<FakeSweepState> state) : state_(std::move(state)) {}
  void configure(const CalibrationSweepSettings& settings, const std::function<bool()>&) override {
    std::lock_guard lock(state_->mutex);
    state_->configured.push_back(settings);
    settings_ = settings;
  }
  std::optional<CalibrationSweepResult> measure(const CalibrationSweepPoll& poll) override {
    std::function<std::complex<double>(double)> z;
    std::function<void()> during;
    bool untilInterrupted = false;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->measured;
      z = state_->impedance;
      during = state_->duringMeasure;
      untilInterrupted = state_->pollUntilInterrupted;
    }
    poll.beforeWait();
    if (during) during();
    if (untilInterrupted)
      testing::waitFor([&] {
        poll.beforeWait();
        return false;
      });
    poll.afterWait(1.0);
    CalibrationSweepResult r;
    const auto n = static_cast<std::size_t>(settings_.sampleCount);
    for (std::size_t i = 0; i < n; ++i) {
      const double f = settings_.start * std::pow(settings_.stop / settings_.start,
                                                  n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0);
      const std::complex<double> v = z(f);
      r.grid.push_back(f);
      r.realz.push_back(v.real());
      r.imagz.push_back(v.imag());
      r.flags.push_back(0);
      r.voltageX.push_back(0.1);
      r.voltageY.push_back(0.0);
      r.currentX.push_back(1e-3);
      r.currentY.push_back(0.0);
    }
    return r;
  }
  void finish() noexcept override {}

 private:
  std::shared_ptr<FakeSweepState> state_;
  CalibrationSweepSettings settings_;
};

sim::SimConfig impedanceServerConfig() {
  sim::SimConfig config;
  config.deviceModel.enabled = true;
  config.devices = {sim::DeviceSetup::parse(std::string(kNk) + ":NKDT"),
                    sim::DeviceSetup::parse(std::string(kVrx) + ":VRXDT")};
  return config;
}

std::string path(const std::string& device, const std::string& relative) { return "/" + device + "/" + relative; }

class ImpedanceWithServer : public ::testing::Test {
 protected:
  ImpedanceWithServer() : server_(impedanceServerConfig()) {
    server_.start();
    session_ = testing::makeModuleSession(server_.port());
    session_->connect();
  }
  ~ImpedanceWithServer() override {
    if (module_) module_->stop();
    module_.reset();
    session_.reset();
    server_.stop();
  }

  // The module with the fake sweep, running and executed, on a device.
  void make(const std::string& device) {
    ImpedanceModuleSeams seams;
    seams.makeSweep = [state = sweep_](threading::ExceptionCarrier&, ClientSession&, const std::string&,
                                       const std::string&) { return std::make_unique<FakeSweep>(state); };
    seams.sleep = [](std::chrono::milliseconds) {};
    module_ = ImpedanceModule::create(carrier_, *session_, dir_.path().string(), std::string(), std::move(seams));
    module_->start();
    module_->execute();
    module_->setString("/device", device);
    module_->setInt("/freq/samplecount", 21);
  }
  // Waits until every queued parameter set was applied on the module thread,
  // so the module's members can be inspected.
  void flush() { module_->getInt("/mode"); }
  void connect(std::function<std::complex<double>(double)> impedance) {
    std::lock_guard lock(sweep_->mutex);
    sweep_->impedance = std::move(impedance);
  }
  // Sets a command parameter and waits until the module took it back.
  void command(const char* name) {
    module_->setInt(name, 1);
    ASSERT_TRUE(testing::waitFor([&] { return module_->getInt(name) == 0; })) << name;
  }
  // The message once the pass after the command republished it.
  std::string message() {
    std::string text;
    testing::waitFor([&] {
      text = module_->getString("/message");
      return !text.empty();
    });
    return text;
  }
  std::vector<sim::WriteRecord> writesTo(const std::string& lowerPath) {
    std::vector<sim::WriteRecord> out;
    for (auto& w : server_.writeLog().entries())
      if (w.path == lowerPath) out.push_back(w);
    return out;
  }
  // Index of the first write to the path at or after from; npos when none.
  static std::size_t indexOf(const std::vector<sim::WriteRecord>& log, const std::string& lowerPath,
                             std::size_t from = 0) {
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].path == lowerPath) return i;
    return std::string::npos;
  }

  testing::TempDir dir_;
  sim::SimServer server_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<FakeSweepState> sweep_ = std::make_shared<FakeSweepState>();
  std::shared_ptr<ImpedanceModule> module_;
};

TEST_F(ImpedanceWithServer, MadeByNameWithTheDocumentedDefaults) {
  std::shared_ptr<CoreModule> made =
      makeModule(moduleTypeFromName("impedanceModule"), carrier_, *session_, dir_.path().string(), "");
  ASSERT_NE(std::dynamic_pointer_cast<ImpedanceModule>(made), nullptr);
  // The parameters report their own defaults until a device is chosen.
  EXPECT_EQ(made->getDouble("/freq/start"), 0.0);
  EXPECT_EQ(made->getDouble("/freq/stop"), 0.0);
  EXPECT_EQ(made->getInt("/freq/samplecount"), 201);
  EXPECT_EQ(made->getDouble("/loads/1/c"), 6.57e-15);
  EXPECT_EQ(made->getDouble("/loads/3/r"), 1e6);
  EXPECT_EQ(made->getInt("/validation"), 1);
  EXPECT_EQ(made->getString("/directory"), dir_.path().string());
  EXPECT_THROW(made->setInt("/status", 1), VQException);
  made->setInt("/calibrate", 5);
  EXPECT_EQ(made->getInt("/calibrate"), 1);  // clamped to 0..1
  made->setString("/device", kNk);
  EXPECT_EQ(made->getDouble("/freq/start"), 80.0);
  EXPECT_EQ(made->getDouble("/freq/stop"), 5e6);  // the simulated device's maximum is below 10 MHz
  made->stop();
}

TEST_F(ImpedanceWithServer, DeviceFamilyModesAndSweepSettings) {
  make(kNk);
  flush();
  const impedance::RangeLists& lists = module_->rangeLists();
  EXPECT_EQ(lists.internal.size(), 36u);
  EXPECT_EQ(lists.standard.size(), 3u);
  EXPECT_EQ(lists.highImpedance.size(), 6u);
  module_->setString("/device", kVrx);
  module_->setString("/device", kNk);  // twice the same: not twice as many settings
  flush();
  EXPECT_EQ(module_->rangeLists().internal.size(), 36u);
  EXPECT_EQ(module_->boardCorrection().size(), impedance::kBoardCorrectionPoints);  // revision 1.4

  module_->setInt("/openstep", 1);
  module_->setInt("/mode", 1);
  flush();
  EXPECT_EQ(module_->mode(), 3);
  EXPECT_EQ(module_->getInt("/expectedstatus"), 3);
  EXPECT_EQ(module_->getInt("/step"), 0);
  module_->setInt("/openstep", 0);
  module_->setInt("/highimpedanceload", 1);
  module_->setInt("/mode", 4);
  EXPECT_EQ(module_->getInt("/expectedstatus"), 12);
  EXPECT_EQ(module_->getInt("/step"), 2);

  // Into the internal mode and out again: the load capacitances follow.
  module_->setInt("/mode", 16);
  EXPECT_EQ(module_->getDouble("/loads/0/c"), 0.0);
  EXPECT_EQ(module_->getDouble("/loads/2/c"), 6.57e-15);
  module_->setInt("/mode", 5);
  EXPECT_EQ(module_->getDouble("/loads/2/c"), 0.0);

  module_->setInt("/freq/samplecount", 2000);
  EXPECT_EQ(module_->getInt("/freq/samplecount"), 1500);
  ASSERT_TRUE(testing::waitFor([&] {
    const std::string text = module_->getString("/message");
    return text.ends_with("Maximum 1500 points are allowed for the user compensation.");
  }));
  module_->setDouble("/freq/stop", 6e6);
  ASSERT_TRUE(testing::waitFor(
      [&] { return module_->getString("/message").ends_with("Please choose a stop frequency below 5 MHz."); }));
  EXPECT_EQ(module_->getDouble("/freq/stop"), 6e6);  // reported, not corrected
}

TEST_F(ImpedanceWithServer, ShortLoadCompensationIsWrittenToTheDevice) {
  make(kNk);
  module_->setInt("/mode", 5);
  ASSERT_EQ(module_->getInt("/expectedstatus"), 5);
  command("/calibrate");
  EXPECT_EQ(module_->getInt("/status"), 1);
  EXPECT_EQ(module_->getInt("/step"), 2);
  EXPECT_NE(message().find("Calibration step SHORT successfully finished."), std::string::npos);
  {
    std::lock_guard lock(sweep_->mutex);
    ASSERT_EQ(sweep_->configured.size(), 1u);
    const CalibrationSweepSettings& s = sweep_->configured[0];
    EXPECT_EQ(s.start, 80.0);
    EXPECT_EQ(s.stop, 5e6);
    EXPECT_EQ(s.sampleCount, 21);
    EXPECT_EQ(s.impedancePath, "/dev1234/imps/0/sample");
    EXPECT_EQ(s.currentDemodPath, "/dev1234/demods/1/sample");  // the unit's current demodulator
    EXPECT_EQ(sweep_->measured, 1);  // only the first standard setting is measured with the short
  }

  connect([](double) { return std::complex<double>(1000.0, 0); });
  command("/calibrate");
  EXPECT_EQ(module_->getInt("/status"), 5);
  EXPECT_EQ(module_->getInt("/step"), 2);
  EXPECT_EQ(sweep_->measured, 4);
  // The load traces ran with manual input ranges; the range control is
  // automatic again afterwards, and the drive is back where it was.
  const auto autoRange = writesTo("/dev1234/imps/0/auto/inputrange");
  ASSERT_FALSE(autoRange.empty());
  EXPECT_EQ(autoRange.back().integer, 1);
  EXPECT_EQ(writesTo("/dev1234/sigouts/0/amplitudes/0").back().real, 0.1);
  EXPECT_EQ(writesTo("/dev1234/sigouts/0/range").back().real, 1.0);

  server_.writeLog().clear();
  command("/todevice");
  EXPECT_NE(message().find("Transfer to device succeeded."), std::string::npos);
  const auto log = server_.writeLog().entries();
  const std::size_t image = indexOf(log, "/dev1234/raw/impedance/calib/user/binarydata");
  ASSERT_NE(image, std::string::npos);
  std::vector<std::uint8_t> expected;
  module_->calibrationData().writeDeviceImage(expected);
  EXPECT_EQ(log[image].kind, sim::WriteKind::Vector);
  EXPECT_EQ(log[image].bytes, std::string(expected.begin(), expected.end()));
  const char* enables[] = {"/dev1234/imps/0/enable", "/dev1234/imps/0/calib/internal/enable",
                           "/dev1234/imps/0/calib/user/enable", "/dev1234/imps/0/auto/inputrange",
                           "/dev1234/imps/0/auto/bw"};
  ASSERT_GE(log.size(), image + 6);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(log[image + 1 + i].path, enables[i]);
    EXPECT_EQ(log[image + 1 + i].integer, 1);
  }
  // Settings 1 and 2 take the short and open of setting 0.
  const impedance::CalibData& data = module_->calibrationData();
  ASSERT_EQ(data.TRACES.size(), 3u);
  EXPECT_EQ(data.TRACES[1].FLAGS, 0x30u);
  EXPECT_EQ(data.TRACES[1].SHORT, data.TRACES[0].SHORT);
  EXPECT_EQ(data.MODE, 5u);
  EXPECT_EQ(data.POINTS, 21);
  // A second transfer of the same compensation keeps one range per trace.
  command("/todevice");
  EXPECT_EQ(module_->calibrationData().TRACES[2].CURRENTRANGES, (std::vector<float>{1e-6F}));
}

TEST_F(ImpedanceWithServer, RefusedLoadsAndFailedTracesEndTheCommand) {
  make(kNk);
  struct Case {
    std::int64_t mode;
    double r1, r2;
    const char* text;
  };
  for (const Case& c : {Case{8, 10, 99, "Load values R1 and R2 are too close to each other."},
                        Case{8, 0.0999, 1000, "Load R1 is too close to the Short. Please set it above 100m&#8486;."}}) {
    module_->setInt("/mode", c.mode);
    module_->setDouble("/loads/0/r", c.r1);
    module_->setDouble("/loads/1/r", c.r2);
    server_.writeLog().clear();
    command("/calibrate");
    EXPECT_NE(message().find(c.text), std::string::npos) << c.text;
    EXPECT_TRUE(writesTo("/dev1234/imps/0/enable").empty());  // the step never started
  }
  module_->setInt("/mode", 5);
  module_->setInt("/highimpedanceload", 1);
  module_->setDouble("/loads/3/r", 97999);
  command("/calibrate");
  EXPECT_EQ(message(), "Second load is too small. Please use a resistor >= 100k&#8486; for second load.");
  module_->setInt("/highimpedanceload", 0);

  // A short that measures 11 Ohm is refused.
  connect([](double) { return std::complex<double>(11.0, 0); });
  command("/calibrate");
  EXPECT_EQ(module_->getInt("/status"), 0);
  const std::string text = message();
  EXPECT_NE(text.find("Measurement Rs = 11.00 &#8486;, (target 0 &#8486;), Ls = NaN"), std::string::npos) << text;
  EXPECT_NE(text.find("Calibration failed. Too big measurement value during calibration."), std::string::npos);
  EXPECT_EQ(writesTo("/dev1234/sigouts/0/amplitudes/0").back().real, 0.1);  // drive put back after a failure

  // An open of 900 kOhm is too small; the open step's frequency limits are
  // put back all the same.
  module_->setInt("/mode", 3);
  module_->setInt("/step", 1);
  connect([](double) { return std::complex<double>(9e5, 0); });
  // One limit node refuses the restore: the others are put back all the same.
  const std::string refused = path(kNk, "raw/impedance/calib/freqlimit4t/0/freq");
  {
    std::lock_guard lock(sweep_->mutex);
    sweep_->duringMeasure = [&] { server_.hideNodes(refused); };
  }
  server_.writeLog().clear();
  command("/calibrate");
  server_.showNodes(refused);
  EXPECT_EQ(writesTo(refused).size(), 1u);
  const std::string open = message();
  EXPECT_NE(open.find("Measurement Rp = 900.00 k&#8486;, (target 1000 P&#8486;), Cp = NaN"), std::string::npos) << open;
  EXPECT_NE(open.find("Too small measurement value during calibration."), std::string::npos);
  const auto limits = writesTo("/dev1234/raw/impedance/calib/freqlimit4t/1/freq");
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].real, 300000.0);
  EXPECT_EQ(limits[1].real, 1e6);  // the device's own limit again
  EXPECT_EQ(writesTo("/dev1234/raw/impedance/calib/freqlimit2t/7/range").size(), 2u);
}

TEST_F(ImpedanceWithServer, InternalCalibrationGoesToTheInternalNode) {
  make(kNk);
  module_->setInt("/validation", 0);
  module_->setInt("/mode", 16);
  ASSERT_EQ(module_->getInt("/expectedstatus"), 13);
  server_.writeLog().clear();
  command("/calibrate");
  ASSERT_EQ(module_->getInt("/status"), 1);
  // Nine four-terminal and three two-terminal settings take the short.
  EXPECT_EQ(sweep_->measured, 12);
  // The two-terminal pass switched the voltage input off and the device to
  // two-terminal mode, and both back.
  const auto inputOn = writesTo("/dev1234/sigins/0/on");
  ASSERT_EQ(inputOn.size(), 2u);
  EXPECT_EQ(inputOn[0].integer, 0);
  EXPECT_EQ(inputOn[1].integer, 1);
  EXPECT_EQ(writesTo("/dev1234/imps/0/mode").back().integer, 0);
  EXPECT_EQ(server_.integerValue(path(kNk, "imps/0/calib/internal/enable")), 0);
  command("/calibrate");  // step 2
  command("/calibrate");  // step 3
  ASSERT_EQ(module_->getInt("/status"), 13);
  server_.writeLog().clear();
  command("/todevice");
  EXPECT_EQ(writesTo("/dev1234/raw/impedance/calib/internal/binarydata").size(), 1u);
  EXPECT_TRUE(writesTo("/dev1234/raw/impedance/calib/user/binarydata").empty());
  EXPECT_TRUE(writesTo("/dev1234/imps/0/calib/user/enable").empty());
  EXPECT_EQ(writesTo("/dev1234/imps/0/calib/internal/enable").size(), 1u);
  EXPECT_EQ(module_->calibrationData().TRACES.size(), 36u);
}

TEST_F(ImpedanceWithServer, ChangedSettingsArePutBackOrInvalidate) {
  make(kNk);
  module_->setInt("/mode", 5);
  command("/calibrate");
  ASSERT_EQ(module_->getInt("/status"), 1);
  // Between steps: the cable length is put back and the step goes on.
  server_.setInteger(path(kNk, "system/impedance/calib/cablelength"), 3);
  connect([](double) { return std::complex<double>(1000.0, 0); });
  command("/calibrate");
  EXPECT_EQ(module_->getInt("/status"), 5);
  EXPECT_NE(message().find("Reseted following parameters as they were changed between compensation steps:\n"
                           "Please do not change the cable length during compensation."),
            std::string::npos);
  EXPECT_EQ(server_.integerValue(path(kNk, "system/impedance/calib/cablelength")), 1);

  // During a step: the compensation is invalid.
  module_->setInt("/step", 0);
  connect([](double) { return std::complex<double>(0.5, 0); });
  {
    std::lock_guard lock(sweep_->mutex);
    sweep_->duringMeasure = [this] { server_.setInteger(path(kNk, "imps/0/current/inputselect"), 1); };
  }
  command("/calibrate");
  EXPECT_EQ(module_->getInt("/status"), 0);
  EXPECT_EQ(message(),
            "Calibration data were invalidated as some settings changed during compensation.\n"
            "Please do not change the current input during compensation.");
  // An incomplete compensation is not transferred.
  server_.writeLog().clear();
  command("/todevice");
  EXPECT_TRUE(writesTo("/dev1234/raw/impedance/calib/user/binarydata").empty());
}

TEST_F(ImpedanceWithServer, AParameterSetWhileATraceIsMeasuredInterruptsTheStep) {
  make(kNk);
  module_->setInt("/mode", 5);
  std::thread setter;
  {
    std::lock_guard lock(sweep_->mutex);
    sweep_->pollUntilInterrupted = true;
    // The set waits for the module thread, which is busy with the step.
    sweep_->duringMeasure = [&] { setter = std::thread([&] { module_->setString("/comment", "unrelated"); }); };
  }
  command("/calibrate");
  setter.join();
  EXPECT_EQ(module_->getInt("/status"), 0);
  EXPECT_NE(message().find("Calibration interrupted."), std::string::npos);
  EXPECT_EQ(module_->getString("/comment"), "unrelated");  // applied after the step
}

TEST_F(ImpedanceWithServer, ADeviceWithoutRangesNeverSwitchesAnEmptyCompensationOn) {
  make(kVrx);
  module_->setInt("/mode", 5);
  command("/calibrate");
  module_->setInt("/step", 2);
  command("/calibrate");
  ASSERT_EQ(module_->getInt("/status"), 5);
  EXPECT_EQ(sweep_->measured, 0);
  server_.writeLog().clear();
  command("/todevice");
  EXPECT_NE(message().find("Transfer to device failed"), std::string::npos);
  EXPECT_TRUE(writesTo("/dev2345/imps/0/calib/user/enable").empty());
  EXPECT_TRUE(writesTo("/dev2345/imps/0/enable").empty());
}

TEST_F(ImpedanceWithServer, AFailingDeviceAccessEndsTheCommandNotTheModule) {
  make(kNk);
  module_->setInt("/mode", 5);
  ASSERT_EQ(server_.hideNodes(path(kNk, "system/impedance/filter")), 1u);
  command("/calibrate");
  EXPECT_NE(message().find("device access failed"), std::string::npos);
  EXPECT_TRUE(module_->isThreadActive());
  server_.showNodes(path(kNk, "system/impedance/filter"));
  command("/calibrate");
  EXPECT_EQ(module_->getInt("/status"), 1);
}

// One trace of two points.
const char* kOneTraceDocument = R"({"HEADER": {"MODE": "SL", "DEVICE": "dev1234", "POINTS": 2},
  "TRACES": [{"CONDITION": {"VOLTAGERANGES": [3], "CURRENTRANGES": [0.01], "LOADRC": [1000, 0]},
              "TRACE": {"FREQUENCY": [1000, 2000], "SHORT": [[0.1, 0.2], [0.1, 0.3]],
                        "LOAD": [[1000, 1], [1000, 2]]}}]})";

TEST_F(ImpedanceWithServer, LoadingAUserCompensationFile) {
  make(kNk);
  std::ofstream(dir_.path() / "x.cal") << kOneTraceDocument;
  module_->setString("/path", dir_.path().string());
  module_->setString("/filename", "x");
  server_.writeLog().clear();
  command("/load");
  EXPECT_EQ(message(), "Successfully loaded user compensation 'x.cal'.");
  const auto log = server_.writeLog().entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/dev1234/raw/impedance/calib/user/binarydata");
  EXPECT_EQ(log[0].bytes.size(), 820u);
  EXPECT_EQ(log[1].path, "/dev1234/system/impedance/calib/internal/store");
  EXPECT_EQ(log[1].integer, 1);

  struct Case {
    const char* filename;
    const char* content;  // null: no file
    const char* text;
  };
  std::ofstream(dir_.path() / "empty.cal") << "";
  for (const Case& c :
       {Case{"missing", nullptr, "File 'missing.cal' does not exist."},
        Case{"empty", "",
             "Failed to load user compensation 'empty.cal'. \nPlease make sure you are using an original "
             "compensation file."},
        Case{"", nullptr, "Please choose a file to load a user compensation."}}) {
    module_->setString("/filename", c.filename);
    server_.writeLog().clear();
    command("/load");
    EXPECT_EQ(message(), c.text);
    EXPECT_EQ(server_.writeLog().size(), 0u) << c.text;
  }
}

TEST_F(ImpedanceWithServer, SavingTheDeviceUserCompensation) {
  make(kNk);
  module_->setString("/path", dir_.path().string());
  module_->setString("/filename", "s");
  command("/save");
  EXPECT_EQ(message(), "No valid user compensation found.");
  // Marked valid, but the document is empty: nothing to save, no file.
  ASSERT_TRUE(server_.setText(path(kNk, "system/impedance/calib/user/data"), ""));
  server_.setInteger(path(kNk, "system/impedance/calib/user/valid"), 1);
  command("/save");
  EXPECT_EQ(message(), "No valid user compensation found.");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "s.cal"));
  ASSERT_TRUE(server_.setText(path(kNk, "system/impedance/calib/user/data"), kOneTraceDocument));
  command("/save");
  EXPECT_EQ(message(), "Successfully saved user compensation as 's.cal'.");
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(impedance::readCompensationFile(dir_.path() / "s.cal", bytes), impedance::CompensationFileStatus::ok);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kOneTraceDocument);

  // A save that fails part-way is reported and keeps the old file whole.
  ASSERT_TRUE(server_.setText(path(kNk, "system/impedance/calib/user/data"), kOneTraceDocument + std::string(" ")));
  struct Failure {
    testing::FileFault fault;
    const char* text;
  };
  for (const Failure& f : {Failure{{testing::FileFault::atOpen, "s.cal", 0, ENOSPC},
                                   "Cannot open file s.cal. Failed to save compensation data."},
                           Failure{{testing::FileFault::afterBytes, "s.cal", 100, ENOSPC},
                                   "Cannot write file s.cal. Failed to save compensation data."}}) {
    {
      testing::FailingFileWrites faults(f.fault);
      command("/save");
      EXPECT_GT(faults.failures(), 0u);
    }
    EXPECT_EQ(message(), f.text);
    ASSERT_EQ(impedance::readCompensationFile(dir_.path() / "s.cal", bytes), impedance::CompensationFileStatus::ok);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kOneTraceDocument) << f.text;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << f.text;
  }
}

// A caller polls a command flag until it is back at 0 and then reads the
// command's outcome. The module thread is held right after it lowered the
// flag: what the caller reads then must already be the outcome (message and
// status), the same as once the module's pass has ended.
enum class CommandScene { kShortStep, kRefusedLoads, kDeviceAccessFails, kTransfer, kLoad, kSave };

struct CommandOutcomeCase {
  const char* name;
  CommandScene scene;
  const char* flag;
  const char* text;  // part of the outcome's message
};

void PrintTo(const CommandOutcomeCase& c, std::ostream* out) { *out << c.name; }

class ImpedanceCommandOutcome : public ImpedanceWithServer, public ::testing::WithParamInterface<CommandOutcomeCase> {
 protected:
  // Sets the scene of the case; the command itself is not yet given.
  void prepare(CommandScene scene) {
    make(kNk);
    module_->setString("/path", dir_.path().string());
    switch (scene) {
      case CommandScene::kShortStep: module_->setInt("/mode", 5); break;
      case CommandScene::kRefusedLoads:
        module_->setInt("/mode", 8);
        module_->setDouble("/loads/0/r", 10);
        module_->setDouble("/loads/1/r", 99);
        break;
      case CommandScene::kDeviceAccessFails:
        module_->setInt("/mode", 5);
        ASSERT_EQ(server_.hideNodes(path(kNk, "system/impedance/filter")), 1u);
        break;
      case CommandScene::kTransfer:
        module_->setInt("/mode", 5);
        command("/calibrate");
        connect([](double) { return std::complex<double>(1000.0, 0); });
        command("/calibrate");
        ASSERT_EQ(module_->getInt("/status"), 5);
        break;
      case CommandScene::kLoad:
        std::ofstream(dir_.path() / "x.cal") << kOneTraceDocument;
        module_->setString("/filename", "x");
        break;
      case CommandScene::kSave:
        ASSERT_TRUE(server_.setText(path(kNk, "system/impedance/calib/user/data"), kOneTraceDocument));
        server_.setInteger(path(kNk, "system/impedance/calib/user/valid"), 1);
        module_->setString("/filename", "s");
        break;
    }
    flush();
  }
  struct Outcome {
    std::string message;
    std::int64_t status;
  };
  Outcome outcome() { return {module_->getString("/message"), module_->getInt("/status")}; }
};

TEST_P(ImpedanceCommandOutcome, IsInPlaceWhenTheFlagDrops) {
  const CommandOutcomeCase c = GetParam();
  prepare(c.scene);
  const std::shared_ptr<ModuleParam> flag = module_->params().at(c.flag);
  testing::ParamWriteGate gate(flag, [&flag] { return static_cast<ModuleParamInt&>(*flag).get() == 0; });
  module_->setInt(c.flag, 1);
  ASSERT_TRUE(gate.waitUntilHeld()) << c.flag;
  ASSERT_EQ(module_->getInt(c.flag), 0);
  const Outcome atFlag = outcome();
  gate.open();
  // A set is applied at the start of the module's next pass: then the pass
  // that lowered the flag has ended.
  module_->setString("/comment", "settled");
  const Outcome settled = outcome();
  EXPECT_NE(settled.message.find(c.text), std::string::npos) << settled.message;
  EXPECT_EQ(atFlag.message, settled.message);
  EXPECT_EQ(atFlag.status, settled.status);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ImpedanceCommandOutcome,
    ::testing::Values(
        CommandOutcomeCase{"StepDone", CommandScene::kShortStep, "/calibrate",
                           "Calibration step SHORT successfully finished."},
        CommandOutcomeCase{"LoadsRefused", CommandScene::kRefusedLoads, "/calibrate",
                           "Load values R1 and R2 are too close to each other."},
        CommandOutcomeCase{"DeviceAccessFailed", CommandScene::kDeviceAccessFails, "/calibrate",
                           "device access failed"},
        CommandOutcomeCase{"Transferred", CommandScene::kTransfer, "/todevice", "Transfer to device succeeded."},
        CommandOutcomeCase{"Loaded", CommandScene::kLoad, "/load", "Successfully loaded user compensation 'x.cal'."},
        CommandOutcomeCase{"Saved", CommandScene::kSave, "/save", "Successfully saved user compensation as 's.cal'."}),
    [](const ::testing::TestParamInfo<CommandOutcomeCase>& info) { return std::string(info.param.name); });

// The module driving the real sweeper, which sweeps the simulated device in
// compressed time through a 0.5 Ohm through connection; members go in
// reverse order.
struct ImpedanceOnTheSweeper {
  ImpedanceOnTheSweeper() {
    session->connect();
    // Modest streams: at the compressed time the three full-rate streams
    // flood the connection while the sweeper prepares (it does not poll
    // then), and every device access of the preparation crawls.
    for (const char* demod : {"demods/0/rate", "demods/1/rate"}) session->setDouble(NodePath(path(kNk, demod)), 100.0);
    ImpedanceModuleSeams seams;  // no sweep seam: the sweeper module, as the factory hands it in
    seams.makeSweeper = makeSweeperFacade;
    // Settling waits shrink to a short polling wait; the sweep runs in device time.
    seams.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    module = ImpedanceModule::create(carrier, *session, dir.path().string(), std::string(), std::move(seams));
    module->start();
    module->execute();
    module->setString("/device", kNk);
    module->setDouble("/freq/start", 100e3);
    module->setDouble("/freq/stop", 1e6);
    module->setInt("/freq/samplecount", 5);
    module->setInt("/mode", 5);
  }
  ~ImpedanceOnTheSweeper() {
    module->stop();
    module.reset();
    session.reset();
    server->stop();
  }
  // Asks for a calibration and waits until the module took the command back.
  bool calibrate() {
    module->setInt("/calibrate", 1);
    return testing::waitFor([&] { return module->getInt("/calibrate") == 0; }, std::chrono::seconds(30));
  }

  std::unique_ptr<sim::SimServer> server = [] {
    sim::SimConfig config = impedanceServerConfig();
    config.speedFactor = 20.0;
    config.deviceModel.testDevice.kind = sim::TestDevice::Kind::Through;
    config.deviceModel.testDevice.resistance = 0.5;
    auto started = std::make_unique<sim::SimServer>(config);
    started->start();
    return started;
  }();
  std::unique_ptr<ClientSession> session = testing::makeModuleSession(server->port());
  threading::ExceptionCarrier carrier{1024};
  testing::TempDir dir;
  std::shared_ptr<ImpedanceModule> module;
};

TEST(ImpedanceWithTheSweeper, ShortStepMeasuresItsTraceWithTheRealSweeper) {
  ImpedanceOnTheSweeper bench;
  ImpedanceModule& module = *bench.module;
  const bool done = bench.calibrate();
  EXPECT_TRUE(done) << "progress " << module.getDouble("/progress") << ": " << module.getString("/message");
  const std::int64_t status = module.getInt("/status");
  const std::string message = module.getString("/message");
  module.stop();
  EXPECT_EQ(status, 1) << message;
  const impedance::CalibData& data = module.calibrationData();
  if (done && !data.TRACES.empty()) {
    const impedance::CalibTrace& trace = data.TRACES[0];
    ASSERT_EQ(trace.FREQUENCY.size(), 5u);
    EXPECT_NEAR(trace.FREQUENCY.front(), 100e3, 1.0);
    EXPECT_NEAR(trace.FREQUENCY.back(), 1e6, 1.0);
    ASSERT_EQ(trace.SHORT.size(), 5u);
    for (std::size_t i = 0; i < trace.SHORT.size(); ++i) {
      EXPECT_NEAR(trace.SHORT[i].real(), 0.5, 0.05) << "point " << i;
      EXPECT_NEAR(trace.SHORT[i].imag(), 0.0, 0.05) << "point " << i;
    }
  } else {
    ADD_FAILURE() << "no trace measured";
  }
}

// The first calibration makes the inner sweeper's implementation and starts
// its threads. Whichever of those starts the system refuses (one at a time,
// each in turn), that calibration ends with its failure, never with a
// command that waited for a thread that is not there, and the next one
// starts the sweeper and measures its trace.
TEST(ImpedanceWithTheSweeper, ARefusedStartOfTheInnerSweeperFailsOnlyThatCalibration) {
  int starts = 0;
  {
    ImpedanceOnTheSweeper bench;
    testing::RefusedThreadStarts counting(testing::OnlyStart{INT_MAX});
    ASSERT_TRUE(bench.calibrate());
    ASSERT_EQ(bench.module->getInt("/status"), 1) << bench.module->getString("/message");
    starts = counting.starts();
  }
  ASSERT_GT(starts, 0) << "the calibration started no thread";
  for (int refused = 0; refused < starts; ++refused) {
    SCOPED_TRACE("start " + std::to_string(refused) + " of " + std::to_string(starts) + " refused");
    ImpedanceOnTheSweeper bench;
    {
      testing::RefusedThreadStarts refusal(testing::OnlyStart{refused});
      EXPECT_TRUE(bench.calibrate());
      EXPECT_EQ(refusal.refused(), 1) << "start " << refused << " never came";
    }
    EXPECT_EQ(bench.module->getString("/message").find("Timeout during"), std::string::npos)
        << bench.module->getString("/message");
    EXPECT_TRUE(bench.calibrate());
    EXPECT_EQ(bench.module->getInt("/status"), 1) << bench.module->getString("/message");
    const impedance::CalibData& data = bench.module->calibrationData();
    EXPECT_FALSE(data.TRACES.empty() || data.TRACES[0].SHORT.empty()) << "no trace measured";
  }
}

// The inner sweeper's own thread is still in its set-up (held there) when
// the first calibration sets its device, and that set's start of the
// implementation is refused; the inner sweeper's thread then leaves the
// implementation to its caller: the next calibration starts it and measures
// its trace, and the module's stop ends every thread of it.
TEST(ImpedanceWithTheSweeper, AnInnerSweeperWhoseDeviceSetWasRefusedInItsSetUpMeasuresAtTheNextCalibration) {
  constexpr const char* kSweeperRunner = "sweep";  // the facade's and the implementation's
  testing::RefusedThreadStarts starts(kSweeperRunner);
  starts.allow();
  starts.holdNext(kSweeperRunner);
  ImpedanceOnTheSweeper bench;
  ASSERT_TRUE(starts.threadIsHeld()) << "the inner sweeper's thread did not start";
  starts.refuse();
  EXPECT_TRUE(bench.calibrate());
  EXPECT_EQ(starts.refused(), 1);
  starts.release();
  ASSERT_TRUE(testing::waitFor([&] { return starts.ended(kSweeperRunner) >= 1; }, std::chrono::seconds(30)))
      << "the inner sweeper's thread did not end";
  EXPECT_EQ(starts.refused(), 1) << "the inner sweeper's thread started the implementation its caller had adopted";
  starts.allow();
  EXPECT_TRUE(bench.calibrate());
  EXPECT_EQ(bench.module->getInt("/status"), 1) << bench.module->getString("/message");
  const impedance::CalibData& data = bench.module->calibrationData();
  EXPECT_FALSE(data.TRACES.empty() || data.TRACES[0].SHORT.empty()) << "no trace measured";
  bench.module->stop();
  EXPECT_EQ(starts.running(kSweeperRunner), 0) << "a thread of the inner sweeper outlived the module's stop";
}

}  // namespace
}  // namespace vantrel
