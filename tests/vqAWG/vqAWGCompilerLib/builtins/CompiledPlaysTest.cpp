// Plays through the whole compile driver: prefetch planning, waveform
// placement, load and play emission and the optimizer, on every device kind
// with the configuration the compile call gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Lines = std::vector<std::string>;

// Every kind with playWave (the quantum analyzer's generator has none).
constexpr AwgDeviceKind kPlayKinds[] = {awgkind::velmar, awgkind::morzan, awgkind::drosik, awgkind::pantorSg,
                                        awgkind::pantorQcSg};

// Two one-channel waveforms of 64 samples and one of 256, as wave variables.
const std::string kThreeWaves = "wave a = \"a\";\nwave b = \"b\";\nwave c = \"c\";\n";

class CompiledPlays : public BuiltinsFixture {
 protected:
  CompiledPlays() {
    prepareWavetable = [](Wavetable& table) {
      const auto add = [&table](const std::string& name, std::size_t length, double value) {
        table.addWaveformWithSamples(name, Signal(std::vector<double>(length, value), 1), name + ".bin",
                                     WaveformKind::binaryFile);
      };
      add("a", 64, 1.0);
      add("b", 64, 0.5);
      add("c", 256, -0.5);
    };
  }

  // The device's cache mode and FIFO play as the compile call sets them.
  void useKind(AwgDeviceKind kind) {
    setKind(kind);
    config.fifoAllocation = kind == awgkind::morzan || kind == awgkind::pantorSg || kind == awgkind::pantorQcSg;
    config.fifoMode = kind == awgkind::morzan;
  }

  static std::vector<Assembler> withOpcode(const std::vector<Assembler>& records, std::uint32_t opcode) {
    std::vector<Assembler> out;
    std::copy_if(records.begin(), records.end(), std::back_inserter(out),
                 [opcode](const Assembler& r) { return r.opcode == opcode; });
    return out;
  }
  // The records behind the program header of the generations that have one.
  std::vector<Assembler> program(const std::vector<Assembler>& records) const {
    const bool header = config.deviceType == static_cast<std::int32_t>(awgkind::velmar) ||
                        config.deviceType == static_cast<std::int32_t>(awgkind::drosik);
    const std::size_t skip =
        header ? AsmCommands(static_cast<std::uint32_t>(config.deviceType)).programHeader().size() : 0;
    return std::vector<Assembler>(records.begin() + static_cast<long>(std::min(skip, records.size())), records.end());
  }
  SequencerRun runRecords(const std::vector<Assembler>& records, std::int32_t input) {
    SequencerSimulator simulator(records);
    simulator.setUserRegister(0, input);
    return simulator.run();
  }
};

TEST_F(CompiledPlays, OneConfigurationIsSentOnceAndMixedOnesStartCleared) {
  for (const AwgDeviceKind kind : kPlayKinds) {
    useKind(kind);
    const BuiltinCompilation same = compile(kThreeWaves + "playWave(a);\nplayWave(b);\nplayWave(a);");
    ASSERT_EQ(same.failure, "") << kind << "\n" << same.messageText();
    const auto words = withOpcode(same.records, opcodes::cwvf);
    ASSERT_EQ(words.size(), 1u) << kind;
    const SequencerRun sameRun = runRecords(same.records, 0);
    ASSERT_TRUE(sameRun.finished) << kind;
    // The one configuration goes before the first play.
    ASSERT_FALSE(sameRun.waves.empty()) << kind;
    const auto firstPlay = std::find_if(sameRun.waves.begin(), sameRun.waves.end(),
                                        [](const WaveCommand& w) { return w.mnemonic == "wvf"; });
    const auto firstWord = std::find_if(sameRun.waves.begin(), sameRun.waves.end(),
                                        [](const WaveCommand& w) { return w.mnemonic == "cwvf"; });
    EXPECT_LT(firstWord - sameRun.waves.begin(), firstPlay - sameRun.waves.begin()) << kind;
    EXPECT_EQ(std::count_if(sameRun.waves.begin(), sameRun.waves.end(),
                            [](const WaveCommand& w) { return w.mnemonic == "wvf"; }),
              3)
        << kind;
    // The channel words of the image name the outputs played.
    EXPECT_EQ(compiler->channelsSectionData().size(), 2u);
    EXPECT_NE(compiler->channelsSectionData()[0], 0) << kind;

    const BuiltinCompilation mixed = compile(kThreeWaves + "playWave(a, 1);\nplayWave(b, 2);\nplayWave(a, 2);");
    ASSERT_EQ(mixed.failure, "") << kind << "\n" << mixed.messageText();
    const auto body = program(mixed.records);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.front().opcode, opcodes::cwvf) << kind;
    EXPECT_EQ(body.front().immediates, std::vector<std::uint32_t>{0x4fffc0}) << kind;
    // The cleared word, then one word for each change of rate.
    EXPECT_EQ(withOpcode(mixed.records, opcodes::cwvf).size(), 3u) << kind;
  }
}

TEST_F(CompiledPlays, LongPlaysTakeTheirLengthFromARegister) {
  // 0x100000 samples of one channel: 2 MiB, longer than an immediate length.
  useKind(awgkind::morzan);
  const BuiltinCompilation c = compile("wave w = zeros(1048576);\nplayWave(w);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  const SequencerRun run = runRecords(c.records, 0);
  ASSERT_TRUE(run.finished);
  const auto plays = std::count_if(run.waves.begin(), run.waves.end(),
                                   [](const WaveCommand& w) { return w.mnemonic == "wvf" && w.length == 0x200000u; });
  EXPECT_EQ(plays, 1);
  const auto lengthRegister = std::find_if(c.records.begin(), c.records.end(), [](const Assembler& r) {
    return r.opcode == opcodes::wvf && r.regC > 0 && r.immediates == std::vector<std::uint32_t>{0};
  });
  EXPECT_NE(lengthRegister, c.records.end()) << "no play through a length register";

  // A silent play of 0x80000 samples is 0x100000 bytes: one past the
  // immediate form.
  useKind(awgkind::pantorQa);
  const BuiltinCompilation zero = compile("playZero(524288);\nplayZero(524272);");
  ASSERT_EQ(zero.failure, "") << zero.messageText();
  const SequencerRun zeroRun = runRecords(zero.records, 0);
  ASSERT_TRUE(zeroRun.finished);
  std::vector<std::uint32_t> lengths;
  for (const WaveCommand& w : zeroRun.waves) {
    if (w.mnemonic == "wvf") lengths.push_back(w.length);
  }
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{0x100000, 0xfffe0}));
  const auto viaRegister = withOpcode(zero.records, opcodes::wvf);
  ASSERT_EQ(viaRegister.size(), 1u);
  EXPECT_GT(viaRegister[0].regC, 0);
}

TEST_F(CompiledPlays, CacheModeDevicesPlayFromMemoryOthersFromCacheRegions) {
  // Without cache mode a load fetches the waveform into a cache region and
  // waits for it; the play addresses the region.
  useKind(awgkind::velmar);
  BuiltinCompilation c = compile(kThreeWaves + "playWave(c);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  SequencerRun run = runRecords(c.records, 0);
  ASSERT_TRUE(run.finished);
  const auto waveC = wavetable->getWaveform("c");
  ASSERT_TRUE(waveC);
  Lines kinds;
  for (const WaveCommand& w : run.waves) kinds.push_back(w.mnemonic);
  EXPECT_EQ(kinds, (Lines{"cwvf", "prf", "wprf", "wvf"}));
  EXPECT_EQ(run.waves[1].a, waveC->address);  // fetched from the waveform's memory
  EXPECT_EQ(run.waves[1].b, 0u);              // into the cache's first region
  EXPECT_EQ(run.waves[1].length, 512u);
  EXPECT_EQ(run.waves[3].a, 0u);  // played from that region
  EXPECT_EQ(run.waves[3].length, 512u);

  // With cache mode the play addresses waveform memory and nothing waits for
  // a prefetch.
  useKind(awgkind::pantorSg);
  c = compile(kThreeWaves + "playWave(c);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  run = runRecords(c.records, 0);
  ASSERT_TRUE(run.finished);
  const auto memory = wavetable->getWaveform("c");
  ASSERT_TRUE(memory);
  const auto play =
      std::find_if(run.waves.begin(), run.waves.end(), [](const WaveCommand& w) { return w.mnemonic == "wvf"; });
  ASSERT_NE(play, run.waves.end());
  EXPECT_EQ(play->a, memory->address);
  EXPECT_EQ(play->length, 512u);
  EXPECT_TRUE(withOpcode(c.records, opcodes::wprf).empty());
  EXPECT_EQ(run.stores.front().address, 146u);  // the core reports ready first
}

TEST_F(CompiledPlays, PlanningFailuresAreErrorsOfTheCompilation) {
  // 400000 samples do not fit the 393216 bytes of wave memory.
  useKind(awgkind::pantorSg);
  const BuiltinCompilation c = compile("wave w = zeros(400000);\nplayWave(w);");
  EXPECT_EQ(c.failure, "Compiler error while assembling output file");
  EXPECT_TRUE(c.hasMessage(CompilerMessageType::error, 2, "waveforms are not fitting into wave memory"))
      << c.messageText();

  // Without cache mode too much for the cache is a warning, and the plays
  // stream through the cache.
  useKind(awgkind::velmar);
  const BuiltinCompilation streamed =
      compile("wave w = zeros(100000);\nwave v = ones(100000);\nplayWave(w);\nplayWave(v);");
  ASSERT_EQ(streamed.failure, "") << streamed.messageText();
  EXPECT_TRUE(streamed.hasMessage(CompilerMessageType::warning, 4,
                                  "waveforms are not fitting into cache memory, gapless playback is not guaranteed"))
      << streamed.messageText();
  const SequencerRun run = runRecords(streamed.records, 0);
  ASSERT_TRUE(run.finished);
  std::uint64_t played = 0;
  for (const WaveCommand& w : run.waves) {
    if (w.mnemonic == "wvf") played += w.length;
  }
  EXPECT_EQ(played, 400000u);  // every byte of both waveforms, chunk by chunk
}

TEST_F(CompiledPlays, TheTreeDumpIsPrintedOnRequest) {
  useKind(awgkind::velmar);
  config.debugFlags = compilerdebug::printPrefetchTree;
  ::testing::internal::CaptureStdout();
  const BuiltinCompilation c = compile(kThreeWaves + "playWave(a);");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(c.failure, "") << c.messageText();
  EXPECT_EQ(out.rfind("Generated Tree:\n" + std::string(47, '-') + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("load a (1)"), std::string::npos) << out;
  EXPECT_NE(out.find("play a (1)"), std::string::npos) << out;
}

// Optimized programs issue the same waveform commands and stores, with the
// same operand values, as the code before optimization.
TEST_F(CompiledPlays, OptimizedPlaysIssueTheSameCommands) {
  const std::vector<std::string> programs = {
      "playWave(a);\nplayWave(b);\nplayWave(c);",
      "var n = getUserReg(0);\nwhile (n > 0) { playWave(a); playWave(c, 2); n = n - 1; }\nplayWave(b);",
      "var n = getUserReg(0);\nif (n == 1) { playWave(a); } else { playWave(b, 1); }\nplayWave(c);",
      "var n = getUserReg(0);\nrepeat (3) { playWave(a); if (n > 1) { playWave(b); } }",
      "var n = getUserReg(0);\nswitch (n) { case 0: playWave(a); case 1: playWave(b); default: playWave(c); }",
      "var n = getUserReg(0);\nfor (var i = 0; i < n; i++) { playZero(64); playWave(a); }\nsetUserReg(1, n);",
      "wave w = zeros(100000);\nwave v = ones(100000);\nvar n = getUserReg(0);\n"
      "repeat (2) { playWave(w); if (n) { playWave(v); } }",
  };
  for (const AwgDeviceKind kind : {awgkind::velmar, awgkind::morzan, awgkind::pantorSg}) {
    for (const std::string& source : programs) {
      if (kind == awgkind::pantorSg && source.find("100000") != std::string::npos) continue;  // beyond wave memory
      useKind(kind);
      config.optimizationFlags = 0;
      const BuiltinCompilation plain = compile(kThreeWaves + source);
      ASSERT_EQ(plain.failure, "") << kind << "\n" << source << "\n" << plain.messageText();
      config.optimizationFlags = 255;
      const BuiltinCompilation optimized = compile(kThreeWaves + source);
      ASSERT_EQ(optimized.failure, "") << kind << "\n" << source << "\n" << optimized.messageText();
      for (const Assembler& r : optimized.records) {
        EXPECT_LT(r.regA, 16) << source;
        EXPECT_LT(r.regB, 16) << source;
        EXPECT_LT(r.regC, 16) << source;
      }
      for (const std::int32_t input : {0, 1, 2, 4}) {
        const SequencerRun a = runRecords(plain.records, input);
        const SequencerRun b = runRecords(optimized.records, input);
        ASSERT_TRUE(a.finished && b.finished) << kind << "\n" << source;
        EXPECT_FALSE(a.waves.empty()) << source;
        EXPECT_EQ(b.waves, a.waves) << kind << "\n" << source << "\ninput " << input;
        std::vector<std::pair<std::uint32_t, std::int32_t>> sa;
        std::vector<std::pair<std::uint32_t, std::int32_t>> sb;
        for (const auto& s : a.stores) sa.emplace_back(s.address, s.value);
        for (const auto& s : b.stores) sb.emplace_back(s.address, s.value);
        EXPECT_EQ(sb, sa) << kind << "\n" << source << "\ninput " << input;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
