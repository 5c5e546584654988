// The names every saving module gives its saves, as a caller meets them: the
// file name save/filename starts with, and the label an HDF5 file of the
// module carries as its root attribute "module".
#include <gtest/gtest.h>

#include <hdf5.h>

#include <filesystem>
#include <memory>
#include <string>

#include "device/types/DeviceType.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/CoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/save/SaveSettings.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "sim/SimServer.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The first HDF5 file below a folder, or an empty path.
fs::path firstHdf5File(const fs::path& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == ".h5") return it->path();
  }
  return {};
}

// The text of a string attribute of the file's root group; empty when absent.
std::string rootTextAttribute(const fs::path& file, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(hdf5Lock());
  std::string text;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) return text;
  if (H5Aexists(f, name) > 0) {
    const hid_t a = H5Aopen(f, name, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    if (H5Tis_variable_str(type) > 0) {
      char* value = nullptr;
      if (H5Aread(a, type, &value) >= 0 && value != nullptr) text = value;
      const hid_t space = H5Aget_space(a);
      H5Dvlen_reclaim(type, space, H5P_DEFAULT, &value);
      H5Sclose(space);
    } else {
      std::string value(H5Tget_size(type), '\0');
      if (H5Aread(a, type, value.data()) >= 0) text = value.c_str();
    }
    H5Tclose(type);
    H5Aclose(a);
  }
  H5Fclose(f);
  return text;
}

// How a case gets a file written: an explicit node map, or (for a module
// that saves nothing but its own results) a short measurement saved by name.
enum class SaveRoad { NodeMap, Results };

struct SaveNamesCase {
  const char* module;
  const char* device;  // chosen first where the module needs one; may be null
  const char* fileName;
  const char* label;
  SaveRoad road = SaveRoad::NodeMap;
};

class ModuleSaveNames : public ::testing::TestWithParam<SaveNamesCase> {
 protected:
  ModuleSaveNames() : server(config()) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // files still being written fail to open: quietly
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
  }
  ~ModuleSaveNames() override {
    if (module) module->stop();
    module.reset();
    session.reset();
    server.stop();
  }

  static sim::SimConfig config() {
    sim::SimConfig c;
    c.devices = {{"dev1", "VRXDT", {}}, {"dev2", "XLSDT", {}}};
    return c;
  }

  testing::TempDir dir;
  sim::SimServer server;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<CoreModule> module;
};

TEST_P(ModuleSaveNames, FileNameAndLabelOfTheModulesSaves) {
  const SaveNamesCase& c = GetParam();
  module = makeModule(moduleTypeFromName(c.module), carrier, *session, dir.path().string(), "");
  if (c.device != nullptr) {
    module->setString("device", c.device);
    ASSERT_EQ(module->getString("device"), c.device);
  }
  EXPECT_EQ(module->getString("save/filename"), c.fileName);

  if (c.road == SaveRoad::NodeMap) {
    CoreNodeTree nodes;
    nodes["/dev1/demods/0/sample"] = testing::demodNode(1, 4);
    SaveSettings settings;
    settings.fileFormat = save_format::kHdf5;
    module->saveNodes(nodes, "names", settings, DeviceType());
  } else {
    // One short spectrum of the plain device's demodulator stream.
    module->setInt("bit", 8);
    module->setInt("loopcount", 1);
    module->setInt("endless", 0);
    module->subscribe("/dev1/demods/0/sample");
    module->execute();
    ASSERT_TRUE(testing::waitFor([&] { return module->finished(); }, std::chrono::seconds(30)));
    module->setInt("save/fileformat", static_cast<std::int64_t>(save_format::kHdf5));
    module->save("names");
  }
  fs::path file;
  ASSERT_TRUE(testing::waitFor([&] { return !(file = firstHdf5File(dir.path())).empty(); }, std::chrono::seconds(30)));
  // The file appears before its writer closes it; the label is there once it
  // can be opened.
  std::string label;
  ASSERT_TRUE(
      testing::waitFor([&] { return !(label = rootTextAttribute(file, "module")).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(label, c.label);
}

INSTANTIATE_TEST_SUITE_P(
    EverySavingModule, ModuleSaveNames,
    ::testing::Values(SaveNamesCase{"dataAcquisitionModule", nullptr, "dataAcquisitionModule", "DAQ"},
                      SaveNamesCase{"record", nullptr, "trigger", "recorder"},
                      SaveNamesCase{"sweep", "dev1", "sweep", "sweeper"},  // the general sweeper
                      SaveNamesCase{"sweep", "dev2", "sweep", "sweeper"},  // the XLS sweeper
                      SaveNamesCase{"scopeModule", nullptr, "scopeModule", "scope"},
                      SaveNamesCase{"zoomFFT", nullptr, "zoomFFT", "zoomFFT", SaveRoad::Results},
                      SaveNamesCase{"quantumAnalyzerModule", nullptr, "quantumAnalyzerModule", "quantumAnalyzer"}),
    [](const ::testing::TestParamInfo<SaveNamesCase>& info) {
      return std::string(info.param.module) + (info.param.device != nullptr ? info.param.device : "");
    });

}  // namespace
}  // namespace vantrel
