// The stored parameter descriptions that a module listing hands out (through
// vqAPIModListNodesJSON over the simulated data server) say what the
// parameters do: a description that tells the caller what a parameter
// "Reads" belongs to a read-only result, one that asks the caller to "Set"
// it to a settable one, and the descriptions of the parameters whose
// meaning is easily mistaken state what the modules do with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "docs/ModuleReference.hpp"

namespace vantrel {
namespace {

using namespace docs;

// The device of the simulated server's default configuration.
constexpr char kListingDevice[] = "dev1234";

class ParameterDescriptions : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
  }

  // The parameters of the module once it has its device.
  std::vector<ReferenceParam> paramsOf(const std::string& name) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, name.c_str()), 0u) << lastError();
    std::vector<ReferenceParam> params = listModule(handle_, module, kListingDevice).withDevice;
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
    return params;
  }
};

TEST_F(ParameterDescriptions, ReadingAndSettingWordsMatchTheAccess) {
  for (const ModuleKind& kind : moduleKinds()) {
    const std::string& name = kind.names.front();
    const std::vector<ReferenceParam> params = paramsOf(name);
    EXPECT_FALSE(params.empty()) << name;
    for (const ReferenceParam& p : params) {
      if (p.description.starts_with("Reads ")) {
        EXPECT_TRUE(p.readOnly) << name << p.path << " is settable, but its description reads: " << p.description;
      }
      if (p.description.starts_with("Set ")) {
        EXPECT_FALSE(p.readOnly) << name << p.path << " is read-only, but its description reads: " << p.description;
      }
    }
  }
}

TEST_F(ParameterDescriptions, SayWhatTheModulesDo) {
  struct Case {
    const char* module;
    const char* path;
    const char* description;
  };
  const Case cases[] = {
      {"scopeModule", "/externalscaling",
       "The scaling of shot channels that arrive without a scaling of their own: such a channel gets this value "
       "divided by the full scale of its sample type."},
      {"scopeModule", "/lastreplace",
       "Set to 1 to let each new record of the averaging and FFT modes replace the last one instead of adding a "
       "record to the history; a read then also leaves the newest complete record in the module (in every mode)."},
      {"scopeModule", "/error",
       "The flags of the last shot the averaging and FFT modes received, as the device sent them: not 0 when the "
       "device flagged the shot, which is then skipped."},
      {"impedanceModule", "/openstep",
       "Set to 1 to add an open step to the modes short, load and short-load (they then run as short-open, "
       "open-load and short-open-load)."},
      {"awgModule", "/compiler/waveforms",
       "The waveform files of the waveform directory (awg/waves) to load with the program, separated by \";\"; "
       "empty loads every file there."},
      {"pidAdvisor", "/auto",
       "Set to 1 to recompute the responses (not the advice) at every execute and every change of a model "
       "setting."},
  };
  for (const Case& c : cases) {
    const std::vector<ReferenceParam> params = paramsOf(c.module);
    bool found = false;
    for (const ReferenceParam& p : params) {
      if (p.path != c.path) continue;
      found = true;
      EXPECT_EQ(p.description, c.description) << c.module << c.path;
    }
    EXPECT_TRUE(found) << c.module << " lists no " << c.path;
  }
}

}  // namespace
}  // namespace vantrel
