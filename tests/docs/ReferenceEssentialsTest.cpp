// What docs/README.md and the header tell a caller beside the module pages:
// the named listing flags do what their names say (through vqAPIListNodes
// against the simulated data server; the listing is in lower case), the header names every module
// vqAPIModCreate takes, and a device timestamp converts with the device's
// timebase node where vqAPISecondsTimeStamp assumes 210 MHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "docs/ModuleReference.hpp"

namespace vantrel {
namespace {

class ReferenceEssentials : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    sim::SimConfig config;
    config.clockbase = 60e6;
    connectToNewServer(std::move(config));
  }

  std::vector<std::string> list(const char* path, std::uint32_t flags) {
    std::vector<char> buffer(1 << 20);
    EXPECT_EQ(vqAPIListNodes(handle_, path, buffer.data(), static_cast<std::uint32_t>(buffer.size()), flags), 0u)
        << lastError();
    std::vector<std::string> lines;
    std::istringstream in(buffer.data());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

std::string listed(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + " ";
  return text;
}

TEST_F(ReferenceEssentials, ListingFlagsDoWhatTheirNamesSay) {
  const auto plain = list("/dev1234", VQ_LIST_NODES_NONE);
  EXPECT_TRUE(has(plain, "oscs")) << listed(plain);
  EXPECT_FALSE(has(plain, "/dev1234/oscs/0/freq")) << listed(plain);

  const auto absolute = list("/dev1234", VQ_LIST_NODES_ABSOLUTE);
  EXPECT_TRUE(has(absolute, "/dev1234/oscs")) << listed(absolute);

  const std::uint32_t all = VQ_LIST_NODES_RECURSIVE | VQ_LIST_NODES_ABSOLUTE | VQ_LIST_NODES_LEAVES_ONLY;
  const auto leaves = list("/dev1234", all);
  EXPECT_TRUE(has(leaves, "/dev1234/oscs/0/freq")) << listed(leaves);
  EXPECT_TRUE(has(leaves, "/dev1234/demods/0/sample")) << listed(leaves);
  EXPECT_FALSE(has(leaves, "/dev1234/oscs")) << listed(leaves);

  const auto settings = list("/dev1234", all | VQ_LIST_NODES_SETTINGS_ONLY);
  EXPECT_TRUE(has(settings, "/dev1234/oscs/0/freq")) << listed(settings);
  EXPECT_FALSE(has(settings, "/dev1234/demods/0/sample")) << listed(settings);
  EXPECT_FALSE(has(settings, "/dev1234/system/properties/timebase")) << listed(settings);

  const auto streams = list("/dev1234", all | VQ_LIST_NODES_STREAMING_ONLY);
  EXPECT_TRUE(has(streams, "/dev1234/demods/0/sample")) << listed(streams);
  EXPECT_FALSE(has(streams, "/dev1234/oscs/0/freq")) << listed(streams);

  const auto noStreams = list("/dev1234", all | VQ_LIST_NODES_EXCLUDE_STREAMING);
  EXPECT_TRUE(has(noStreams, "/dev1234/oscs/0/freq")) << listed(noStreams);
  EXPECT_FALSE(has(noStreams, "/dev1234/demods/0/sample")) << listed(noStreams);

  EXPECT_TRUE(list("/dev1234", all | VQ_LIST_NODES_SUBSCRIBED_ONLY).empty());
  ASSERT_EQ(vqAPISubscribe(handle_, "/dev1234/demods/0/sample"), 0u) << lastError();
  EXPECT_EQ(list("/dev1234", all | VQ_LIST_NODES_SUBSCRIBED_ONLY),
            std::vector<std::string>{"/dev1234/demods/0/sample"});
}

// Two demodulator samples one second of device time apart differ by the
// device's ticks per second, which its timebase node states; the 210 MHz
// conversion would call that second 0.286 s.
TEST_F(ReferenceEssentials, TimestampsConvertWithTheDeviceTimebase) {
  double timebase = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/system/properties/timebase", &timebase), 0u) << lastError();
  EXPECT_DOUBLE_EQ(timebase, 1.0 / 60e6);
  double clockbase = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/vq/clockbase", &clockbase), 0u) << lastError();
  EXPECT_DOUBLE_EQ(clockbase, 60e6);
  const std::uint64_t oneSecond = 60000000;
  EXPECT_NEAR(vqAPISecondsTimeStamp(oneSecond), 60.0 / 210.0, 1e-12);
}

TEST(ReferenceHeader, NamesEveryModuleThatCreateTakes) {
  std::ifstream in(VQ_INCLUDE_DIR "/vqAPI.h");
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const std::size_t create = header.find("VQ_API_EXPORT VQResult_enum vqAPIModCreate(");
  ASSERT_NE(create, std::string::npos);
  const std::size_t comment = header.rfind("/*", create);
  const std::string createComment = header.substr(comment, create - comment);
  for (const docs::ModuleKind& kind : docs::moduleKinds()) {
    for (const std::string& name : kind.names) {
      EXPECT_NE(createComment.find("\"" + name + "\""), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace vantrel
