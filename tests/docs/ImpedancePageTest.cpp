// What docs/modules/impedanceModule.md says of the impedance module, checked
// through the exports against the simulated data server: the steps each
// mode needs, a step started by calibrate and how it reports itself, the
// frequency defaults a device brings, the compensation file, and that a read
// gives parameters only. (The simulated device measures no compensation
// traces, so a step's data and the transfer to the device are not shown.)
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "docs/ModulePage.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

class ImpedancePage : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToModelServer(false);
    create("impedanceModule");
  }

  // Sets a command parameter to 1 and waits until the module has set it back.
  void command(const char* path) {
    setInt(path, 1);
    EXPECT_TRUE(testing::eventually([&] { return getInt(path) == 0; })) << path << " stayed 1";
  }
};

// Steps have fixed roles (first_load the short, second_load the open,
// third_load the load, fourth_load the high-impedance load); expectedstatus
// has bit k set for every step k the mode needs, and the module proposes
// the first of them as step.
TEST_F(ImpedancePage, EachModeNeedsItsSteps) {
  struct Case {
    const char* mode;
    std::int64_t openstep;
    std::int64_t highimpedanceload;
    std::int64_t expected;
    std::int64_t firstStep;
  };
  const Case cases[] = {{"short", 0, 0, 1, 0},          {"short", 1, 0, 3, 0},      {"load", 0, 0, 4, 2},
                        {"load", 1, 0, 6, 1},           {"short_load", 0, 0, 5, 0}, {"short_load", 1, 0, 7, 0},
                        {"load_load_load", 0, 0, 7, 0}, {"load", 0, 1, 12, 2},      {"short_load", 0, 1, 13, 0}};
  setText("device", "dev1234");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " open " + std::to_string(c.openstep) + " high " +
                 std::to_string(c.highimpedanceload));
    setInt("openstep", c.openstep);
    setInt("highimpedanceload", c.highimpedanceload);
    setText("mode", c.mode);
    EXPECT_EQ(getInt("expectedstatus"), c.expected);
    EXPECT_EQ(getInt("step"), c.firstStep);
  }
}

// calibrate 1 runs the step; the module sets calibrate back to 0 when it
// ends, sets the step's bit in status, proposes the next step and lists
// what happened in message, one line an event. todevice before the steps
// are complete transfers nothing; once they are, it transfers.
TEST_F(ImpedancePage, CalibrateRunsTheStepAndReportsIt) {
  setText("device", "dev1234");
  setText("mode", "short_load");
  execute();
  setText("step", "first_load");
  command("calibrate");
  EXPECT_EQ(getInt("status"), 1);
  EXPECT_EQ(getInt("step"), 2) << "the load is the next step";
  EXPECT_EQ(getText("message"), "Started calibration step SHORT.\nCalibration step SHORT successfully finished.");
  const double progress = getDouble("progress");
  EXPECT_GE(progress, 0.0);
  EXPECT_LE(progress, 1.0);
  EXPECT_NE(getInt("status"), getInt("expectedstatus"));
  command("todevice");
  EXPECT_EQ(getInt("status"), 1);
  EXPECT_EQ(getText("message").find("Transfer to device"), std::string::npos) << getText("message");

  // The load completes the steps; the simulated device measured no data,
  // so the transfer fails and says so.
  command("calibrate");
  EXPECT_EQ(getInt("status"), getInt("expectedstatus"));
  command("todevice");
  EXPECT_NE(getText("message").find("Transfer to device failed"), std::string::npos) << getText("message");
}

// Setting device fills in the frequency grid of the device's family.
TEST_F(ImpedancePage, TheDeviceBringsItsFrequencyDefaults) {
  EXPECT_EQ(getDouble("freq/start"), 0.0);
  EXPECT_EQ(getDouble("freq/stop"), 0.0);
  setText("device", "dev1234");
  EXPECT_EQ(getDouble("freq/start"), 1000.0);
  EXPECT_EQ(getDouble("freq/stop"), 1e8);
  EXPECT_EQ(getInt("freq/samplecount"), 201);
}

// save 1 stores the device's user compensation in the file path/filename
// with ".cal" appended; load 1 reads such a file and says when there is none.
TEST_F(ImpedancePage, TheCompensationFileIsPathFilenameDotCal) {
  vantrel::testing::TempDir dir;
  const std::string document = R"({"header":{},"traces":[]})";
  ASSERT_TRUE(server_->setText("/dev1234/system/impedance/calib/user/data", document));
  ASSERT_TRUE(server_->setInteger("/dev1234/system/impedance/calib/user/valid", 1));
  setText("device", "dev1234");
  execute();
  setText("path", dir.path().string());
  setText("filename", "fixture");
  command("save");
  const std::filesystem::path file = dir.path() / "fixture.cal";
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no " << file << "; message: " << getText("message");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, document);

  setText("filename", "missing");
  command("load");
  EXPECT_NE(getText("message").find("File 'missing.cal' does not exist."), std::string::npos) << getText("message");
}

// A read hands over the module's parameters only.
TEST_F(ImpedancePage, AReadGivesParametersOnly) {
  setText("device", "dev1234");
  setText("mode", "short");
  execute();
  command("calibrate");
  ModuleResults read(handle_, module_);
  ASSERT_EQ(read.result(), 0u) << lastError();
  EXPECT_FALSE(read.entries().empty());
  for (const auto& entry : read.entries()) {
    const bool devicePath = entry.path.rfind("/dev", 0) == 0 && entry.path.size() > 4 &&
                            std::isdigit(static_cast<unsigned char>(entry.path[4])) != 0;
    EXPECT_FALSE(devicePath) << entry.path << " is a result";
    EXPECT_TRUE(entry.valueType == 1 || entry.valueType == 2 || entry.valueType == 7) << entry.path;
  }
  EXPECT_NE(read.find("/status"), nullptr);
}

}  // namespace
}  // namespace vantrel::docs
