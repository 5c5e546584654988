// The save parameters of a module and the save/save cycle as a caller sees
// it: requests, file names, the return to 0, and failures that stay visible.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "device/types/DeviceType.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/save/ModuleSave.hpp"
#include "modules/save/SaveBackground.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::demodNode;
using testing::entriesOf;
using testing::waitFor;

// A module whose results are one demodulator node and which saves them.
class SavingModule : public BasicCoreModule, public SharedMaker<SavingModule> {
 public:
  // The base is built before save_, so extraText() and directoryMember() can already be used here.
  // The module name given to the base is also what /save/filename reads until a test sets another
  // one.
  SavingModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory)
      : BasicCoreModule("dataAcquisitionModule", carrier, session, directory, ""),
        save_(carrier, extraText(), *this, directoryMember(), module_save_names::kDataAcquisition) {}

  ModuleSave& saver() { return save_; }
  double doProgress() override { return 0.0; }
  // The three atomics are shared between the test's thread and the module thread: tests store the
  // switches and read the counters while run() is working.
  std::atomic<int> resets{0};
  std::atomic<int> readsToSave{0};
  std::atomic<bool> withoutResults{false};

 protected:
  void setup() override {
    BasicCoreModule::setup();
    // Node maps handed to saveNodes() before start() stay pending; the last test counts on that.
    save_.startBackground(*this);
  }
  // One pass of the module thread. Commands are processed before withoutResults is read, so a test
  // that stores the switch and then requests a save has the matching results in place by the time
  // that save is handled.
  void run() override {
    processCommands();
    if (withoutResults.load()) {
      // Results just handed to a reader: the node stays, without chunks.
      results_.clear();
      results_["/dev1/demods/0/sample"] = demodNode(1, 8)->cloneEmpty();
    } else if (results_.empty() || results_.begin()->second->empty()) {
      // Refills a missing node as well as an emptied one, so data return on the first pass after
      // withoutResults goes back to false. The empty() test on the map must stay first, because
      // begin() of an empty map may not be dereferenced.
      results_["/dev1/demods/0/sample"] = demodNode(1, 8);
    }
    save_.saveIfRequested(results_, [] { return DeviceType(); });
    // At most one read is simulated per pass, so storing 3 leads to three saveOnRead() calls
    // spread over three passes.
    if (readsToSave.load() > 0) {
      readsToSave.fetch_sub(1);
      save_.saveOnRead(results_, [] { return DeviceType(); });
    }
    std::this_thread::yield();
  }
  void resetState() override { resets.fetch_add(1); }
  void saveSpecifics(const std::string& fileName) override { save_.saveWithName(fileName); }
  void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) override {
    save_.saveNodes(nodes, name, settings, deviceType);
  }

 private:
  CoreNodeTree results_;
  ModuleSave save_;
};

class ModuleSaving : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so dir_, carrier and session must
  // stay declared above module, which is built from all three.
  ModuleSaving() : session(testing::makeModuleSession(0)), module(SavingModule::create(carrier, *session, dir())) {}
  // Stops the module while the carrier and session it was given by reference still exist.
  ~ModuleSaving() override { module->stop(); }

  std::string dir() const { return dir_.path().string(); }
  // True once the flag has left 1, whether the save worked (0) or failed (-1). Callers therefore
  // check the value itself afterwards.
  bool saveSettles() {
    return waitFor([&] { return module->getInt("/save/save") != 1; });
  }

  testing::TempDir dir_;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<SavingModule> module;
};

TEST_F(ModuleSaving, ParametersHaveTheirDefaultsAndLimits) {
  EXPECT_EQ(module->getInt("/save/fileformat"), 0);
  EXPECT_EQ(module->getString("/save/directory"), dir());
  EXPECT_EQ(module->getString("/save/filename"), "dataAcquisitionModule");
  EXPECT_EQ(module->getString("/save/csvseparator"), ";");
  EXPECT_EQ(module->getString("/save/csvlocale"), "C");
  EXPECT_EQ(module->getInt("/save/save"), 0);
  EXPECT_EQ(module->getInt("/save/saveonread"), 0);
  module->start();
  // A value above the range is clamped, not refused: 7 becomes 4, and the saver must see the same
  // clamped number as the parameter.
  module->setInt("/save/fileformat", 7);
  EXPECT_EQ(module->getInt("/save/fileformat"), 4);
  EXPECT_EQ(module->saver().fileFormat(), 4u);
  module->setInt("/save/save", 5);
  EXPECT_TRUE(saveSettles());
}

// The next folder number is one past the highest in use, and gaps are not filled: with 000 and 002
// present the first save takes 003, the second 004. daq_autosave_007 shares the prefix but belongs
// to another name; if it counted, the first save would land in 008. The file number inside starts
// at 00000 in each new folder.
TEST_F(ModuleSaving, SaveWritesNumberedFoldersAndReturnsToZero) {
  fs::create_directories(dir_.path() / "daq_000");
  fs::create_directories(dir_.path() / "daq_002");
  fs::create_directories(dir_.path() / "daq_autosave_007");
  module->start();
  module->setString("/save/filename", "daq");
  module->setInt("/save/save", 1);
  ASSERT_TRUE(saveSettles());
  EXPECT_EQ(module->getInt("/save/save"), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "daq_003" / "daq_00000.mat"));
  module->save("daq");  // the C API's road: file name, then save/save = 1
  ASSERT_TRUE(saveSettles());
  EXPECT_EQ(module->getInt("/save/save"), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "daq_004" / "daq_00000.mat"));
  EXPECT_EQ(module->getString("/save/error"), "");
}

// A save that finds no results writes nothing and says so, in save/error and
// in the log; the next save that writes clears the note.
TEST_F(ModuleSaving, ASaveWithNothingToWriteSaysSo) {
  testing::LogCapture log;
  module->withoutResults.store(true);
  module->start();
  module->save("nothing");
  ASSERT_TRUE(saveSettles());
  // Having nothing to write is reported through the text alone; the flag returns to 0, not to the
  // -1 of a failed save.
  EXPECT_EQ(module->getInt("/save/save"), 0);
  EXPECT_EQ(module->getString("/save/error"), "Nothing was saved for 'nothing': the module holds no results to write.");
  // Exactly one line, although run() keeps passing over the same empty node.
  EXPECT_EQ(log.count("Nothing was saved for 'nothing'"), 1u);
  EXPECT_TRUE(entriesOf(dir_.path()).empty());

  module->withoutResults.store(false);
  module->save("something");
  ASSERT_TRUE(saveSettles());
  EXPECT_EQ(module->getString("/save/error"), "");
  EXPECT_TRUE(fs::exists(dir_.path() / "something_000"));
}

TEST_F(ModuleSaving, FailedSaveStaysVisibleUntilTheNextSave) {
  testing::LogCapture log;
  module->start();
  const std::string good = dir();
  module->setString("/save/directory", testing::unwritableDirectory(dir_.path()));
  module->setInt("/save/save", 1);
  ASSERT_TRUE(saveSettles());
  EXPECT_EQ(module->getInt("/save/save"), -1);
  EXPECT_NE(module->getString("/save/error").find("Could not create directory"), std::string::npos);
  EXPECT_GE(log.count("Could not create directory"), 1u);
  // The save must leave nothing behind; plainfile is there from preparing the unwritable
  // directory.
  EXPECT_EQ(entriesOf(dir_.path()), std::set<std::string>{"plainfile"});

  module->setString("/save/directory", good);
  module->setInt("/save/save", 1);
  ASSERT_TRUE(saveSettles());
  EXPECT_EQ(module->getInt("/save/save"), 0);
  EXPECT_EQ(module->getString("/save/error"), "");
  EXPECT_TRUE(fs::exists(dir_.path() / "dataAcquisitionModule_000"));
}

// Where results go is no part of the measurement: a running module keeps its
// results when the save name or folder changes (a save with a name sets both).
TEST_F(ModuleSaving, FileNameLosesParentReferencesAndNeitherItNorTheFolderResetsTheMeasurement) {
  module->start();
  module->execute();  // unfinished: a reset would reach resetState now
  // The baseline is taken after start() and execute(), so resets caused by those two do not count
  // against the name and folder changes below.
  const int before = module->resets.load();
  module->setString("/save/filename", "../../up/../name");
  EXPECT_EQ(module->getString("/save/filename").find("../"), std::string::npos);
  EXPECT_NE(module->getString("/save/filename").front(), '/');
  EXPECT_EQ(module->getString("/save/filename"), module->saver().fileName());
  module->setString("/save/directory", dir() + "/elsewhere");
  EXPECT_EQ(module->getString("/save/directory"), dir() + "/elsewhere");
  module->save("again");
  EXPECT_EQ(module->resets.load(), before);
}

TEST_F(ModuleSaving, SaveOnReadQueuesEveryReadAndHoldsSaveAtOne) {
  module->start();
  module->setInt("/save/saveonread", 1);
  // Sets are queued to the module thread: a read counted before the set is
  // applied would not save.
  ASSERT_TRUE(waitFor([&] { return module->getInt("/save/saveonread") == 1; }));
  module->readsToSave.store(3);
  ASSERT_TRUE(waitFor([&] { return module->readsToSave.load() == 0; }));
  ASSERT_TRUE(saveSettles());
  EXPECT_EQ(module->getInt("/save/save"), 0);
  // Each read gets a folder of its own, so three reads leave three entries and none is merged or
  // dropped.
  EXPECT_EQ(entriesOf(dir_.path()).size(), 3u);
}

TEST_F(ModuleSaving, ExplicitNodeMapsAreQueuedEvenWhileASaveIsOutstanding) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(1, 2);
  SaveSettings settings;
  module->saveNodes(nodes, "first", settings, DeviceType());
  module->saveNodes(nodes, "second", settings, DeviceType());
  // The count is exact because the module has not been started and nothing drains the queue yet.
  EXPECT_EQ(module->saver().background().pendingCount(), 2);
  module->start();
  ASSERT_TRUE(waitFor([&] { return module->saver().background().pendingCount() == 0; }));
  // Numbering is kept per name, so both folders end in 000. Checking right after the count reaches
  // 0 relies on an entry staying pending until it has been written.
  EXPECT_EQ(entriesOf(dir_.path()), (std::set<std::string>{"first_000", "second_000"}));
}

}  // namespace
}  // namespace vantrel
