// Saving a device's settings from the simulated server and applying them
// back: the document, the order of the writes in the server's log (control
// loops and ranging off and synced first, saved values in listing order), the
// block a single device takes, and a file that cannot be applied writing
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"
#include "sim/SimServer.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/settings/Settings.hpp"

namespace vantrel {
namespace testing {
std::unique_ptr<ClientSession> makeSettingsSimSession(std::uint16_t port);
}  // namespace testing
namespace {

namespace pt = boost::property_tree;

// Three of the extra nodes are ones an apply switches off first, and pids/0/enable is among them
// because the device has the PID option. The demodselect node is there to check that it is written
// before its enable.
sim::SimConfig settingsSimConfig() {
  sim::SimConfig config;
  sim::DeviceSetup device;
  device.serial = "dev123";
  device.type = "VRXDT";
  device.options = {"PID"};
  device.extraIntegerSettings = {"extrefs/0/enable", "extrefs/0/demodselect", "sigouts/0/autorange", "pids/0/enable"};
  config.devices.push_back(device);
  return config;
}

// Each test gets its own server, session and folder, so values and log entries from one test
// cannot leak into another.
class SettingsSim : public ::testing::Test {
 protected:
  SettingsSim() : server_(settingsSimConfig()) {
    server_.start();
    // Made after the start, because the session needs the port of the running server.
    session_ = testing::makeSettingsSimSession(server_.port());
    session_->connect();
  }
  ~SettingsSim() override {
    // The client goes first, while its server is still running, and only then is the server
    // stopped.
    session_.reset();
    server_.stop();
  }
  std::string file() const { return (dir_.path() / "settings.xml").string(); }

  testing::TempDir dir_;
  sim::SimServer server_;
  std::unique_ptr<ClientSession> session_;
};

TEST_F(SettingsSim, SavedSettingsApplyBackInTheSafeOrder) {
  server_.setDouble("/dev123/sigins/0/range", 0.1);
  server_.setInteger("/dev123/extrefs/0/enable", 1);
  server_.setInteger("/dev123/extrefs/0/demodselect", 3);
  server_.setInteger("/dev123/pids/0/enable", 1);
  saveDeviceSettingsFile(*session_, file(), {"dev123"});

  pt::ptree tree;
  pt::read_xml(file(), tree);
  EXPECT_EQ(tree.get<std::string>("settings.<xmlattr>.format"), "6");
  EXPECT_EQ(tree.get<std::string>("settings.head.version"), "23.2");
  EXPECT_EQ(tree.get<std::string>("settings.deviceSettings.<xmlattr>.deviceSerial"), "dev123");
  EXPECT_EQ(tree.get<std::string>("settings.deviceSettings.<xmlattr>.deviceType"), "VRXDT");
  EXPECT_EQ(tree.get<std::string>("settings.deviceSettings.options.option"), "PID");
  EXPECT_EQ(tree.get<std::string>("settings.deviceSettings.nodes.sigins.ch0.range"), "0.10000000000000001");
  EXPECT_EQ(tree.get<std::string>("settings.deviceSettings.nodes.extrefs.ch0.enable"), "1");

  // These values now differ from the saved ones, so the checks at the end can pass only if the
  // apply really wrote them back.
  server_.setDouble("/dev123/sigins/0/range", 2.0);
  server_.setInteger("/dev123/extrefs/0/demodselect", 0);
  // Drops the writes logged so far, so that entry 0 below is the first write of the apply.
  server_.writeLog().clear();
  // An empty list of reports means that the device found its block in the file.
  EXPECT_TRUE(loadDeviceSettingsFile(*session_, file(), {"dev123"}).empty());

  const auto log = server_.writeLog().entries();
  // Stops the test here if the log is too short, as the loop below indexes its first three
  // entries.
  ASSERT_GE(log.size(), 3u);
  // Disabled first, in listing order, as integers 0.
  const std::vector<std::string> disabled{"/dev123/extrefs/0/enable", "/dev123/pids/0/enable",
                                          "/dev123/sigouts/0/autorange"};
  for (std::size_t i = 0; i < disabled.size(); ++i) {
    EXPECT_EQ(log[i].path, disabled[i]);
    EXPECT_EQ(log[i].kind, sim::WriteKind::Integer);
    EXPECT_EQ(log[i].integer, 0);
  }
  // Searches only behind the three disabling writes, since extrefs/0/enable appears there too. A
  // path that is not found gives the log size, so a position below that size proves it was
  // written.
  auto position = [&](const std::string& path) {
    for (std::size_t i = disabled.size(); i < log.size(); ++i) {
      if (log[i].path == path) return i;
    }
    return log.size();
  };
  EXPECT_LT(position("/dev123/extrefs/0/demodselect"), position("/dev123/extrefs/0/enable"));
  EXPECT_LT(position("/dev123/extrefs/0/enable"), log.size());
  EXPECT_LT(position("/dev123/sigins/0/range"), log.size());
  EXPECT_EQ(server_.doubleValue("/dev123/sigins/0/range"), 0.1);
  EXPECT_EQ(server_.integerValue("/dev123/extrefs/0/enable"), 1);
  EXPECT_EQ(server_.integerValue("/dev123/extrefs/0/demodselect"), 3);
  // The loop was switched off to 0 at the start of the apply, so a 1 here shows that the saved
  // value was written afterwards.
  EXPECT_EQ(server_.integerValue("/dev123/pids/0/enable"), 1);
}

TEST_F(SettingsSim, ASingleDeviceTakesTheFirstBlockOfItsType) {
  // Neither a later block with its serial nor one of another type with it.
  std::ofstream(file()) << "<settings>"
                           "<deviceSettings deviceType=\"XLSBK\" deviceSerial=\"dev123\"><options/>"
                           "<nodes><sigins><ch0><range>0.5</range></ch0></sigins></nodes></deviceSettings>"
                           "<deviceSettings deviceType=\"VRXDT\" deviceSerial=\"dev9\"><options/>"
                           "<nodes><sigins><ch0><range>0.75</range></ch0></sigins></nodes></deviceSettings>"
                           "<deviceSettings deviceType=\"VRXDT\" deviceSerial=\"dev123\"><options/>"
                           "<nodes><sigins><ch0><range>0.25</range></ch0></sigins></nodes></deviceSettings>"
                           "</settings>";
  loadDeviceSettingsFile(*session_, file(), {"dev123"});
  // The first block has another type and is passed over. The second matches by type and wins with
  // 0.75, although the third has the right type and serial and would give 0.25.
  EXPECT_EQ(server_.doubleValue("/dev123/sigins/0/range"), 0.75);
  // Without a block of its serial the first of its type applies.
  std::ofstream(file()) << "<settings>"
                           "<deviceSettings deviceType=\"VRXDT\" deviceSerial=\"dev9\"><options/>"
                           "<nodes><sigins><ch0><range>0.25</range></ch0></sigins></nodes></deviceSettings>"
                           "</settings>";
  loadDeviceSettingsFile(*session_, file(), {"dev123"});
  EXPECT_EQ(server_.doubleValue("/dev123/sigins/0/range"), 0.25);
  EXPECT_THROW(loadDeviceSettingsFile(*session_, (dir_.path() / "none.xml").string(), {"dev123"}), VQException);
  // With two devices the type no longer decides and each needs a block with its own serial. The
  // file has only dev9, so both are reported, in the order asked for, and nothing is thrown.
  const auto reports = loadDeviceSettingsFile(*session_, file(), {"dev123", "dev77"});
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "Settings file " + file() + " does not contain device settings for device dev123",
                         "Settings file " + file() + " does not contain device settings for device dev77"}));
}

// The range stands before the bad token and is valid by itself. It must still not be written, so
// the whole file has to be checked before the first write.
TEST_F(SettingsSim, AFileWithABadVectorTokenWritesNothing) {
  std::ofstream(file()) << "<settings><deviceSettings deviceType=\"VRXDT\" deviceSerial=\"dev123\"><options/>"
                           "<nodes><sigins><ch0><range>0.75</range></ch0></sigins>"
                           "<awgs><ch0><waveform><waves><ch0 vectortype=\"uint16\">1,abc</ch0></waves></waveform>"
                           "</ch0></awgs></nodes></deviceSettings></settings>";
  server_.writeLog().clear();
  EXPECT_THROW(loadDeviceSettingsFile(*session_, file(), {"dev123"}), VQException);
  // Not even the writes that switch the control loops off may have gone out.
  EXPECT_EQ(server_.writeLog().size(), 0u);
  // No test step sets this value, so 1.0 is what the simulated device starts with.
  EXPECT_EQ(server_.doubleValue("/dev123/sigins/0/range"), 1.0);
}

// The root element is ui, not settings. The save has to refuse before it opens the file for
// writing, or the old content would already be lost.
TEST_F(SettingsSim, OldUserInterfaceFilesAreNotOverwritten) {
  std::ofstream(file()) << "<ui><layout>1</layout></ui>";
  EXPECT_THROW(saveDeviceSettingsFile(*session_, file(), {"dev123"}), VQException);
  EXPECT_EQ(testing::readFile(file()), "<ui><layout>1</layout></ui>");
}

}  // namespace
}  // namespace vantrel
