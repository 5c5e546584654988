// The code emitted for a planned prefetch tree: configuration words, loads,
// plays, streamed plays and the length forms of the play commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/emission/LoadEmitter.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {
namespace {

using NodePtr = std::shared_ptr<Node>;

std::vector<std::string> listing(const AsmList& list) {
  std::vector<std::string> out;
  for (const AsmEntry& e : list) {
    if (e.instruction.opcode == opcodes::empty) continue;
    std::string text = Assembler::toString(e.instruction);
    if (!text.empty() && text.front() == '\t') text.erase(0, 1);
    out.push_back(text);
  }
  return out;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class Emission : public ::testing::Test {
 protected:
  explicit Emission(AwgDeviceKind kind = awgkind::morzan, bool direct = false)
      : constants(getDeviceConstants(kind)),
        commands(kind),
        prefetch(config, constants, direct, [](const std::string&) {}) {
    GlobalResources::reg = 1;
  }

  std::shared_ptr<Waveform> wave(const std::string& name, std::uint64_t samples, std::uint32_t address) {
    auto w = std::make_shared<Waveform>(name, WaveformKind::generated, &constants);
    w->signal = Signal(std::vector<double>(samples, 0.0), 1);
    w->address = address;
    return w;
  }
  AsmEntry play(const std::shared_ptr<Waveform>& w, std::int32_t rate = -1, bool hold = false,
                std::uint32_t length = 0) {
    return commands.playMarker(w, false, false, hold, rate, 0x3ffe, false, -1, length, -1, 0);
  }
  // Plans the program made of the marker entries and emits its code.
  AsmList emit(AsmList program) {
    AsmEntry rootEntry = commands.loadMarker();
    NodePtr head;
    NodePtr last;
    for (const AsmEntry& e : program) {
      if (!e.node) continue;
      (last ? last->next : head) = e.node;
      last = e.node;
    }
    prefetch.createRoot(head, rootEntry.asmId);
    rootEntry.node = prefetch.root();
    program.insert(program.begin(), rootEntry);
    prefetch.run();
    prefetch.placeLoads();
    LoadEmitter emitter(prefetch, commands);
    return emitter.emitLoads(program);
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  AsmCommands commands;
  Prefetch prefetch;
};

TEST_F(Emission, OneConfigurationIsSentOnceAtTheStart) {
  const auto w = wave("w", 64, 0x1000);
  const AsmList out = emit({play(w), play(w)});
  const auto lines = listing(out);
  EXPECT_EQ(count(lines, "cwvf"), 1u);
  EXPECT_EQ(lines.front().rfind("cwvf", 0), 0u);
  EXPECT_EQ(count(lines, "wvfe R"), 2u);  // the KPGEN play form without length register
  EXPECT_EQ(count(lines, "prf"), 1u);     // loaded once, up front
  EXPECT_EQ(prefetch.recordedConfigurations().size(), 1u);
  EXPECT_EQ(prefetch.combinedMask(), ~0x3ffeu);
}

TEST_F(Emission, MixedConfigurationsStartCleared) {
  const auto w = wave("w", 64, 0x1000);
  const AsmList out = emit({play(w, 1), play(w, 2), play(w, 2)});
  const auto lines = listing(out);
  EXPECT_EQ(lines.front(), "cwvf 5242816");  // 0x4fffc0
  // The first two plays change the configuration; the third keeps it.
  EXPECT_EQ(count(lines, "cwvf"), 3u);
  EXPECT_EQ(prefetch.recordedConfigurations().size(), 2u);
}

TEST_F(Emission, ALoadOfTheWholeCacheIsFetchedInTwoHalves) {
  const auto w = wave("w", 524288, 0x1000);  // 1 MiB: exactly the cache
  const auto lines = listing(emit({play(w)}));
  const auto firstPrf =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("prf", 0) == 0; });
  ASSERT_NE(firstPrf, lines.end());
  EXPECT_NE(firstPrf->find("524288"), std::string::npos);
  EXPECT_EQ(count(lines, "prf R"), 2u);
  // The second half waits for the first: wprf between the two prefetches.
  const auto second =
      std::find_if(firstPrf + 1, lines.end(), [](const std::string& l) { return l.rfind("prf R", 0) == 0; });
  ASSERT_NE(second, lines.end());
  EXPECT_NE(std::find(firstPrf, second, "wprf"), second);
  EXPECT_EQ(*(second + 1), "wprf");
}

TEST_F(Emission, StreamedPlaysAlternateBetweenTwoHalves) {
  // Two waveforms too large to share the cache: the second one streams.
  const auto a = wave("a", 300000, 0x1000);
  const auto b = wave("b", 300000, 0x200000);
  const auto lines = listing(emit({play(a), play(b)}));
  EXPECT_EQ(count(lines, "play"), 1u);  // the chunk label
  EXPECT_EQ(count(lines, "done"), 1u);
  // 600000 bytes in chunks of 150016: three whole ones and a shorter last one.
  EXPECT_EQ(count(lines, "last"), 1u);
  EXPECT_EQ(count(lines, "xnori"), 2u);  // each chunk switches to the other half
  EXPECT_EQ(count(lines, "brgz"), 1u);
  EXPECT_EQ(count(lines, "jmp play"), 1u);
}

TEST_F(Emission, MarkerKindsWithoutCodeAndUnknownMarkers) {
  AsmList program{commands.setVarMarker(3), commands.rateMarker(2), commands.setPrecompMarker(1)};
  const AsmList out = emit(program);
  // No play at all: only the cleared configuration at the start.
  EXPECT_EQ(listing(out), (std::vector<std::string>{"cwvf 5242816"}));

  prefetch.createRoot(Node::create(nodekind::play, 999999), 12345);
  LoadEmitter emitter(prefetch, commands);
  try {
    emitter.emitLoads({});
    FAIL();
  } catch (const VQAWGCompilerException& e) {
    EXPECT_NE(std::string(e.what()).find("invalid identifier while placing the fetch and play commands"),
              std::string::npos);
  }
}

TEST_F(Emission, LengthFormsOfPlayAndHoldCommands) {
  LoadEmitter emitter(prefetch, commands);
  EXPECT_EQ(listing(emitter.playCommand(5, 0xfffff, false)), (std::vector<std::string>{"wvfe R5, 1048575"}));
  const auto longPlay = listing(emitter.playCommand(5, 0x100000, false));
  ASSERT_EQ(longPlay.size(), 3u);  // the length goes through a register
  EXPECT_EQ(longPlay[0].rfind("addi R", 0), 0u);
  EXPECT_EQ(longPlay[2].rfind("wvf R5, R", 0), 0u);
  EXPECT_EQ(longPlay[2].substr(longPlay[2].size() - 3), ", 0");

  EXPECT_EQ(listing(emitter.holdCommand(true, 0, 100)).size(), 1u);
  const auto longHold = listing(emitter.holdCommand(true, 0, 0x100005));
  ASSERT_EQ(longHold.size(), 2u);
  EXPECT_EQ(longHold[0].rfind("addi R", 0), 0u);
  EXPECT_NE(longHold[0].find("R0, 6"), std::string::npos);
  EXPECT_NE(longHold[1].find("1048575"), std::string::npos);

  EXPECT_EQ(emitter.clampPrefetchLength(0x200000), 0xfffffu);
}

class DirectEmission : public Emission {
 protected:
  DirectEmission() : Emission(awgkind::morzan, true) {}
};

TEST_F(DirectEmission, DirectLoadsWaitForNothing) {
  const auto w = wave("w", 64, 0x1000);
  const auto lines = listing(emit({play(w)}));
  EXPECT_EQ(count(lines, "wprf"), 0u);
  EXPECT_EQ(count(lines, "wvfe R"), 1u);
  LoadEmitter emitter(prefetch, commands, 1);
  EXPECT_EQ(emitter.clampPrefetchLength(100), 4096u);  // FIFO lines: raised to whole lines
  EXPECT_EQ(emitter.clampPrefetchLength(100000), 8192u);
}

}  // namespace
}  // namespace vantrel
