// Indices, aligned lengths, allocation sizes and the two memory models.
#include <gtest/gtest.h>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {
namespace {

// Shared setup: a table whose allocations start at 0x100000. The constants are declared before the
// table because the table is constructed with their address.
class AllocationTest : public ::testing::Test {
 protected:
  AllocationTest() : constants(getDeviceConstants(awgkind::morzan)), table(&constants, 0x100000) {}

  // A played one-channel waveform of `samples` zeros.
  std::shared_ptr<Waveform> played(std::uint64_t samples) {
    // The serial number gives each waveform its own argument, so no two are the same generated
    // waveform.
    auto w = table.newWaveform(Signal(std::vector<double>(samples, 0.0), 1), "w", {Value(++serial)});
    // The size pass throws on a play-order entry that is not marked for load.
    w->markedForLoad = true;
    table.playOrder.push_back(w);
    return w;
  }

  DeviceConstants constants;
  Wavetable table;
  std::int32_t serial = 0;
};

TEST_F(AllocationTest, ImplicitIndicesFillGapsWithFillers) {
  auto a = played(32);
  auto b = played(32);
  auto c = played(32);
  auto d = played(32);
  auto e = played(32);
  table.assignWaveIndex(*a, 0);
  table.assignWaveIndex(*e, 5);
  // The waveforms without an index take the lowest free ones, 1 to 3. Index 4 then stays open
  // below the explicit 5, and a filler is made for it.
  table.assignWaveIndexImplicit();
  EXPECT_EQ(b->index, 1);
  EXPECT_EQ(c->index, 2);
  EXPECT_EQ(d->index, 3);
  ASSERT_EQ(table.playOrder.size(), 6u);
  // The filler goes to the end of the play order, not to the position its index suggests.
  const auto filler = table.playOrder.back();
  EXPECT_EQ(filler->index, 4);
  EXPECT_TRUE(filler->markedForLoad);
  EXPECT_TRUE(filler->signal.placeholder);
  EXPECT_EQ(filler->signal.length, constants.minPlayLength);
  EXPECT_EQ(filler->generator, "filler");
  EXPECT_EQ(filler->name.rfind("__filler_0_", 0), 0u);
}

// Without an explicit index the numbering has no gap, so the play order keeps its size.
TEST_F(AllocationTest, OnlyImplicitIndicesNeedNoFiller) {
  auto a = played(32);
  auto b = played(32);
  table.assignWaveIndexImplicit();
  EXPECT_EQ(a->index, 0);
  EXPECT_EQ(b->index, 1);
  EXPECT_EQ(table.playOrder.size(), 2u);
}

TEST_F(AllocationTest, LengthsAlignAndSizesRoundToSixtyFourBytes) {
  auto hundred = played(100);
  auto ten = played(10);
  auto holder = table.newWaveform(Signal::makePlaceholder(40, {0}), "placeholder", {});
  holder->markedForLoad = true;
  table.playOrder.push_back(holder);
  // Lengths round up to a multiple of 16 with a minimum of 32: 100 becomes 112, 40 becomes 48, and
  // 10 is lifted to 32 and not just to 16.
  table.alignWaveformSizes();
  EXPECT_EQ(hundred->signal.length, 112u);
  EXPECT_EQ(hundred->signal.samples.size(), 112u);
  EXPECT_EQ(ten->signal.length, 32u);
  EXPECT_EQ(holder->signal.length, 48u);
  // Only the length of a placeholder grows; aligning must not create its samples.
  EXPECT_TRUE(holder->signal.samples.empty());
  table.assignWaveformAllocationSizes();
  EXPECT_EQ(hundred->allocationSize, 256u);  // 224 bytes
  EXPECT_EQ(holder->allocationSize, 128u);   // 96 bytes

  // It sits in the play order without the load mark, an inconsistency the size pass reports by
  // name.
  auto unmarked = table.newWaveform(Signal({0.0}, 1), "u", {});
  table.playOrder.push_back(unmarked);
  try {
    table.assignWaveformAllocationSizes();
    FAIL();
  } catch (const WavetableException& e) {
    EXPECT_EQ(std::string(e.what()),
              "waveform " + unmarked->name + " is in the used waveforms list but is not marked for load");
  }
}

// The first two waveforms fill one 4096-byte line exactly (256 + 3840), so the third opens the
// next line.
TEST_F(AllocationTest, SequentialPackedSharesLines) {
  auto a = played(128);   // 256 bytes
  auto b = played(1920);  // 3840 bytes
  auto c = played(32);    // 64 bytes
  table.allocate(false, true);
  const std::uint32_t base = 0x100000;
  EXPECT_EQ(a->address, base);
  EXPECT_EQ(b->address, base + 256);
  EXPECT_EQ(c->address, base + 4096);
  EXPECT_EQ(a->alignment, 4096u);
  EXPECT_EQ(b->alignment, 64u);
  // The next free address follows the rounded size of the last waveform and is not moved up to a
  // full line.
  EXPECT_EQ(table.nextAddress, base + 4096 + 64);
  EXPECT_EQ(table.dataBase, base);
  EXPECT_TRUE(a->cached);
  EXPECT_FALSE(b->cached);  // its line is already tagged by a
}

TEST_F(AllocationTest, SequentialUnpackedReservesAHeader) {
  auto a = played(128);
  auto b = played(1920);
  auto c = played(32);
  // The indices run against the play order, so the addresses show which of the two the unpacked
  // model follows.
  a->index = 2;
  b->index = 0;
  c->index = 1;
  table.allocate(false, false);
  const std::uint32_t base = 0x100000 + 4096;  // alignUp(84 + 3 x 32, 4096)
  EXPECT_EQ(b->address, base);                 // by index
  EXPECT_EQ(c->address, base + 3840);
  // After c the line is used up to 3904. The 256 bytes of a would cross its end at 4096, so a
  // starts the next line.
  EXPECT_EQ(a->address, base + 4096);
  EXPECT_EQ(table.dataBase, base);
}

TEST_F(AllocationTest, SequentialCachedLines) {
  auto big = played(5000);  // 10000 bytes: three lines tagged
  table.allocate(false, true);
  EXPECT_TRUE(big->cached);
  // A waveform whose lines would run past the end of the cache is not cached.
  Wavetable late(&constants, static_cast<std::int32_t>(constants.waveMemorySize - 4096));
  auto w = late.newWaveform(Signal(std::vector<double>(5000, 0.0), 1), "w", {});
  w->markedForLoad = true;
  late.playOrder.push_back(w);
  late.allocate(false, true);
  EXPECT_FALSE(w->cached);
}

// The resident waveform covers two cache lines, so its start is aligned to 8192 and not to 4096.
// Its 6000 bytes round up to 6016, which is where the small one begins.
TEST_F(AllocationTest, FifoPlacesResidentWaveformsFirst) {
  table.nextAddress = 0x1000;
  auto fixed = played(3000);  // 6000 bytes
  auto small = played(50);    // 100 bytes -> 128
  table.assignWaveformAllocationSizes();
  fixed->fixedAllocation = true;
  table.allocate(true, true);
  EXPECT_EQ(fixed->address, 0x2000u);  // alignUp(0x1000, 8192)
  EXPECT_TRUE(fixed->cached);
  EXPECT_EQ(small->address, 0x2000u + 6016);  // next 64-byte boundary, inside the second line
  // Only the fixed waveform is resident; the other one shares the tail of its second line without
  // being cached.
  EXPECT_FALSE(small->cached);
  EXPECT_EQ(table.nextAddress, 0x2000u + 6016 + 128);

  // With nothing to place the address must stay as it was, even though 0x5000 is not a multiple of
  // 8192.
  Wavetable empty(&constants, 0x5000);
  empty.allocate(true, true);
  EXPECT_EQ(empty.nextAddress, 0x5000u);
}

TEST_F(AllocationTest, FifoFixedWaveformsBeyondTheCache) {
  // More resident waveforms than cache lines: once no line is free they are
  // placed uncached, one after another.
  std::vector<std::shared_ptr<Waveform>> waves;
  for (int i = 0; i < 200; ++i) waves.push_back(played(4096));  // 8192 bytes: two lines each
  table.assignWaveformAllocationSizes();
  for (auto& w : waves) w->fixedAllocation = true;
  table.allocate(true, true);
  EXPECT_TRUE(waves.front()->cached);
  EXPECT_FALSE(waves.back()->cached);
  // Running out of lines must not make addresses overlap or go back: they rise strictly across the
  // change from cached to uncached.
  for (std::size_t i = 1; i < waves.size(); ++i) EXPECT_GT(waves[i]->address, waves[i - 1]->address);
}

}  // namespace
}  // namespace vantrel
