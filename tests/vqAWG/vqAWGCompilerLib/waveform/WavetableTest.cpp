// The wavetable's files, reuse search, play order, index space, setWaveDIO
// sizes and the file digest helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {
namespace {

// Shared setup with the default start address. The constants come first because the table is
// constructed with their address.
class WavetableTest : public ::testing::Test {
 protected:
  WavetableTest() : constants(getDeviceConstants(awgkind::morzan)), table(&constants) {}
  DeviceConstants constants;
  Wavetable table;
};

// Turns the outcome of a call into text so that a test can compare it directly. Only
// WavetableException is caught; another exception type escapes and fails the test.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const WavetableException& e) {
    return e.what();
  }
  return "no exception";
}

// The stem is the lookup name, so the second registration also flags the first waveform, after the
// fact. The lookup keeps answering with the first, while both stay in the registry.
TEST_F(WavetableTest, FilesWithTheSameStemAreBothFlagged) {
  const auto first = table.addWaveformFile("wave", "/a/wave.csv", WaveformKind::textFile);
  const auto second = table.addWaveformWithSamples("wave", Signal({0.5}, 1), "/b/wave.bin", WaveformKind::binaryFile);
  EXPECT_TRUE(first->nameNotUnique);
  EXPECT_TRUE(second->nameNotUnique);
  EXPECT_EQ(table.getWaveform("wave"), first);
  EXPECT_EQ(second->file->path, "/b/wave.bin");
  EXPECT_EQ(second->signal.samples, (std::vector<double>{0.5}));
  EXPECT_EQ(table.allWaveforms().size(), 2u);
}

TEST_F(WavetableTest, PlaceholderTextWaveformIsZeroFilledNotParsed) {
  // The path does not exist, so an attempt to parse it would raise. The test passes only if the
  // placeholder is filled without opening the file.
  const auto w = table.addWaveformFile("p", "/does/not/exist.csv", WaveformKind::textFile);
  w->signal = Signal::makePlaceholder(3, {0, 0});
  table.loadWaveformFile(*w);
  EXPECT_EQ(w->signal.samples.size(), 6u);
  EXPECT_TRUE(w->signal.placeholder);
  // Other kinds are left alone.
  const auto g = table.newWaveform(Signal::makePlaceholder(3, {0}), "placeholder", {});
  table.loadWaveformFile(*g);
  EXPECT_TRUE(g->signal.samples.empty());
}

TEST_F(WavetableTest, IndicesAndTheirConflicts) {
  const auto a = table.newWaveform(Signal({0.0}, 1), "a", {});
  const auto b = table.newWaveform(Signal({0.0}, 1), "b", {});
  table.assignWaveIndex(*a, 3);
  EXPECT_EQ(a->index, 3);
  table.assignWaveIndex(*a, 3);  // unchanged: no error
  EXPECT_EQ(thrown([&] { table.assignWaveIndex(*a, 4); }), "waveform " + a->name + " has already assigned index");
  EXPECT_EQ(thrown([&] { table.assignWaveIndex(*b, 3); }), "waveform index already used");
  // The index is checked against the table size as well as against the ones in use.
  EXPECT_EQ(thrown([&] { table.assignWaveIndex(*b, 16000); }), "waveform index exceeds wavetable size");
  // A refused assignment leaves the waveform without an index, shown by -1.
  EXPECT_EQ(b->index, -1);
  // An explicit index does not move the point where the search for implicit ones starts.
  EXPECT_EQ(table.indexSet.nextFree, 0);
}

TEST_F(WavetableTest, ForEachWaveformOrders) {
  const auto a = table.newWaveform(Signal({0.0}, 1), "a", {});
  const auto b = table.newWaveform(Signal({0.0}, 1), "b", {});
  const auto c = table.newWaveform(Signal({0.0}, 1), "c", {});
  a->index = 2;
  b->index = -1;
  c->index = 1;
  // Read as a signed number this address would be negative and sort first; it has to come last.
  a->address = 0x80000000u;  // unsigned comparison
  b->address = 64;
  // The same address as b, so the expected "bca" also shows that ties keep their list order.
  c->address = 64;
  table.setPlayOrder({a, b, c});
  const auto order = [&](std::int32_t mode) {
    std::string names;
    table.forEachWaveform([&](const std::shared_ptr<Waveform>& w) { names += w->generator; }, mode);
    return names;
  };
  EXPECT_EQ(order(Wavetable::kInListOrder), "abc");
  EXPECT_EQ(order(Wavetable::kByIndex), "bca");
  EXPECT_EQ(order(Wavetable::kByAddress), "bca");
  EXPECT_EQ(table.playOrder[0], a);  // the play order itself is not sorted
  // An empty visitor is not skipped silently; calling it raises the standard library's exception.
  EXPECT_THROW(table.forEachWaveform(Wavetable::Visitor(), 0), std::bad_function_call);
}

TEST_F(WavetableTest, WaveDioSizesStayStrictlyBelowTheCache) {
  // The sizes of all keys are summed and the sum must stay below the cache size. Key 1 leaves 64,
  // so another 64 is refused and 32 fits.
  EXPECT_TRUE(table.setWaveDIO(1, constants.waveMemorySize - 64));
  EXPECT_FALSE(table.setWaveDIO(2, 64));          // exactly the cache size
  EXPECT_TRUE(table.setWaveDIO(2, 32));           // replaces the size of key 2
  // A plain 64-bit sum would wrap to a small number here and pass the comparison.
  EXPECT_FALSE(table.setWaveDIO(3, UINT64_MAX));  // no wrap-around
}

TEST_F(WavetableTest, JsonIndexListsPlayedWaveformsByIndex) {
  // With nothing to list the value is an empty string and not an empty array.
  EXPECT_EQ(table.getJsonIndex(0), "{\"waveforms\":\"\"}\n");
  // 2048 entries over two channels give the length 1024 in the expected text.
  const auto w1 =
      table.newWaveform(Signal(std::vector<double>(2048, 0.0), std::vector<std::uint8_t>(2048, 0), {1, 0}), "w", {});
  w1->name = "w1";
  w1->markedForLoad = true;
  w1->index = 5;
  const auto file = table.addWaveformFile("f", "/tmp/\xE9w.csv", WaveformKind::textFile);
  file->signal = Signal({0.5}, 1);
  file->markedForLoad = true;
  file->index = 2;
  file->playConfig = 7;
  // Neither this waveform nor the next may be listed: this one is not marked for load, and the
  // next is marked but has no samples.
  const auto unmarked = table.newWaveform(Signal({0.5}, 1), "u", {});
  const auto empty = table.newWaveform(Signal(), "e", {});
  empty->markedForLoad = true;
  // The play order puts w1 (index 5) before the file (index 2); the output has them the other way
  // round.
  table.setPlayOrder({w1, file, unmarked, empty});
  const std::string expected =
      "{\"waveforms\":["
      "{\"name\":\"f\",\"filename\":\"\\/tmp\\/\\u00E9w.csv\",\"function\":\"\",\"channels\":\"1\","
      "\"marker_bits\":\"0\",\"length\":\"1\",\"timestamp\":\"0000000000000000\",\"play_config\":\"7\"},"
      "{\"name\":\"w1\",\"filename\":\"\",\"function\":\"\",\"channels\":\"2\",\"marker_bits\":\"1;1\","
      "\"length\":\"1024\",\"timestamp\":\"0000000000000000\",\"play_config\":\"0\"}]}\n";
  EXPECT_EQ(table.getJsonIndex(0), expected);
  EXPECT_EQ(table.getJsonIndex(1), expected);
  // All channels report one common value although only the first has a marker: {1, 0} gave "1;1"
  // and {2, 0} gives "2;2".
  w1->signal.channelMarkers = {2, 0};
  EXPECT_NE(table.getJsonIndex(0).find("\"marker_bits\":\"2;2\""), std::string::npos);
}

// The reuse search as the registry walks it: every waveform in registration
// order, the first unmodified generated one of that generator whose
// arguments all compare equal (two empty ones raise).
std::string walkedReuse(const Wavetable& table, const std::string& generator, const std::vector<Value>& arguments) {
  try {
    for (const auto& w : table.allWaveforms()) {
      // The cheap conditions come first, and the size check also keeps the argument loop within
      // both lists.
      if (w->kind != WaveformKind::generated || w->modified || w->generator != generator ||
          w->arguments.size() != arguments.size()) {
        continue;
      }
      bool same = true;
      // Stopping at the first difference matters for the result as well as for speed: two empty
      // arguments behind a mismatch are never compared and so do not raise.
      for (std::size_t i = 0; i < arguments.size() && same; ++i) same = w->arguments[i] == arguments[i];
      if (same) return w->name;
    }
    return "(none)";
  } catch (const ValueException&) {
    return "(raised)";
  }
}

// Maps the table's own search to the same three kinds of text as the walk, so one string
// comparison covers a match, no match and a raise.
std::string foundReuse(const Wavetable& table, const std::string& generator, const std::vector<Value>& arguments) {
  try {
    const auto found = table.findGeneratedWaveform(generator, arguments);
    return found ? found->name : "(none)";
  } catch (const ValueException&) {
    return "(raised)";
  }
}

// Doubles whose equality (within one epsilon) a key of their bits would
// miss: neighbours a few ulps apart below 2, values on both sides of the
// edges of the index's 2^-44 cells, signed zeros, and values that are never
// equal (NaN, infinities).
std::vector<double> trickyDoubles() {
  // Equality allows an absolute difference of about 2.2e-16, whatever the size of the values.
  const double eps = std::numeric_limits<double>::epsilon();
  // A cell is 256 epsilons wide, so equal doubles lie in the same cell or in two neighbouring
  // ones.
  const double cell = std::ldexp(1.0, -44);
  std::vector<double> values;
  for (const double edge : {1000.5 * cell, -7.5 * cell, 0.5 * cell, 0.3 + 0.5 * cell}) {
    // Offsets under one epsilon equal the edge and 1.5 does not. Two of them can still differ from
    // each other: -0.9 and 0.9 are 1.8 epsilons apart, so equality is not transitive.
    for (const double offset : {0.0, -0.9 * eps, 0.9 * eps, -0.4 * eps, 0.4 * eps, -1.5 * eps, 1.5 * eps}) {
      values.push_back(edge + offset);
    }
    values.push_back(std::nextafter(edge, 1.0));
    values.push_back(std::nextafter(edge, -1.0));
  }
  // From 2.0 upward the next double is two epsilons away, beyond the tolerance, so there only
  // identical values match.
  for (const double x : {0.0, -0.0, 1e-300, 0.1, 0.5, 1.0, 1.9999999999999998, 2.0, 3.9999999999999996, 4.0, -0.3}) {
    values.push_back(x);
    values.push_back(std::nextafter(x, 10.0));
    values.push_back(std::nextafter(x, -10.0));
  }
  // Another chain: 0.1 equals the first of these and the first equals the second, but 0.1 and the
  // second are about 3e-16 apart.
  values.push_back(0.1 + 1e-16);
  values.push_back(0.1 + 3e-16);
  values.push_back(1e10);
  values.push_back(std::numeric_limits<double>::quiet_NaN());
  // Subtracting an infinity from itself gives NaN, so a comparison by difference never finds it
  // equal.
  values.push_back(std::numeric_limits<double>::infinity());
  values.push_back(-std::numeric_limits<double>::infinity());
  return values;
}

// The indexed search gives what the walk gives, waveform for waveform and
// raise for raise, over random tables of generated waveforms (with copies,
// wave variables, file waveforms and waveforms modified after registering)
// and random requests, most of them near an earlier waveform's arguments.
TEST_F(WavetableTest, TheReuseSearchFindsWhatTheWalkFinds) {
  const std::vector<double> doubles = trickyDoubles();
  // A fixed seed makes a failing round and step repeatable.
  std::mt19937 random(128);
  // Draws an index from 0 to n - 1. n must not be zero, since n - 1 would wrap; hence the checks
  // for an empty list before each draw from one.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto anyValue = [&]() -> Value {
    // Seven of twelve draws take a tricky double. Empty values come up only once in 48, because a
    // pair of them ends a search with a raise.
    switch (pick(12)) {
      case 0: return Value(static_cast<std::int32_t>(pick(3)) - 1);
      case 1: return Value(static_cast<std::uint32_t>(pick(2)));
      case 2: return Value(pick(2) == 0);
      case 3: return Value(std::string(pick(2) == 0 ? "a" : ""));
      case 4: return pick(4) == 0 ? Value() : Value(1.0);
      default: return Value(doubles[pick(doubles.size())]);
    }
  };
  const auto anyArguments = [&] {
    // At most three arguments and three generator names, so that requests often meet a matching
    // waveform.
    std::vector<Value> arguments(pick(4));
    for (Value& a : arguments) a = anyValue();
    return arguments;
  };
  const char* const generators[] = {"gauss", "sine", ""};
  std::size_t found = 0;
  std::size_t raised = 0;
  for (int round = 0; round < 40; ++round) {
    // Declared ahead of the table, and so destroyed after it, because the table is given its
    // address.
    DeviceConstants deviceConstants = getDeviceConstants(awgkind::morzan);
    Wavetable t(&deviceConstants);
    for (int step = 0; step < 300; ++step) {
      const auto& all = t.allWaveforms();
      switch (pick(10)) {
        case 0:
          // The flag is set directly on the waveform without telling the table, so the search has
          // to read it at the time of the request.
          if (!all.empty()) all[pick(all.size())]->modified = true;
          break;
        case 1:
          if (!all.empty()) t.newWaveformCopy(*all[pick(all.size())]);
          break;
        case 2: t.newVariableWaveform("v"); break;
        case 3: t.addWaveformFile("f", "/f.csv", WaveformKind::textFile); break;
        default: t.newWaveform(Signal({0.0}, 1), generators[pick(3)], anyArguments()); break;
      }
      // A request: fresh, or an earlier waveform's with one argument moved.
      std::string generator = generators[pick(3)];
      std::vector<Value> arguments = anyArguments();
      // Three of four requests start from a registered waveform, and half of those with arguments
      // get one replaced. Purely random requests would seldom come close to a match.
      if (!all.empty() && pick(4) != 0) {
        const Waveform& earlier = *all[pick(all.size())];
        generator = earlier.generator;
        arguments = earlier.arguments;
        if (!arguments.empty() && pick(2) == 0) arguments[pick(arguments.size())] = anyValue();
      }
      const std::string walked = walkedReuse(t, generator, arguments);
      ASSERT_EQ(foundReuse(t, generator, arguments), walked) << "round " << round << ", step " << step;
      // Generated names begin with an underscore and the other two answers with a parenthesis, so
      // the first character tells a match.
      found += walked.front() == '_' ? 1 : 0;
      raised += walked == "(raised)" ? 1 : 0;
    }
  }
  // The requests met every kind of answer.
  EXPECT_GT(found, 1000u);
  EXPECT_GT(raised, 10u);
}

// The cases the walk decides by order: an equal double in the next cell of
// the index, an older match when the newer is modified, a raise that comes
// before a match, and a match before the raise.
TEST_F(WavetableTest, TheReuseSearchKeepsTheWalksOrder) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double edge = 1000.5 * std::ldexp(1.0, -44);
  // The stored value and the first request lie 0.8 epsilon apart on two sides of a cell edge, so
  // looking in one cell would miss it. The second request is 1.1 epsilons away and must not match.
  const auto below = table.newWaveform(Signal({0.0}, 1), "gauss", {Value(edge - 0.4 * eps)});
  EXPECT_EQ(table.findGeneratedWaveform("gauss", {Value(edge + 0.4 * eps)}), below);
  EXPECT_EQ(table.findGeneratedWaveform("gauss", {Value(edge + 0.7 * eps)}), nullptr);

  const auto older = table.newWaveform(Signal({0.0}, 1), "sine", {Value(0.25)});
  // The copy shares generator and arguments with its source, so modifying the source hands the
  // match to the copy, and modifying both leaves none.
  const auto copy = table.newWaveformCopy(*older);
  older->modified = true;
  EXPECT_EQ(table.findGeneratedWaveform("sine", {Value(0.25)}), copy);
  copy->modified = true;
  EXPECT_EQ(table.findGeneratedWaveform("sine", {Value(0.25)}), nullptr);
  const auto fresh = table.newWaveform(Signal({0.0}, 1), "sine", {Value(0.25)});
  EXPECT_EQ(table.findGeneratedWaveform("sine", {Value(0.25)}), fresh);

  table.newWaveform(Signal({0.0}, 1), "ramp", {Value(1.0), Value(), Value(2.0)});
  table.newWaveform(Signal({0.0}, 1), "ramp", {Value(1.0), Value(3.0), Value(4.0)});
  // The first arguments are equal, so the walk goes on to compare the two empty ones and raises
  // before it sees that the third differs.
  EXPECT_THROW(table.findGeneratedWaveform("ramp", {Value(1.0), Value(), Value(5.0)}), ValueException);
  // Here the first argument already differs from both waveforms, so the empty pair is never
  // compared.
  EXPECT_EQ(table.findGeneratedWaveform("ramp", {Value(2.0), Value(), Value(5.0)}), nullptr);
  // Registered before the waveform with the empty argument, so the search returns it without
  // reaching that one.
  const auto match = table.newWaveform(Signal({0.0}, 1), "rect", {Value(1.0), Value(3.0)});
  table.newWaveform(Signal({0.0}, 1), "rect", {Value(1.0), Value()});
  EXPECT_EQ(table.findGeneratedWaveform("rect", {Value(1.0), Value(3.0)}), match);
}

TEST(FileDigest, Sha1OfTheFileBytes) {
  // A file that cannot be opened does not raise; it yields the SHA-1 of zero bytes, the same as an
  // empty file.
  EXPECT_EQ(digestToHex(fileDigest("/no/such/file")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The process id keeps test runs in parallel from writing the same file.
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_digest_abc.txt";
  {
    // The inner block closes the stream, which flushes the bytes before the digest reads the file.
    std::ofstream out(path, std::ios::binary);
    out << "abc";
  }
  EXPECT_EQ(digestToHex(fileDigest(path)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Each word prints as eight lower-case digits with leading zeros; without the padding, different
  // digests could give the same text.
  EXPECT_EQ(digestToHex({0x1u, 0xABCDEF00u}), "00000001abcdef00");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vantrel
