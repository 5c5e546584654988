// The play built-ins: waveform argument lists and their channel masks, the
// play, load and dummy-play markers, indexed, auxiliary, DIO, QSync, zero and
// hold plays, waveform indices and the DIO waveform table.
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;
using Lines = std::vector<std::string>;

// Waveforms every program of this file can use, as wave variables naming
// waveforms of the table: one channel of 64 (two different ones), 100, 128,
// 40 and 20 samples, and two channels of 64.
const std::string kWaves =
    "wave w = \"w\";\nwave w2 = \"w2\";\nwave w100 = \"w100\";\nwave w128 = \"w128\";\n"
    "wave w40 = \"w40\";\nwave w20 = \"w20\";\nwave d = \"d\";\n";
// Number of source lines in kWaves. playError subtracts it, so adding or removing a wave
// declaration there means changing this value too.
constexpr int kWaveLines = 7;

// Puts a fixed set of waveforms in front of each test program and keeps the outcome of the latest
// plays() call, so that warned() can search its messages afterwards.
class PlayBuiltins : public BuiltinsFixture {
 protected:
  PlayBuiltins() {
    // Fills the table with the names that kWaves refers to; a wave declared there without an entry
    // here would have nothing to name.
    prepareWavetable = [](Wavetable& table) {
      // Length is per channel while the sample vector holds all channels together, so d with 64
      // samples on two channels gets 128 values.
      const auto add = [&table](const std::string& name, std::size_t length, std::uint16_t channels, double value) {
        table.addWaveformWithSamples(name, Signal(std::vector<double>(length * channels, value), channels),
                                     name + ".bin", WaveformKind::binaryFile);
      };
      add("w", 64, 1, 1.0);
      add("w2", 64, 1, 0.5);
      add("w100", 100, 1, 1.0);
      add("w128", 128, 1, 1.0);
      add("w40", 40, 1, 1.0);
      add("w20", 20, 1, 1.0);
      add("d", 64, 2, 0.25);
    };
  }

  // The play-kind markers of a program (play, dummy play, load, table).
  std::vector<std::shared_ptr<Node>> plays(const std::string& source) {
    // A failed compile is recorded but does not stop the helper, so the returned list can be
    // shorter than expected. Callers that index into it should check its size first.
    const BuiltinCompilation c = compile(kWaves + source);
    EXPECT_EQ(c.failure, "") << c.messageText();
    last = c;
    std::vector<std::shared_ptr<Node>> out;
    for (const auto& node : c.markers()) {
      // setVar markers are kept as well. A program that assigns a var therefore has its play at
      // index 1, not 0.
      if (node->kind == nodekind::play || node->kind == nodekind::dummyPlay || node->kind == nodekind::plainload ||
          node->kind == nodekind::table || node->kind == nodekind::setvar) {
        out.push_back(node);
      }
    }
    return out;
  }
  std::string playError(const std::string& source) {
    const std::string e = errorOf(kWaves + source);
    const std::size_t colon = e.find(':');
    // A successful compile gives an empty text, and std::stoi would throw on it, so a text without
    // a colon is returned unchanged.
    if (colon == std::string::npos) return e;
    return std::to_string(std::stoi(e.substr(0, colon)) - kWaveLines) + e.substr(colon);
  }
  // Looks for the exact text among the warnings of the latest plays() call; other message types
  // and the source line are ignored.
  bool warned(const std::string& text) const {
    for (const auto& m : last.messages) {
      if (m.type == Type::warning && m.text == text) return true;
    }
    return false;
  }
  BuiltinCompilation last;
};

// A cleared bit in channelSelect marks a used output. Starting from 0x3fff, one waveform on
// channel 1 clears bit 0 and gives 0x3ffe; a second channel of samples clears bit 8 and gives
// 0x3efe. One waveform sent to both channels clears bits 0 and 1 instead, 0x3ffc, because there is
// still just one stream of samples.
TEST_F(PlayBuiltins, ChannelMasksOfTheArgumentForms) {
  const struct {
    const char* call;
    std::uint32_t mask;
    bool firstEmpty;
  } cases[] = {
      {"playWave(w);", 0x3ffe, false},           {"playWave(d);", 0x3efe, false},
      {"playWave(1, w, 2, w2);", 0x3efe, false}, {"playWave(1, 2, w);", 0x3ffc, false},
      {"playWave(w, w2);", 0x3efe, false},       {"playWave(1, \"\", 2, w);", 0x3eff, true},
  };
  for (const auto& c : cases) {
    const auto nodes = plays(c.call);
    ASSERT_EQ(nodes.size(), 1u) << c.call;
    EXPECT_EQ(nodes[0]->config.channelSelect, c.mask) << c.call;
    // channelMask counts waveform slots and not outputs: 1 for a single waveform, even when it
    // feeds both channels, 3 for two, and 2 when only the second slot is filled.
    EXPECT_EQ(nodes[0]->config.channelMask, c.firstEmpty ? 2 : (c.mask == 0x3ffc || c.mask == 0x3ffe ? 1 : 3))
        << c.call;
  }
  // The second waveform of playWave(1, "", 2, w) is w itself.
  const auto nodes = plays("playWave(1, \"\", 2, w);");
  EXPECT_EQ(nodes[0]->waveform, wavetable->getWaveform("w"));
}

// Channel numbers must precede each waveform or none of them; a number after the last unnumbered
// waveform is taken as the rate. Two-channel waves advance by two, so the second wave in
// playWave(d, d) would start at channel 3. After an explicit channel number a wave must have
// exactly one channel, which is why d is refused there.
TEST_F(PlayBuiltins, ArgumentListRefusals) {
  const struct {
    const char* call;
    const char* error;
  } cases[] = {
      {"playWave();", "1: function 'playWave' expects at least 1 argument(s), 0 arguments given"},
      {"playWave(w, 1, w2);", "1: mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed"},
      {"playWave(1, w, w2);", "1: mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed"},
      {"playWave(w, 1, 2);", "1: mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed"},
      {"playWave(0, w);", "1: can't play channel 0, valid values for channel are from 1 to 2"},
      {"playWave(3, w);", "1: can't play channel 3, valid values for channel are from 1 to 2"},
      {"playWave(1, 1, w);", "1: Channel 1 has been defined multiple times"},
      {"playWave(1, 2);", "1: no waveform found in function playWave"},
      {"playWave(\"\");", "1: waveform '' does not exist"},
      {"playWave(1, \"\");", "1: no waveform found in function playWave"},
      {"playWave(1, d);", "1: wave 'd' expected to have 1 channel(s) but has 2"},
      {"playWave(d, d);", "1: can't play channel 3, valid values for channel are from 1 to 2"},
      {"var v = 1;\nplayWave(w, v);", "2: playWave sample rate can only be described with a const, not with a var"},
      {"playWave(\"nosuch\");", "1: waveform 'nosuch' does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(playError(c.call), c.error) << c.call;
}

TEST_F(PlayBuiltins, PlayMarkersCarryRateLengthAndWaveform) {
  auto nodes = plays("playWave(w, 2);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->config.rate, 2);
  EXPECT_EQ(nodes[0]->explicitLength, 64u);
  EXPECT_TRUE(nodes[0]->waveform->markedForLoad);
  EXPECT_EQ(nodes[0]->coreWaveforms.size(), 1u);
  nodes = plays("playWave(w);");
  // -1 stands for a call that gave no rate, which keeps it apart from an explicit rate 0.
  EXPECT_EQ(nodes[0]->config.rate, -1);
  // Two waveforms of different lengths are interleaved into one of the
  // longer length, which the planner then aligns to the length granule.
  nodes = plays("playWave(w100, w);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->waveform->signal.channels, 2);
  // 100 samples are padded to the next multiple of 16, 7 * 16 = 112, but the marker keeps the 100
  // samples the program asked for.
  EXPECT_EQ(nodes[0]->waveform->signal.length, 112u);
  EXPECT_EQ(nodes[0]->explicitLength, 100u);
}

// Two separate rules: 40 samples are rounded up to 3 * 16 = 48, while 20 samples fall short of the
// minimum of 32. 20 is off the 16-sample granule as well, but the expected text is the one about
// the minimum.
TEST_F(PlayBuiltins, LengthWarningsOnKpgen) {
  plays("playWave(w40);");
  EXPECT_TRUE(warned("waveform 'w40' size 40 is not aligned to 16 samples and will be zero-extended to 48 samples"))
      << last.messageText();
  plays("playWave(w20);");
  EXPECT_TRUE(
      warned("waveform 'w20' size 20 is below the minimal waveform length and will be zero-extended to 32 samples"))
      << last.messageText();
}

TEST_F(PlayBuiltins, DigitalTriggerPlays) {
  EXPECT_EQ(playError("playWaveDigTrigger(3, w);"), "1: 'playWaveDigTrigger' index must be 1 or 2");
  EXPECT_EQ(playError("var t = 1;\nplayWaveDigTrigger(t, w);"),
            "2: function 'playWaveDigTrigger' expects (const) as argument");
  EXPECT_EQ(playError("playWaveDigTrigger(1, w100);"),
            "1: minimal waveform length for playWaveDigTrigger() command is 128 samples");
  const auto nodes = plays("playWaveDigTrigger(2, w128);");
  ASSERT_EQ(nodes.size(), 1u);
  // The trigger index ends up in the mode bits of the marker.
  EXPECT_EQ(nodes[0]->config.modeBits, 2u);
  config.deviceCount = 2;
  EXPECT_EQ(playError("playWaveDigTrigger(1, w128);"),
            "1: function 'playWaveDigTrigger' is not supported in multi-core mode");
}

// With one channel per core and two cores, channel 2 belongs to the second core. The first core
// still has to spend the play time, so it stores a wait count at 30 and leaves a dummy play in
// place of a real one.
TEST_F(PlayBuiltins, CoreWithoutWaveformWaitsOrPlaysNothing) {
  config.playChannels = 1;
  config.deviceCount = 2;
  EXPECT_EQ(body(kWaves + "playWave(2, w);"), (Lines{"addi R1, R0, 5", "st R1, 30"}));
  auto nodes = plays("playWave(2, w);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->kind, nodekind::dummyPlay);
  // One entry per core, in core order and with an empty pointer for a core that plays nothing; the
  // size is asserted because both entries are read next.
  ASSERT_EQ(nodes[0]->coreWaveforms.size(), 2u);
  EXPECT_FALSE(nodes[0]->coreWaveforms[0]);
  EXPECT_TRUE(nodes[0]->coreWaveforms[1]);
  // The other core's waveform lives in the private table.
  EXPECT_EQ(nodes[0]->coreWaveforms[1], wavetable->getWaveform(nodes[0]->coreWaveforms[1]->name));
  // With FIFO allocation the idle core gets a real play marker without a waveform, so code that
  // reads the waveform of a play has to allow for an empty pointer.
  config.fifoAllocation = true;
  nodes = plays("playWave(2, w);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->kind, nodekind::play);
  EXPECT_FALSE(nodes[0]->waveform);
  // Other kinds count the play time in quarter samples: 64 samples at rate 2.
  setKind(awgkind::velmar);
  config.fifoAllocation = false;
  // 64 samples at rate 2 last 64 * 4 = 256 samples of the base rate, or 64 quarters; the stored
  // count is three higher, 67.
  EXPECT_EQ(body(kWaves + "playWave(2, w, 2);"), (Lines{"addi R1, R0, 67", "st R1, 30"}));
}

TEST_F(PlayBuiltins, PrefetchNeedsExplicitPrefetch) {
  EXPECT_EQ(playError("prefetch(w);"), "1: explicit prefetch is not supported on this HW type");
  // Explicit prefetch depends on this setting and not just on the kind. It stays on for the velmar
  // checks below, so those refusals come from the device kind.
  config.fifoAllocation = true;
  const auto nodes = plays("prefetch(w);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->kind, nodekind::plainload);
  EXPECT_EQ(nodes[0]->explicitLength, 64u);
  setKind(awgkind::velmar);
  EXPECT_EQ(playError("prefetch(w);"), "1: function 'prefetch' not supported on VRXDT devices");
  EXPECT_EQ(playError("prefetchIndexed(w);"), "1: function 'prefetchIndexed' not supported on VRXDT devices");
}

TEST_F(PlayBuiltins, ZeroAndHoldPlays) {
  plays("playZero(40);");
  EXPECT_TRUE(warned("play length 40 is not aligned to 16 samples and will be extended to 48 samples"))
      << last.messageText();
  auto nodes = plays("playZero(10);");
  EXPECT_TRUE(warned("play length 10 is below minimum of 32 samples, will be extended")) << last.messageText();
  ASSERT_EQ(nodes.size(), 1u);
  // The marker carries the extended length, not the 10 samples that were asked for.
  EXPECT_EQ(nodes[0]->explicitLength, 32u);
  nodes = plays("playHold(64, 3);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0]->config.hold);
  EXPECT_EQ(nodes[0]->config.rate, 3);
  EXPECT_EQ(nodes[0]->explicitLength, 64u);
  EXPECT_EQ(playError("playZero(1, 2, 3);"),
            "1: function 'playZero' expects 2 or fewer argument(s), 3 arguments given");
  setKind(awgkind::velmar);
  // The limit is exclusive: 131072 is refused, while 131064, eight samples less, still compiles.
  EXPECT_EQ(playError("playZero(131072);"), "1: function 'playZero' expects argument 1 to be less than 131072");
  EXPECT_EQ(plays("playZero(131064);").size(), 1u);
  EXPECT_EQ(playError("var n = 64;\nplayZero(n);"), "2: playZero can't be called with var arguments");
  setKind(awgkind::drosik);
  // (The var's own assignment leaves a setVar marker first.)
  nodes = plays("var n = 64;\nplayZero(n);");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1]->kind, nodekind::play);
  // A length known only at run time leaves explicitLength at 0 and names the register that holds
  // it, so 0 does not mean an empty play here.
  EXPECT_EQ(nodes[1]->explicitLength, 0u);
  EXPECT_EQ(nodes[1]->lengthRegister, 1);
}

// Offset and length together must stay within the wave: 16 + 32 = 48 fits into 64 samples, 40 + 32
// = 72 does not. Offset 64 passes the check against the wave length and then fails because no
// sample is left, whereas 65 already fails the first check. A zero length compiles with just a
// warning.
TEST_F(PlayBuiltins, IndexedPlays) {
  setKind(awgkind::velmar);
  auto nodes = plays("playWaveIndexed(w, 16, 32);");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->kind, nodekind::setvar);
  EXPECT_EQ(nodes[1]->kind, nodekind::play);
  EXPECT_EQ(nodes[1]->explicitLength, 32u);
  // The constant offset is loaded by a setVar marker that has to come directly before the play
  // using it.
  EXPECT_EQ(nodes[0]->next, nodes[1]);
  EXPECT_EQ(playError("playWaveIndexed(w, 40, 32);"), "1: playWaveIndexed length is too long for the given offset");
  EXPECT_EQ(playError("playWaveIndexed(w, 65, 1);"),
            "1: playWaveIndexed offset is higher than the waveform length itself");
  EXPECT_EQ(playError("playWaveIndexed(w, 64, 1);"), "1: playWaveIndexed length is too long for the given offset");
  EXPECT_EQ(playError("playWaveIndexed(w, 1);"),
            "1: function 'playWaveIndexed' expects at least 3 argument(s), 2 arguments given");
  EXPECT_EQ(playError("playWaveIndexed(w, w2, 1);"),
            "1: playWaveIndexed expects an offset and a length, just one parameter given");
  EXPECT_EQ(playError("var n = 4;\nplayWaveIndexed(w, 0, n);"),
            "2: playWaveIndexed expects the number of samples to play as a const argument");
  plays("playWaveIndexed(w, 0, 0);");
  EXPECT_TRUE(warned("playWaveIndexed length is 0, no wave will be played"));
  // A var offset is used as it is: no load, no setVar marker.
  // (The var's own assignment leaves a setVar marker first.)
  nodes = plays("var o = 3;\nplayWaveIndexed(w, o, 32);");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1]->kind, nodekind::play);
  EXPECT_EQ(nodes[1]->indexRegister, 1);
}

TEST_F(PlayBuiltins, AuxiliaryPlays) {
  setKind(awgkind::velmar);
  auto nodes = plays("playAuxWave(w);");
  ASSERT_EQ(nodes.size(), 1u);
  // The marker holds 5 both when the rate is left out and when 7 is given. A higher number means a
  // slower play: 1.8 GHz / 2^7 is 14.06 MHz, while rate 6 would be 28.1 MHz and is refused.
  EXPECT_EQ(nodes[0]->config.rate, 5);
  // Bits 2 to 5 are cleared, one for each of the four auxiliary slots.
  EXPECT_EQ(nodes[0]->config.channelSelect, 0x3fc3u);
  EXPECT_TRUE(nodes[0]->config.aux);
  // The four auxiliary slots (w and three zero waveforms) go into one
  // channel, interleaved.
  EXPECT_EQ(nodes[0]->waveform->signal.channels, 1);
  EXPECT_EQ(nodes[0]->waveform->signal.length, 4u * 64u);
  EXPECT_EQ(plays("playAuxWave(w, 7);")[0]->config.rate, 5);
  EXPECT_EQ(playError("playAuxWave(w, 6);"), "1: playAuxWave sample rate can not be greater than 14.0 MHz");
  EXPECT_EQ(playError("playAuxWaveIndexed(w, 0, 16, 6);"),
            "1: playAuxWaveIndexed sample rate can not be greater than 14.0 MHz");
  // The constant offset puts a setVar marker in front, so the play is taken from the back.
  EXPECT_EQ(plays("playAuxWaveIndexed(w, 0, 16);").back()->config.channelSelect, 0x3fc3u);
  // Leaving out the rate means full speed, which is over the limit; rate 2 gives 1.8 GHz / 4 = 450
  // MHz and is the fastest one accepted.
  EXPECT_EQ(playError("playDIOWave(w);"), "1: playDIOWave sample rate can not be greater than 450 MHz");
  nodes = plays("playDIOWave(w, 2);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->config.rate, 2);
  EXPECT_EQ(nodes[0]->config.channelSelect, 0x1fffu);
  EXPECT_EQ(builtins->externalTriggering, ExternalTriggering::dio);
}

TEST_F(PlayBuiltins, TableEntryPlays) {
  EXPECT_EQ(body("playWaveDIO();"), Lines{"wvfet R0, 1024"});
  // The trigger source is a property of the whole program, so the first call decides it and the
  // error falls on the second line.
  EXPECT_EQ(errorOf("playWaveDIO();\nplayWaveQSync(QSYNC_DATA_RAW);"),
            "2: DIO and QSync external triggering can't be mixed in the same program");
  // The optional second argument is stored at 111 before the fetch, the same address that
  // executeTableEntry uses for its own.
  EXPECT_EQ(body("playWaveQSync(QSYNC_DATA_RAW, 5);"), (Lines{"addi R1, R0, 5", "st R1, 111", "wvfet R0, 1024"}));
  EXPECT_EQ(errorOf("playWaveQSync(7);"), "1: Invalid QSync data_type provided");
  EXPECT_EQ(errorOf("cvar t = 1024;\nplayWaveQSync(t);"), "2: function 'playWaveQSync' expects (const) as argument");
  setKind(awgkind::pantorSg);
  // The immediate behind a named constant depends on the kind: the same constant gives 9216 on
  // morzan.
  EXPECT_EQ(body("playWaveQSync(QSYNC_DATA_CQRT_DECODER);"), Lines{"wvfet R0, 53248"});
}

TEST_F(PlayBuiltins, WaveformIndices) {
  plays("assignWaveIndex(w, 3);");
  const auto waveform = wavetable->getWaveform("w");
  EXPECT_EQ(waveform->index, 3);
  // Bits 24 to 27 are masked out and left unchecked. The remaining part contains 0x3FFE shifted by
  // 6, the same channel selection that playWave(w) gets.
  EXPECT_EQ(waveform->playConfig & ~0x0F000000u, 0x400000u | (0x3FFEu << 6) | 1u);
  EXPECT_EQ(waveform->minLength, 32u);
  ASSERT_EQ(last.markers().size(), 2u);  // the program's own load marker and this one
  EXPECT_EQ(last.markers()[1]->waveform, waveform);
  // Repeating an identical assignment is harmless. What must stay unique is the pairing, in both
  // directions: an index belongs to one waveform and a waveform has one index.
  EXPECT_EQ(playError("assignWaveIndex(w, 3);\nassignWaveIndex(w, 3);"), "");
  EXPECT_EQ(playError("assignWaveIndex(w, 3);\nassignWaveIndex(w2, 3);"), "2: waveform index already used");
  EXPECT_EQ(playError("assignWaveIndex(w, 3);\nassignWaveIndex(w, 4);"), "2: waveform w has already assigned index");
  EXPECT_EQ(playError("assignWaveIndex(w, 16000);"), "1: waveform index exceeds wavetable size");
  EXPECT_EQ(playError("assignWaveIndex(w, 3, 4);"), "1: assignWaveIndex: unexpected arguments");
  EXPECT_EQ(playError("var i = 3;\nassignWaveIndex(w, i);"), "2: assignWaveIndex: only const waveform index allowed");
  // Without an index the call is short of an argument.
  EXPECT_EQ(playError("assignWaveIndex(w);"),
            "1: function 'assignWaveIndex' expects at least 2 argument(s), 1 arguments given");
  EXPECT_EQ(playError("assignWaveIndex(w, w2);"),
            "1: function 'assignWaveIndex' expects at least 2 argument(s), 2 arguments given");
  plays("assignWaveIndex(w20, 1);");
  EXPECT_TRUE(
      warned("waveform 'w20' size 20 is below the minimal waveform length and will be zero-extended to 32 samples"))
      << last.messageText();
  // The indexed minimum of XLSPV is 16 samples.
  setKind(awgkind::pantorSg);
  plays("assignWaveIndex(w20, 1);");
  EXPECT_FALSE(
      warned("waveform 'w20' size 20 is below the minimal waveform length and will be zero-extended to 16 samples"));
}

// Two waves of 262144 samples do not fit together. Assigning the second to the same entry works,
// because the replaced wave no longer counts; a second entry keeps both and overflows.
TEST_F(PlayBuiltins, DioWaveformTableFillsUp) {
  const std::string big = "wave b = ones(262144);\nwave c = ones(262144);\n";
  EXPECT_EQ(errorOf(big + "setWaveDIO(1, b);\nsetWaveDIO(1, c);"), "");
  EXPECT_EQ(errorOf(big + "setWaveDIO(1, b);\nsetWaveDIO(2, c);"),
            "4: setWaveDIO waveform too long; cache memory full");
  EXPECT_EQ(errorOf("setWaveDIO(3);"), "1: function 'setWaveDIO' expects at least 2 argument(s), 1 arguments given");
  EXPECT_EQ(errorOf("cvar i = 1;\nsetWaveDIO(i, \"x\");"), "2: setWaveDIO expects a const as the first argument");
  const auto nodes = plays("setWaveDIO(3, w100, 2);");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->kind, nodekind::table);
  EXPECT_EQ(nodes[0]->tableIndex, 3);
  EXPECT_EQ(nodes[0]->config.rate, 2);
  setKind(awgkind::velmar);
  EXPECT_EQ(errorOf("setWaveDIO(3, \"x\");"), "1: function 'setWaveDIO' not supported on VRXDT devices");
  // The program is marked as DIO-triggered even though this device refuses the call, so the mode
  // is set before the support check ends the compile.
  EXPECT_EQ(builtins->externalTriggering, ExternalTriggering::dio);
}

}  // namespace
}  // namespace vantrel::testing
