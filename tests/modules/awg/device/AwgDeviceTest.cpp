// The per-generation device objects against the simulated data server: the
// property table, the core lists of single cores, channel-grouped KPGEN
// cores and synchronised KPGEN groups, and the accessor's refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "device/types/DeviceType.hpp"
#include "logging/LogCapture.hpp"
#include "modules/awg/device/AwgDeviceAccessor.hpp"
#include "modules/awg/device/AwgModuleState.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "sim/SimServer.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel {
namespace {

// Builds device objects against a simulated data server and checks what they report and which
// cores they collect. The configuration here gives the server one device for each case the tests
// need; the fixture connects a session to it, and makeAwgDevice fills the accessor with the object
// matching the device type and sequencer. addCores then writes the device list, core indexes and
// shared cores into the module state. Values a device reads are planted on the server beforehand,
// and the server's write log shows what was written back. The property table and the text
// splitting are tested without a server.
sim::SimConfig awgDevices() {
  sim::SimConfig config;
  config.devices = {{"dev2000", "VRXGEN", {}}, {"dev3000", "KPGEN8", {}}, {"dev3001", "KPGEN8", {}},
                    {"dev3002", "KPGEN4", {}}, {"dev4000", "XLSRP", {}},  {"dev5000", "KPGEN8", {"MEM"}},
                    {"dev6000", "XLSRM4", {}}, {"dev7000", "NK", {}}};
  return config;
}

// The server has to run before the session is made, because the session needs its port. Teardown
// goes the other way, so the session is gone before the server stops.
class AwgDevices : public ::testing::Test {
 protected:
  AwgDevices() : server(awgDevices()) {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
  }
  ~AwgDevices() override {
    session.reset();
    server.stop();
  }

  // Refills the one accessor of the fixture, so a returned reference should be used before the
  // next call. get() throws when no device could be made.
  AwgDevice& make(const std::string& device, SequencerType sequencer = SequencerType::automatic) {
    makeAwgDevice(accessor, *session, device, sequencer);
    return accessor.get();
  }
  // Only the device and the index are replaced. A group chosen through groupOf() stays in the
  // state, as does anything else that an earlier call left there.
  bool addCores(const std::string& device, std::uint64_t index, bool raiseErrors = true) {
    AwgDevice& awg = make(device);
    state.device = device;
    state.index = index;
    return awg.addCores(state, raiseErrors);
  }
  // Must run before addCores(), which looks at the group in the state. The ASSERTs leave only this
  // helper when they fail, not the test that called it.
  void groupOf(const std::string& devices, std::int64_t status) {
    ASSERT_TRUE(server.setText("/vq/mds/groups/1/devices", devices));
    ASSERT_TRUE(server.setInteger("/vq/mds/groups/1/status", status));
    state.group = 1;
  }

  sim::SimServer server;
  std::unique_ptr<ClientSession> session;
  AwgDeviceAccessor accessor;
  AwgModuleState state;
};

TEST(AwgDeviceProps, NodeTemplatesAndLimitsPerKind) {
  struct Case {
    AwgDeviceKind kind;
    bool memory;
    const char* data;
    const char* enable;
    std::uint32_t maxElf, waveBase, format;
    bool cache;
    const char* revision;
  };
  // The memory option is tried on morzan alone, where it raises the largest ELF size from
  // 0x10000000 to 0x80000000 and changes nothing else. The pantor kinds have the larger size
  // without it.
  const Case cases[] = {
      {awgkind::velmar, false, "/$device$/awgs/$index$/elf/data", "/$device$/awgs/$index$/enable", 0x10000000,
       0xd0000000, 0, false, "/$device$/system/fpgarevision"},
      {awgkind::drosik, false, "/$device$/awgs/$index$/elf/data", "/$device$/awgs/$index$/enable", 0x10000000,
       0xd0000000, 0, false, "/$device$/system/fpgarevision"},
      {awgkind::morzan, false, "/$device$/awgs/$index$/elf/data", "/$device$/awgs/$index$/enable", 0x10000000,
       0x80000000, 1, true, "/$device$/system/slaverevision"},
      {awgkind::morzan, true, "/$device$/awgs/$index$/elf/data", "/$device$/awgs/$index$/enable", 0x80000000,
       0x80000000, 1, true, "/$device$/system/slaverevision"},
      {awgkind::pantorQa, false, "/$device$/qachannels/$index$/generator/elf/data",
       "/$device$/qachannels/$index$/generator/enable", 0x80000000, 0, 2, false, "/$device$/system/fpgarevision"},
      {awgkind::pantorSg, false, "/$device$/sgchannels/$index$/awg/elf/data", "/$device$/sgchannels/$index$/awg/enable",
       0x80000000, 0, 1, true, "/$device$/system/fpgarevision"},
      {awgkind::pantorQcSg, false, "/$device$/sgchannels/$index$/awg/elf/data",
       "/$device$/sgchannels/$index$/awg/enable", 0x80000000, 0, 1, true, "/$device$/system/fpgarevision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The $device$ and $index$ marks stay in the returned paths as plain text; they are not filled
    // in at this point.
    const AwgDeviceProps p = makeAwgDeviceProps(c.kind, c.memory, 0, SequencerType::automatic);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.elfDataNode, c.data);
    // Swaps the last four characters, data, for progress. The position comes from the actual path,
    // so it fits the expected one only if the comparison above held.
    EXPECT_EQ(p.elfProgressNode, std::string(c.data).replace(p.elfDataNode.size() - 4, 4, "progress"));
    EXPECT_EQ(p.enableNode, c.enable);
    EXPECT_EQ(p.maxElfSize, c.maxElf);
    EXPECT_EQ(p.waveMemoryBase, c.waveBase);
    EXPECT_EQ(p.sampleFormat, c.format);
    EXPECT_EQ(p.cacheMode, c.cache);
    EXPECT_EQ(p.revisionNode, c.revision);
  }
}

TEST(SplitNodeText, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  // There is one piece more than there are separators, so the two commas in the last example give
  // three pieces.
  EXPECT_EQ(splitNodeText("", ','), Pieces{""});
  EXPECT_EQ(splitNodeText("MF\n\nPID", '\n'), (Pieces{"MF", "", "PID"}));
  EXPECT_EQ(splitNodeText("dev1,dev2,", ','), (Pieces{"dev1", "dev2", ""}));
}

TEST_F(AwgDevices, SingleCoreDeviceServesTheModuleIndex) {
  ASSERT_TRUE(addCores("dev2000", 0));
  EXPECT_EQ(state.devices, std::vector<std::string>{"dev2000"});
  EXPECT_EQ(state.coreCount, 1u);
  EXPECT_EQ(state.coreIndexes, std::vector<std::uint64_t>{0});
  ASSERT_EQ(state.cores.size(), 1u);
  EXPECT_NE(state.cores[0].get(), &accessor.get());  // a copy that outlives the accessor's device
  EXPECT_EQ(state.cores[0]->props().kind, awgkind::velmar);
  // This kind reports no sample clock, which shows as NaN. NaN is unequal even to itself, hence
  // isnan rather than a comparison.
  EXPECT_TRUE(std::isnan(state.cores[0]->sampleClock()));
  EXPECT_FALSE(state.cores[0]->fifoPlay());
}

TEST_F(AwgDevices, ChannelGroupingSelectsTheCoresOfTheIndex) {
  struct Case {
    std::int64_t grouping;
    std::uint64_t index;
    std::vector<std::uint64_t> cores;
    bool warned;
  };
  // A grouping of g joins 2^g cores, and the module index counts groups: grouping 1 with index 1
  // gives cores 2 and 3, grouping 2 with index 1 gives 4 to 7. The values 7 and -2 are logged as
  // invalid and treated as 0, so index 3 is simply core 3.
  const Case cases[] = {
      {0, 2, {2}, false}, {1, 1, {2, 3}, false}, {2, 1, {4, 5, 6, 7}, false}, {7, 0, {0}, true}, {-2, 3, {3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grouping);
    testing::LogCapture log;
    ASSERT_TRUE(server.setInteger("/dev3000/system/awg/channelgrouping", c.grouping));
    // Each case starts from an empty state, so cores collected in the previous round cannot be
    // mistaken for new ones. The log capture is also new in each round, which makes the warning
    // count belong to one case.
    state = {};
    ASSERT_TRUE(addCores("dev3000", c.index));
    EXPECT_EQ(state.devices, std::vector<std::string>{"dev3000"});
    EXPECT_EQ(state.coreCount, c.cores.size());
    EXPECT_EQ(state.coreIndexes, c.cores);
    ASSERT_EQ(state.cores.size(), c.cores.size());
    EXPECT_EQ(state.cores.front(), state.cores.back());  // one shared copy
    EXPECT_EQ(log.count("Invalid channel grouping value: " + std::to_string(c.grouping)), c.warned ? 1u : 0u);
  }
}

TEST_F(AwgDevices, KpgenReadsItsClockFifoFlagAndMemoryOption) {
  ASSERT_TRUE(server.setDouble("/dev3000/system/clocks/sampleclock/freq", 2.0e9));
  ASSERT_TRUE(server.setInteger("/dev3000/raw/system/awg/fifoplay", 0));
  AwgDevice& kpgen = make("dev3000");
  EXPECT_EQ(kpgen.sampleClock(), 2.0e9);
  EXPECT_FALSE(kpgen.fifoPlay());
  // dev3000 has no MEM option and keeps the smaller ELF limit; dev5000 is configured with it and
  // gets the larger one.
  EXPECT_EQ(kpgen.props().maxElfSize, 0x10000000u);
  // The FIFO flag belongs to each device: it was cleared for dev3000 only, and dev3001 still reads
  // true.
  EXPECT_TRUE(make("dev3001").fifoPlay());
  EXPECT_EQ(make("dev5000").props().maxElfSize, 0x80000000u);
  EXPECT_EQ(MorzanAwg::getNumCombinedCores(toDeviceType("KPGEN4")), 2u);
  EXPECT_EQ(MorzanAwg::getMasterIndex(toDeviceType("KPGEN8")), 3u);
  EXPECT_EQ(testing::thrownMessage([] { MorzanAwg::getMasterIndex(toDeviceType("VRXGEN")); }),
            "Unsupported device or sequencer type (VRXGEN, sequencer: auto).");
}

TEST_F(AwgDevices, SynchronisedGroupGathersTheCoresOfEveryDevice) {
  groupOf("dev3001,dev3000", 2);
  // The grouping is set on dev3000 alone, so finding -1 on dev3001 later proves that addCores()
  // passed it on.
  ASSERT_TRUE(server.setInteger("/dev3000/system/awg/channelgrouping", -1));
  ASSERT_TRUE(addCores("dev3000", 0));
  EXPECT_EQ(state.devices, (std::vector<std::string>{"dev3001", "dev3000"}));
  EXPECT_EQ(state.coreCount, 8u);
  // Cores follow the order of the group's device list, not the device the module was given:
  // dev3001 comes first. The indexes start again at 0 for each device, so an index alone does not
  // identify a core.
  EXPECT_EQ(state.coreIndexes, (std::vector<std::uint64_t>{0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(state.cores[0]->deviceText(), "dev3001");
  EXPECT_EQ(state.cores[4]->deviceText(), "dev3000");
  EXPECT_EQ(state.masterCore, 3u);
  // The group mode is written to every member before its cores are taken.
  EXPECT_EQ(server.integerValue("/dev3001/system/awg/channelgrouping"), -1);
  // Two writes mean one per member, including dev3000, which already held the value. Values
  // planted through the server's own setInteger() are not in this log.
  int groupingWrites = 0;
  for (const auto& w : server.writeLog().entries()) groupingWrites += w.path.ends_with("/system/awg/channelgrouping");
  EXPECT_EQ(groupingWrites, 2);
}

TEST_F(AwgDevices, GroupsThatCannotBeCompiledFor) {
  struct Case {
    const char* devices;
    std::int64_t status;
    const char* message;
  };
  // Each row breaks one condition: no devices, a single device, a status other than 2, different
  // device types, and differing FIFO flags.
  const Case cases[] = {
      {"", 2, "No synchronized devices found."},
      {"dev3000", 2, "Not enough synchronized devices found."},
      {"dev3000,dev3001", 1, "MDS devices not synchronized."},
      {"dev3000,dev2000", 2, "Devices to be synchronized are incompatible."},
      {"dev3000,dev3002", 2, "Devices to be synchronized are incompatible."},  // FIFO flags differ
  };
  ASSERT_TRUE(server.setInteger("/dev3000/system/awg/channelgrouping", -1));
  ASSERT_TRUE(server.setInteger("/dev3002/raw/system/awg/fifoplay", 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    groupOf(c.devices, c.status);
    // The same refusal is tried in both modes: with raiseErrors it throws the message, without it
    // addCores() just returns false.
    EXPECT_EQ(testing::thrownMessage([&] { addCores("dev3000", 0, true); }), c.message);
    EXPECT_FALSE(addCores("dev3000", 0, false));
  }
  // Nothing was written for a group that was refused.
  for (const auto& w : server.writeLog().entries()) EXPECT_FALSE(w.path.ends_with("/channelgrouping")) << w.path;
}

TEST_F(AwgDevices, AccessorExplainsAMissingDevice) {
  // Making a device that cannot be determined does not throw here. The accessor stays empty and
  // remembers the reason, which get() reports later.
  makeAwgDevice(accessor, *session, "", SequencerType::automatic);
  EXPECT_FALSE(accessor.hasValue());
  EXPECT_EQ(testing::thrownMessage([&] { accessor.get(); }), "The device node must be set.");

  // This device type can be driven by more than one kind of sequencer, so automatic cannot decide.
  // Naming sg or qa, as done below, settles it.
  makeAwgDevice(accessor, *session, "dev4000", SequencerType::automatic);
  EXPECT_FALSE(accessor.hasValue());
  EXPECT_EQ(testing::thrownMessage([&] { accessor.get(); }), "The sequencertype node must be set.");

  makeAwgDevice(accessor, *session, "dev7000", SequencerType::automatic);
  EXPECT_EQ(testing::thrownMessage([&] { accessor.get(); }), "Bad access in AwgDeviceAccessor.");

  EXPECT_EQ(make("dev4000", SequencerType::sg).props().kind, awgkind::pantorQcSg);
  EXPECT_EQ(make("dev4000", SequencerType::qa).props().kind, awgkind::pantorQa);
  // For this type automatic is enough and leads to the QA channel paths. The accessor works again
  // here after the earlier refusals, because each call replaces what it held.
  EXPECT_EQ(make("dev6000").props().elfDataNode, "/$device$/qachannels/$index$/generator/elf/data");
  EXPECT_EQ(accessor.classification()->first, toDeviceType("XLSRM4"));
}

}  // namespace
}  // namespace vantrel
