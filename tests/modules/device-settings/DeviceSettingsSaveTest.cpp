// The device settings module against the simulated data server: the file it
// uses by default and after "path" and "filename", reading, saving and
// loading devices, the errors by "throwonerror", and the device list rules.
#include "modules/device-settings/DeviceSettingsSave.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "sim/SimServer.hpp"
#include "support/FailingFileReads.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/NonRegularFiles.hpp"
#include "support/PathOfLength.hpp"
#include "support/PermissionOverride.hpp"
#include "support/StoppedWriter.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/FileOutput.hpp"

namespace vantrel {
namespace {

namespace pt = boost::property_tree;

constexpr const char* kRange = "/dev123/sigins/0/range";
constexpr const char* kOtherRange = "/dev77/sigins/0/range";

sim::SimConfig twoDevices() {
  sim::SimConfig config;
  for (const char* serial : {"dev123", "dev77"}) {
    sim::DeviceSetup device;
    device.serial = serial;
    device.type = "VRXDT";
    config.devices.push_back(device);
  }
  return config;
}

// Runs queued work on the module thread before a device of a command.
class ProbedSettings : public DeviceSettingsSave {
 public:
  using DeviceSettingsSave::DeviceSettingsSave;
  std::function<void(ProbedSettings&, const std::string&)> probe;
  void raiseCommandPending() { commandPending_.store(true); }

 protected:
  void beforeDevice(const std::string& device) override {
    if (probe) probe(*this, device);
  }
};

class DeviceSettingsWithServer : public ::testing::Test {
 protected:
  DeviceSettingsWithServer() : home_("HOME", homeDir_.path().c_str()), server_(twoDevices()) {
    server_.start();
    session_ = testing::makeModuleSession(server_.port());
    session_->connect();
    module_ = std::make_shared<ProbedSettings>(carrier_, *session_, std::string(), std::string());
    module_->start();
  }
  ~DeviceSettingsWithServer() override {
    module_->stop();
    module_.reset();
    session_.reset();
    server_.stop();
  }

  std::string file(const std::string& name = "settings") const { return (dir_.path() / (name + ".xml")).string(); }
  void useFolder() { module_->setString("/path", dir_.path().string()); }

  // Runs the command once and waits, bounded, until "finished" reads 1.
  void runCommand(const std::string& devices, const std::string& command) {
    module_->setString("/device", devices);
    module_->setString("/command", command);
    module_->execute();
    ASSERT_TRUE(testing::waitFor([&] { return module_->getInt("/finished") == 1 && module_->finished(); }));
  }
  std::string errorText() { return module_->getString("/errortext"); }

  testing::TempDir homeDir_;
  testing::ScopedEnv home_;
  testing::TempDir dir_;
  sim::SimServer server_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<ProbedSettings> module_;
};

TEST_F(DeviceSettingsWithServer, DefaultFileIsTheDefaultFolderAndName) {
  module_->setInt("/throwonerror", 2);
  const std::string folder = module_->getString("/path");
  EXPECT_EQ(folder, DeviceSettingsSave::defaultSettingsFolder());
  EXPECT_EQ(folder.rfind(homeDir_.path().string(), 0), 0u) << folder;
  const std::string expected = folder + "/settings.xml";
  EXPECT_EQ(module_->getString("/filename"), "settings");

  // Neither "path" nor "filename" set: the default file, which is missing.
  runCommand("dev123", "load");
  EXPECT_EQ(errorText(), "Settings file " + expected + " does not exist.");

  // Saved there, it loads back.
  std::filesystem::create_directories(folder);
  server_.setDouble(kRange, 0.5);
  runCommand("dev123", "save");
  EXPECT_EQ(errorText(), "");
  ASSERT_TRUE(std::filesystem::exists(expected));
  server_.setDouble(kRange, 2.0);
  runCommand("dev123", "load");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(server_.doubleValue(kRange), 0.5);
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(DeviceSettingsWithServer, SaveReadAndLoadRoundTrip) {
  useFolder();
  module_->setString("/filename", "both");
  server_.setDouble(kRange, 0.25);
  server_.setDouble(kOtherRange, 0.125);
  runCommand("DEV123,dev77 ", "save");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(module_->getInt("/finished"), 1);

  pt::ptree tree;
  pt::read_xml(file("both"), tree);
  std::vector<std::string> serials;
  for (const auto& [key, child] : tree.get_child("settings")) {
    if (key == "deviceSettings") serials.push_back(child.get<std::string>("<xmlattr>.deviceSerial"));
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"dev123", "dev77"}));

  // The nodes the save fetched are the module's results, taken once.
  CoreNodeTree nodes;
  module_->readNodes(nodes);
  EXPECT_NE(nodes.find(kRange), nodes.end());
  EXPECT_NE(nodes.find(kOtherRange), nodes.end());
  CoreNodeTree again;
  module_->readNodes(again);
  EXPECT_EQ(again.find(kRange), again.end());

  // Several devices take their entries by serial.
  server_.setDouble(kRange, 3.0);
  server_.setDouble(kOtherRange, 3.0);
  runCommand("dev77,dev123", "load");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(server_.doubleValue(kRange), 0.25);
  EXPECT_EQ(server_.doubleValue(kOtherRange), 0.125);

  // "read" fetches the nodes only.
  runCommand("dev77", "read");
  nodes.clear();
  module_->readNodes(nodes);
  EXPECT_NE(nodes.find(kOtherRange), nodes.end());
  EXPECT_EQ(nodes.find(kRange), nodes.end());
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(DeviceSettingsWithServer, SaveKeepsOtherContentAndReplacesEntries) {
  useFolder();
  std::ofstream(file()) << "<settings><ui><tab>3</tab></ui>"
                           "<deviceSettings deviceType=\"VRXDT\" deviceSerial=\"dev123\"><nodes/></deviceSettings>"
                           "<deviceSettings deviceType=\"VRXDT\" deviceSerial=\"dev9\"><nodes/></deviceSettings>"
                           "</settings>";
  runCommand("dev123", "save");
  pt::ptree tree;
  pt::read_xml(file(), tree, pt::xml_parser::trim_whitespace);
  EXPECT_EQ(tree.get<std::string>("settings.ui.tab"), "3");
  EXPECT_EQ(tree.get_child("settings").count("deviceSettings"), 1u);
  EXPECT_EQ(tree.get<std::string>("settings.deviceSettings.<xmlattr>.deviceSerial"), "dev123");
}

TEST_F(DeviceSettingsWithServer, AnInterruptedSaveLeavesTheFileAsItWas) {
  useFolder();
  const std::string before =
      "<settings><deviceSettings deviceType=\"VRXDT\" deviceSerial=\"dev77\"><nodes/></deviceSettings></settings>";
  std::ofstream(file()) << before;
  module_->setInt("/throwonerror", 2);
  module_->probe = [](ProbedSettings& m, const std::string& device) {
    if (device == "dev77") m.raiseCommandPending();
  };
  testing::LogCapture capture;
  runCommand("dev123,dev77", "save");
  std::ifstream in(file());
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), before);
  EXPECT_EQ(errorText(), "Saving of settings interrupted.");
  EXPECT_EQ(capture.count("Saving of settings interrupted"), 1u);
}

TEST_F(DeviceSettingsWithServer, FailuresByThrowOnError) {
  useFolder();
  const std::string path = file();
  struct Case {
    std::string fileContent;  // empty: no file
    std::string devices;
    std::string command;
    std::string errorText;
  };
  const Case cases[] = {
      {"", "dev123", "load", "Settings file " + path + " does not exist."},
      {"<ui><tab>1</tab></ui>", "dev123", "save",
       "Settings file " + path + " is an old format file containing only ui settings."},
      {"<settings><deviceSettings deviceType=\"XLSBK\" deviceSerial=\"dev9\"/></settings>", "dev123", "load",
       "Settings file " + path + " does not contain suitable device settings for device dev123"},
      // The XML parser's own error is no VQException.
      {"<settings><broken></settings>", "dev123", "load", "Error loading settings."},
  };
  for (std::int64_t mode : {0, 2}) {
    module_->setInt("/throwonerror", mode);
    for (const Case& c : cases) {
      std::filesystem::remove(path);
      if (!c.fileContent.empty()) std::ofstream(path) << c.fileContent;
      testing::LogCapture capture;
      runCommand(c.devices, c.command);
      EXPECT_EQ(errorText(), c.errorText) << mode << " " << c.command;
      // 0 logs the message, 2 leaves it to "errortext".
      const std::string head = c.errorText.substr(0, c.errorText.size() - 1);
      EXPECT_EQ(capture.count(head) > 0, mode == 0) << mode << " " << c.errorText;
    }
  }
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// A settings file that is no regular file (a FIFO, /dev/zero, a folder, a
// socket, a link to one): a load fails at once with the cannot-open text,
// and a save's read of the old file treats it as unreadable instead of
// waiting for a writer or reading for ever.
TEST_F(DeviceSettingsWithServer, ANonRegularSettingsFileFailsAtOnce) {
  useFolder();
  module_->setInt("/throwonerror", 0);  // the cause goes to the log
  const std::string path = file();
  for (const auto& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(path + ".target");
    kind.make(path);
    {
      testing::LogCapture capture;
      runCommand("dev123", "load");
      EXPECT_EQ(errorText(), "Error during loading of settings.");
      EXPECT_GT(capture.count("Failed to open file '" + path + "' for reading."), 0u);
    }
    testing::LogCapture capture;
    runCommand("dev123", "save");
    EXPECT_GT(capture.count("Error during settings read-out (ignored): "), 0u);
  }
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// A save whose file is no regular file (the kinds above, and a link to
// /dev/null) is refused with the reason named, and what the name gives
// stays as it was.
TEST_F(DeviceSettingsWithServer, ASaveOverANonRegularFileNamesTheReason) {
  useFolder();
  module_->setInt("/throwonerror", 2);
  const std::string path = file();
  std::vector<testing::NonRegularKind> kinds = testing::nonRegularKinds();
  kinds.push_back(
      {"a link to /dev/null", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); }});
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(path + ".target");
    kind.make(path);
    const auto before = std::filesystem::symlink_status(path).type();
    const auto named = std::filesystem::status(path).type();
    runCommand("dev123", "save");
    const std::string reason =
        named == std::filesystem::file_type::directory ? std::strerror(EISDIR) : "Not a regular file";
    EXPECT_EQ(errorText(), "Error during saving of settings. Unable to write to file " + path + ": " + reason + ".");
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
    EXPECT_EQ(std::filesystem::status(path).type(), named);
  }
  std::filesystem::remove_all(path);
  std::filesystem::remove_all(path + ".target");
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// The settings file on a disk whose reads fail: from each read on, a load
// fails naming the file and the reason, and a save's read of the old file
// treats it as unreadable (empty, as for a file that cannot be parsed);
// short reads at every read load the file as it is.
TEST_F(DeviceSettingsWithServer, ReadsThatFailOrComeBackShortAtEachRead) {
  useFolder();
  module_->setInt("/throwonerror", 0);  // the cause goes to the log
  const std::string path = file();
  server_.setDouble(kRange, 0.5);
  runCommand("dev123", "save");
  ASSERT_EQ(errorText(), "");
  for (const std::uint64_t from : {1u, 2u, 3u}) {
    SCOPED_TRACE("from read " + std::to_string(from));
    server_.setDouble(kRange, 2.0);
    {
      testing::FailingFileReads faults({testing::ReadFault::failing, "settings.xml", from, EIO});
      testing::LogCapture capture;
      runCommand("dev123", "load");
      if (faults.failures() == 0) continue;  // the file takes fewer reads
      EXPECT_EQ(errorText(), "Error during loading of settings.");
      EXPECT_GT(capture.count(file_texts::failedToRead(path, EIO)), 0u);
      EXPECT_EQ(server_.doubleValue(kRange), 2.0);
    }
    {
      testing::FailingFileReads shortReads({testing::ReadFault::shortReads, "settings.xml", from, 0});
      runCommand("dev123", "load");
      EXPECT_EQ(errorText(), "");
      EXPECT_EQ(server_.doubleValue(kRange), 0.5);
      EXPECT_GT(shortReads.failures(), 0u);
    }
  }
  {
    testing::FailingFileReads faults({testing::ReadFault::failing, "settings.xml", 1, EIO});
    testing::LogCapture capture;
    runCommand("dev123", "save");
    EXPECT_GT(capture.count("Error during settings read-out (ignored): "), 0u);
    EXPECT_GT(capture.count(file_texts::failedToRead(path, EIO)), 0u);
  }
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// Saving two devices over the file of one on a disk that fails at a chosen
// point: the old file stays whole, no temporary file is left beside it, the
// error text names the cause, and the next save writes both devices.
TEST_F(DeviceSettingsWithServer, AFailedSaveKeepsTheOldFileWholeAndNamesTheCause) {
  useFolder();
  module_->setInt("/throwonerror", 2);
  const std::string path = file();
  runCommand("dev123", "save");
  ASSERT_EQ(errorText(), "");
  auto content = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string old = content(path);
  ASSERT_FALSE(old.empty());
  struct Point {
    const char* name;
    testing::FileFault fault;
    const char* reason;
  };
  const Point points[] = {
      {"before the first byte", {testing::FileFault::atOpen, "settings.xml", 0, ENOSPC}, "No space left on device"},
      {"in the header", {testing::FileFault::afterBytes, "settings.xml", 40, ENOSPC}, "No space left on device"},
      {"in the data", {testing::FileFault::afterBytes, "settings.xml", old.size(), ENOSPC}, "No space left on device"},
      {"at close", {testing::FileFault::atClose, "settings.xml", 0, EIO}, "Input/output error"},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    {
      testing::FailingFileWrites faults(point.fault);
      runCommand("dev123,dev77", "save");
      EXPECT_GT(faults.failures(), 0u);
    }
    EXPECT_EQ(errorText(),
              "Error during saving of settings. Unable to write to file " + path + ": " + point.reason + ".");
    EXPECT_EQ(content(path), old);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      ++entries;
      EXPECT_EQ(entry.path().string(), path);
    }
    EXPECT_EQ(entries, 1u);
  }
  runCommand("dev123,dev77", "save");
  EXPECT_EQ(errorText(), "");
  pt::ptree tree;
  pt::read_xml(path, tree);
  EXPECT_EQ(tree.get_child("settings").count("deviceSettings"), 2u);
}

// A file name of any length the folder takes (up to NAME_MAX bytes with its
// ".xml") is saved, and nothing else is left beside it.
TEST_F(DeviceSettingsWithServer, AFileOfALongLegalNameIsSaved) {
  useFolder();
  module_->setInt("/throwonerror", 2);
  for (const std::size_t length : {230u, 244u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length - 4, 'n');
    module_->setString("/filename", name);
    runCommand("dev123", "save");
    EXPECT_EQ(errorText(), "");
    pt::ptree tree;
    ASSERT_NO_THROW(pt::read_xml(file(name), tree));
    EXPECT_EQ(tree.get_child("settings").count("deviceSettings"), 1u);
    std::filesystem::remove(file(name));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
}

// A save replaces what the file's name finally names and keeps what that
// file is: through a symbolic link the link's target gets the settings and
// the link stays; a private file stays private; a path as long as open
// takes is saved (its temporary's longer path is never used).
TEST_F(DeviceSettingsWithServer, ASaveKeepsWhatTheFileIs) {
  module_->setInt("/throwonerror", 2);
  const std::filesystem::path folder = dir_.path();
  const auto saved = [](const std::filesystem::path& p) {
    pt::ptree tree;
    pt::read_xml(p.string(), tree);
    return tree.get("settings.deviceSettings.<xmlattr>.deviceSerial", std::string());
  };
  const auto perms = [](const std::filesystem::path& p) { return std::filesystem::symlink_status(p).permissions(); };
  const std::string longFolder = testing::pathOfLength(folder / "long", 4090, "settings.xml").parent_path().string();
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const std::filesystem::path&)> before;  // given the saved file's path
    std::function<void(const std::filesystem::path&)> check;
  };
  const Case cases[] = {
      {"through a link", folder.string(),
       [&](const std::filesystem::path& file) {
         std::filesystem::create_directories(folder / "real");
         std::ofstream(folder / "real" / "target.xml") << "<settings/>";
         std::filesystem::create_symlink("real/target.xml", file);
       },
       [&](const std::filesystem::path& file) {
         EXPECT_TRUE(std::filesystem::is_symlink(file));
         EXPECT_EQ(saved(folder / "real" / "target.xml"), "dev123");
       }},
      {"a private file", folder.string(),
       [&](const std::filesystem::path& file) {
         std::ofstream(file) << "<settings/>";
         std::filesystem::permissions(file, std::filesystem::perms(0600));
       },
       [&](const std::filesystem::path& file) {
         EXPECT_EQ(perms(file), std::filesystem::perms(0600));
         EXPECT_EQ(saved(file), "dev123");
       }},
      {"a path of 4090 bytes", longFolder, [](const std::filesystem::path&) {},
       [&](const std::filesystem::path& file) {
         EXPECT_EQ(file.string().size(), 4090u);
         EXPECT_EQ(saved(file), "dev123");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_->setString("/path", c.folder);
    const std::filesystem::path path = std::filesystem::path(c.folder) / "settings.xml";
    c.before(path);
    runCommand("dev123", "save");
    EXPECT_EQ(errorText(), "");
    c.check(path);
    std::filesystem::remove(path);
  }
}

// A file its user made read-only is not replaced: the save fails with the
// text of a file that cannot be written. The module thread writes as the
// file's mode says, also under root.
TEST_F(DeviceSettingsWithServer, ASaveDoesNotReplaceAFileItMayNotWrite) {
  useFolder();
  module_->setInt("/throwonerror", 2);
  module_->probe = [](ProbedSettings&, const std::string&) { testing::dropPermissionOverrideOfThisThread(); };
  const std::string before = "<settings><ui/></settings>";
  std::ofstream(file()) << before;
  std::filesystem::permissions(file(), std::filesystem::perms(0444));
  runCommand("dev123", "save");
  EXPECT_EQ(errorText(),
            "Error during saving of settings. Unable to write to file " + file() + ": " + std::strerror(EACCES) + ".");
  std::ifstream in(file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(DeviceSettingsWithServer, ALaterDeviceDoesNotHideAMissingEntry) {
  useFolder();
  module_->setInt("/throwonerror", 2);
  server_.setDouble(kRange, 0.5);
  runCommand("dev123", "save");
  server_.setDouble(kRange, 2.0);
  runCommand("dev77,dev123", "load");
  EXPECT_EQ(errorText(), "Settings file " + file() + " does not contain device settings for device dev77");
  EXPECT_EQ(server_.doubleValue(kRange), 0.5);
}

// One device takes the first entry of its type: an entry with its serial
// later in the file, or one of another type with its serial, is not taken.
TEST_F(DeviceSettingsWithServer, ASingleDeviceTakesTheFirstEntryOfItsType) {
  useFolder();
  module_->setInt("/throwonerror", 2);
  const auto entry = [](const char* type, const char* serial, const char* range) {
    return std::string("<deviceSettings deviceType=\"") + type + "\" deviceSerial=\"" + serial +
           "\"><options/><nodes><sigins><ch0><range>" + range + "</range></ch0></sigins></nodes></deviceSettings>";
  };
  struct Case {
    const char* name;
    std::string entries;
    double range;  // what the load leaves on the device
    bool found;
  };
  const Case cases[] = {
      {"its serial second", entry("VRXDT", "dev9", "0.25") + entry("VRXDT", "dev123", "0.75"), 0.25, true},
      {"another type with its serial first", entry("XLSBK", "dev123", "0.75") + entry("VRXDT", "dev9", "0.25"), 0.25,
       true},
      {"only another type with its serial", entry("XLSBK", "dev123", "0.75"), 2.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file()) << "<settings>" << c.entries << "</settings>";
    server_.setDouble(kRange, 2.0);
    runCommand("dev123", "load");
    EXPECT_EQ(
        errorText(),
        c.found ? "" : "Settings file " + file() + " does not contain suitable device settings for device dev123");
    EXPECT_EQ(server_.doubleValue(kRange), c.range);
  }
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(DeviceSettingsWithServer, ThrowOnErrorOneRaisesFromTheStep) {
  useFolder();
  runCommand("dev123", "load");
  EXPECT_EQ(errorText(), "Error during loading of settings.");
  std::exception_ptr failure;
  ASSERT_TRUE(testing::waitFor([&] { return (failure = carrier_.pop()) != nullptr; }));
  const std::string message = testing::thrownMessage([&] { std::rethrow_exception(failure); });
  EXPECT_EQ(message.rfind("Error during loading of settings: ", 0), 0u) << message;
  EXPECT_NE(message.find("Settings file " + file() + " does not exist."), std::string::npos) << message;
}

TEST_F(DeviceSettingsWithServer, DeviceListRules) {
  // "device" never set: execute refuses and no command runs.
  EXPECT_NE(testing::thrownMessage([&] { module_->execute(); })
                .find("Device has not been set. The parameter /device must be set to a device ID in order for the "
                      "device settings module to work."),
            std::string::npos);
  EXPECT_TRUE(module_->finished());
  EXPECT_EQ(module_->getInt("/finished"), 0);

  // An ill-formed list is kept, and its failure reaches the caller with the
  // next call after the set was applied.
  module_->setString("/device", "dev123,notadevice");
  EXPECT_EQ(module_->getString("/device"), "dev123,notadevice");
  EXPECT_NE(testing::thrownMessage([&] {
              module_->getString("/device");
            }).find("One or more device serials in device list 'dev123,notadevice' is ill formed"),
            std::string::npos);

  // ",," runs the command on the two devices only, never on the whole tree.
  runCommand("dev123,,dev77", "read");
  CoreNodeTree nodes;
  module_->readNodes(nodes);
  ASSERT_FALSE(nodes.empty());
  std::size_t deviceNodes = 0;
  for (const auto& [path, node] : nodes) {
    // Changed parameters of the module come along with the fetched nodes.
    if (module_->params().count(path) != 0) continue;
    ++deviceNodes;
    EXPECT_TRUE(path.rfind("/dev123/", 0) == 0 || path.rfind("/dev77/", 0) == 0) << path;
  }
  EXPECT_GT(deviceNodes, 0u);

  // A command in another letter case runs nothing, yet the run completes.
  std::uint64_t seen = 0;
  module_->hasUpdates(seen);
  runCommand("dev123", "READ");
  EXPECT_TRUE(module_->hasUpdates(seen));
  nodes.clear();
  module_->readNodes(nodes);
  EXPECT_EQ(nodes.find(kRange), nodes.end());
}

TEST(DeviceSettingsPaths, FileNameRulesAndDeviceLists) {
  struct PathCase {
    const char* folder;
    const char* name;
    const char* path;
  };
  const PathCase paths[] = {
      {"/data/set", "settings", "/data/set/settings.xml"},
      {"/data/set/", "a", "/data/set/a.xml"},
      {"/data/set", "/a", "/data/set/a.xml"},
      {"/data/set", "a.xml", "/data/set/a.xml.xml"},
      {"/data/set", "R&D", "/data/set/R&amp;D.xml"},
      {"/data/set", "../up", "/data/set/up.xml"},
      {"", "", "/.xml"},
  };
  for (const PathCase& c : paths) {
    EXPECT_EQ(DeviceSettingsSave::composeSettingsFilePath(c.folder, c.name), c.path) << c.name;
  }
  using List = std::vector<std::string>;
  EXPECT_EQ(DeviceSettingsSave::splitDeviceList(" DEV1, Dev2 "), (List{"dev1", " dev2"}));
  EXPECT_EQ(DeviceSettingsSave::splitDeviceList("dev1,,dev2,"), (List{"dev1", "dev2"}));
  EXPECT_EQ(DeviceSettingsSave::splitDeviceList(""), List{});
}

// A writer that lives in a pid namespace of its own (a container sharing
// the folder), stopped inside its save of a settings file, keeps its save
// while this process saves its settings into the same folder: its pid,
// which no process here has, tells nothing. The writer starts before any
// thread of this test.
TEST(DeviceSettingsBesideOtherWriters, AWriterOfAnotherPidNamespaceKeepsItsSave) {
  testing::TempDir dir;
  const std::filesystem::path theirs = dir.path() / "victim.xml";
  std::ofstream(theirs) << "<settings/>";
  const std::string saved = "<settings>" + std::string(1 << 16, ' ') + "</settings>";
  testing::StoppedWriter writer(
      ".tmp-", [&] { replaceFile(theirs.string(), saved); }, testing::StoppedWriter::Host::ownPidNamespace,
      testing::StoppedWriter::freePid());
  if (!writer.cannot().empty()) GTEST_SKIP() << "this process may not run a writer so: " << writer.cannot();
  ASSERT_FALSE(writer.stoppedIn().empty()) << "the writer did not stop inside its save";

  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  sim::SimServer server(twoDevices());
  server.start();
  auto session = testing::makeModuleSession(server.port());
  session->connect();
  threading::ExceptionCarrier carrier{1024};
  auto module = std::make_shared<DeviceSettingsSave>(carrier, *session, std::string(), std::string());
  module->start();
  module->setString("/path", dir.path().string());
  module->setString("/device", "dev123");
  module->setString("/command", "save");
  module->execute();
  EXPECT_TRUE(testing::waitFor([&] { return module->getInt("/finished") == 1 && module->finished(); }));
  EXPECT_EQ(module->getString("/errortext"), "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "settings.xml"));
  EXPECT_TRUE(std::filesystem::exists(writer.stoppedIn())) << "the live writer's temporary was removed";
  EXPECT_EQ(writer.resume(), "saved");
  std::ifstream in(theirs);
  const std::string content(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(content == saved) << "the writer's file holds " << content.size() << " bytes, not its " << saved.size();
  module->stop();
  module.reset();
  session.reset();
  server.stop();
  EXPECT_EQ(carrier.pop(), nullptr);
}

TEST_F(DeviceSettingsWithServer, MadeByTheFactoryUnderItsName) {
  auto made = makeModule(moduleTypeFromName("deviceSettings"), carrier_, *session_, std::string(), std::string());
  EXPECT_NE(std::dynamic_pointer_cast<DeviceSettingsSave>(made), nullptr);
  made->stop();
}

}  // namespace
}  // namespace vantrel
