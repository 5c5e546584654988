// The compile call and its C export: keyword arguments, device kinds, the
// ELF image and its metadata, failures as texts and codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "support/ByteDigest.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/NonRegularFiles.hpp"
#include "support/StoppedWriter.hpp"
#include "support/ThrownMessage.hpp"
#include "vqAPI.h"
#include "vqAWG/compilerfacade/AwgCompiler.hpp"
#include "vqAWG/compilerfacade/CompileZarmo.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"

namespace vantrel {
namespace {

const std::string kProgram = "const n = 3;\nvar x = 0;\nwhile (x < n) {\n  x += 1;\n  setTrigger(x);\n}\n";

std::string failureOf(const std::string& device, const std::string& kwargs, std::int32_t* code = nullptr,
                      const std::string& source = kProgram) {
  try {
    compileZarmo(source, device, "", 0, kwargs);
  } catch (const VQException& e) {
    if (code != nullptr) *code = e.getCode();
    return e.what();
  }
  return "";
}

std::string sectionText(const ElfReader& elf, const std::string& name) {
  const ElfSection& s = elf.getSection(name);
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

TEST(CompileZarmo, KeywordArgumentsAreChecked) {
  std::int32_t code = 0;
  EXPECT_EQ(failureOf("VRXGEN", "[]", &code), "Sequencer keyword arguments must be a valid JSON object.");
  EXPECT_EQ(static_cast<std::uint32_t>(code), result_code::kInvalidArgument);
  EXPECT_EQ(failureOf("VRXGEN", "3"), "Sequencer keyword arguments must be a valid JSON object.");
  EXPECT_EQ(failureOf("VRXGEN", "{\"sequencer\": 1}"), "'sequencer' must be one of 'qa', 'sg', or 'auto'.");
  EXPECT_EQ(failureOf("kpgen8", "{}"), "'samplerate' is mandatory for KPGEN.");
  EXPECT_EQ(failureOf("KPGEN8", "{\"samplerate\": 2400000000}"), "'samplerate' must be a floating point value.");
  EXPECT_EQ(failureOf("VRXGEN", "{\"samplerate\": 1.8e9}"), "'samplerate' is relevant for KPGEN only.");
  EXPECT_EQ(failureOf("XLSRP", "{\"sequencer\": \"auto\"}", &code),
            "Unsupported device or sequencer type (XLSRP, sequencer: auto).");
  EXPECT_EQ(static_cast<std::uint32_t>(code), result_code::kInvalidArgument);
  EXPECT_EQ(failureOf("XLSRP", "{\"sequencer\": 3}"), "'sequencer' must be one of 'qa', 'sg', or 'auto'.");
  EXPECT_EQ(failureOf("VRXGEN", "{\"filename\": 5}"), "'filename' must be a valid string.");
  EXPECT_EQ(failureOf("VRXGEN", "{\"waveforms\": 5}"), "'waveforms' must be a string.");
}

TEST(CompileZarmo, AValidProgramGivesItsImage) {
  const CompileZarmoResult r =
      compileZarmo(kProgram, "VRXGEN", "", 0, "{\"samplerate\": null, \"wavepath\": \"/nonexistent\"}");
  EXPECT_EQ(r.elf.size() % 4, 0u);
  ASSERT_GT(r.elf.size(), 0u);
  const ElfReader elf(reinterpret_cast<const std::uint8_t*>(r.elf.data()), r.elf.size(), "image");
  EXPECT_EQ(sectionText(elf, ".filename"), "output");
  EXPECT_EQ(sectionText(elf, ".c"), kProgram);
  const ElfSection& version = elf.getSection(".version_bin");
  ASSERT_EQ(version.size(), 16u);
  std::uint32_t words[4];
  std::memcpy(words, version.data(), sizeof words);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&words[1]), 4), "velm");
  EXPECT_EQ(words[2], 38322u);
  ASSERT_NE(elf.codeSection(), nullptr);
  EXPECT_GT(elf.codeSection()->size(), 0u);
  EXPECT_EQ(r.extraInfo, "{\"messages\":\"\",\"maxelfsize\":268435456}");
}

TEST(CompileZarmo, TheAssemblySectionIndentsEachInstructionBeforeItsTabbedText) {
  const CompileZarmoResult r = compileZarmo(kProgram, "VRXGEN", "", 0, "{\"wavepath\": \"/nonexistent\"}");
  const ElfReader elf(reinterpret_cast<const std::uint8_t*>(r.elf.data()), r.elf.size(), "image");
  const std::string listing = sectionText(elf, ".asm");
  // Each line: 8 spaces, or a label with its colon padded to 8 characters;
  // then the record's own text, which starts with a tab.
  const std::regex line(R"(( {8}|([A-Za-z_][A-Za-z0-9_]*:) *)\t[a-z]+( .*)?)");
  std::istringstream lines(listing);
  std::size_t count = 0;
  std::size_t labelled = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "'" << text << "' in\n" << listing;
    if (m[2].matched) {
      ++labelled;
      EXPECT_EQ(m[1].length(), std::max<std::ptrdiff_t>(8, m[2].length())) << text;
    }
  }
  EXPECT_GT(count, 3u) << listing;
  EXPECT_GT(labelled, 0u) << listing;  // the loop jumps back to a label
}

TEST(CompileZarmo, ProgramsWithManyNamesKeepTheirImage) {
  // Scopes large enough to be looked up by name, with inner declarations
  // hiding outer ones: the image is pinned by a digest taken with the scopes
  // searched one variable after the other (re-taken when the listing section
  // gained its instruction tabs; the indexed and the linear search give the
  // same bytes).
  std::string source = "const k0 = 1;\n";
  for (int i = 1; i < 60; ++i) source += "const k" + std::to_string(i) + " = k" + std::to_string(i / 2) + " + 1;\n";
  for (int i = 0; i < 5; ++i) source += "var v" + std::to_string(i) + " = k" + std::to_string(10 * i) + ";\n";
  source += "while (v1 < k40) {\n  v1 += 1;\n";
  for (int i = 0; i < 30; ++i) source += "  const k" + std::to_string(2 * i) + " = " + std::to_string(100 + i) + ";\n";
  source += "  setTrigger(v1 + k4 + k5);\n  if (v2 == k3) {\n    const v1 = 7;\n    setTrigger(v1 + k58);\n  }\n}\n";
  source += "setTrigger(k4 + v3);\n";
  const CompileZarmoResult r =
      compileZarmo(source, "VRXGEN", "", 0, "{\"samplerate\": null, \"wavepath\": \"/nonexistent\"}");
  ASSERT_GT(r.elf.size(), 0u);
  const ElfReader elf(reinterpret_cast<const std::uint8_t*>(r.elf.data()), r.elf.size(), "image");
  ASSERT_NE(elf.codeSection(), nullptr);
  test::ByteDigest digest;
  digest.add(r.elf.data(), r.elf.size());
  EXPECT_EQ(digest.hex(), "ec9cb4d2e448041d");
  EXPECT_EQ(r.extraInfo, "{\"messages\":\"\",\"maxelfsize\":268435456}");
}

TEST(CompileZarmo, FunctionsSwitchesAndRegisterPressureKeepTheirImage) {
  // User functions with each kind of parameter, a switch on a register and
  // one on a constant, and more short-lived registers than the device has
  // with constants used far apart: the image is pinned by a digest taken
  // before these compiler steps were split into named parts.
  std::string source =
      "var addOffset(var a, const b) {\n  return a + b;\n}\n"
      "void pulse(const n) {\n  setTrigger(n);\n  setTrigger(0);\n}\n"
      "const mode = 2;\nvar far = 1234;\nvar x = getUserReg(0);\nvar y = addOffset(x, 5);\n"
      "switch (y) {\n  case 0: pulse(1);\n  case 3: setTrigger(y); wait(10);\n  default: wait(20);\n}\n"
      "switch (mode) {\n  case 1: pulse(7);\n  case 2: pulse(8);\n  default: pulse(9);\n}\n"
      "setTrigger(far);\n";
  for (int i = 0; i < 40; ++i) {
    source += "var v" + std::to_string(i) + " = getUserReg(" + std::to_string(i % 16) + ");\n";
    source += "setTrigger(v" + std::to_string(i) + " + " + std::to_string(i) + ");\n";
  }
  source += "setTrigger(far + y);\n";
  const CompileZarmoResult r = compileZarmo(source, "VRXGEN", "", 0, "{\"wavepath\": \"/nonexistent\"}");
  ASSERT_GT(r.elf.size(), 0u);
  test::ByteDigest digest;
  digest.add(r.elf.data(), r.elf.size());
  EXPECT_EQ(digest.hex(), "50232b34966c8a2c");
  EXPECT_EQ(r.extraInfo, "{\"messages\":\"\",\"maxelfsize\":268435456}");
}

// n lines: each declares a constant from an earlier one, every tenth line
// sets the trigger from one of them (the straight programs of the compile
// benchmark).
std::string straightProgram(int n) {
  std::string text = "const c0 = 1;\n";
  int lines = 1;
  for (int i = 1; lines < n; ++i) {
    text += "const c" + std::to_string(i) + " = c" + std::to_string(i / 2) + " + 1;\n";
    ++lines;
    if (i % 10 == 0 && lines < n) {
      text += "setTrigger(c" + std::to_string(i / 3) + ");\n";
      ++lines;
    }
  }
  return text;
}

TEST(CompileZarmo, LongStraightProgramsKeepTheirImage) {
  // Thousands of names in one scope, one timing element and one set of
  // source lines per statement: the images are pinned by digests taken
  // before the compiler's per-line memory was cut down.
  struct Case {
    int lines;
    const char* device;
    const char* digest;
  };
  const Case cases[] = {{1000, "VRXGEN", "ee6675078dba212a"},
                        {1000, "KPGEN8", "bfac6d774c7f406f"},
                        {10000, "KPGEN8", "242f4321c6314c04"}};
  for (const Case& c : cases) {
    const std::string kwargs = std::string(c.device) == "KPGEN8"
                                   ? "{\"samplerate\": 2.4e9, \"wavepath\": \"/nonexistent\"}"
                                   : "{\"wavepath\": \"/nonexistent\"}";
    const CompileZarmoResult r = compileZarmo(straightProgram(c.lines), c.device, "", 0, kwargs);
    ASSERT_GT(r.elf.size(), 0u) << c.lines << " " << c.device;
    test::ByteDigest digest;
    digest.add(r.elf.data(), r.elf.size());
    EXPECT_EQ(digest.hex(), c.digest) << c.lines << " lines on " << c.device;
    EXPECT_NE(r.extraInfo.find("\"messages\":\"\""), std::string::npos) << r.extraInfo;
  }
}

TEST(CompileZarmo, KpgenWithItsSampleRateAndFifoPlay) {
  const CompileZarmoResult r =
      compileZarmo("setTrigger(1);", "KPGEN8", "MEM", 0, "{\"samplerate\": 2.4e9, \"wavepath\": \"/nonexistent\"}");
  EXPECT_NE(r.extraInfo.find("\"maxelfsize\":2147483648"), std::string::npos) << r.extraInfo;
  const ElfReader elf(reinterpret_cast<const std::uint8_t*>(r.elf.data()), r.elf.size(), "image");
  const ElfSection& version = elf.getSection(".version_bin");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data()) + 4, 4), "morz");
}

TEST(CompileZarmo, CompilerFailuresCarryTheMessages) {
  std::int32_t code = 0;
  const std::string text = failureOf("VRXGEN", "{\"wavepath\": \"/nonexistent\"}", &code, "var x = ;\n");
  EXPECT_EQ(text.rfind("Compilation failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("Compiler Error (line: 1)"), std::string::npos) << text;
  EXPECT_EQ(static_cast<std::uint32_t>(code), result_code::kError);
}

TEST(CompileZarmo, CExport) {
  VQCompileResult* result = vqAPIAllocateCompileResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->elfData, nullptr);
  EXPECT_EQ(vqAPICompileZarmo(nullptr, "VRXGEN", nullptr, 0, nullptr, result), result_code::kInvalidArgument);
  EXPECT_EQ(result->extraInfo, nullptr);

  EXPECT_EQ(vqAPICompileZarmo(kProgram.c_str(), "VRXGEN", nullptr, 0, "[]", result), result_code::kInvalidArgument);
  EXPECT_STREQ(result->extraInfo, "{\"messages\":\"Error: Sequencer keyword arguments must be a valid JSON object.\"}");
  EXPECT_EQ(result->elfData, nullptr);

  EXPECT_EQ(vqAPICompileZarmo(kProgram.c_str(), "VRXGEN", nullptr, 0, "{\"wavepath\": \"/nonexistent\"}", result),
            result_code::kSuccess);
  EXPECT_NE(result->elfData, nullptr);
  EXPECT_EQ(result->elfSize % 4, 0u);
  EXPECT_STREQ(result->extraInfo, "{\"messages\":\"\",\"maxelfsize\":268435456}");

  // A failure after a success leaves no image behind.
  EXPECT_EQ(vqAPICompileZarmo("var x = ;", "VRXGEN", nullptr, 0, "{\"wavepath\": \"/nonexistent\"}", result),
            result_code::kError);
  EXPECT_EQ(result->elfData, nullptr);
  EXPECT_EQ(result->elfSize, 0u);
  EXPECT_EQ(std::string(result->extraInfo).rfind("{\"messages\":\"Error: Compilation failed: ", 0), 0u);
  vqAPIDeallocateCompileResult(result);
  vqAPIDeallocateCompileResult(nullptr);
}

// A record compiled into again lets its earlier buffers go (the leak check
// of the sanitized build sees any kept one) and holds what a fresh record
// gets; a text of the record passed back in (its own extraInfo as the
// keyword arguments) gives what a copy of that text gives.
TEST(CompileZarmo, ARecordCompiledIntoAgainHoldsOnlyTheLatestCompilation) {
  const char* kwargs = "{\"wavepath\": \"/nonexistent\"}";
  VQCompileResult* fresh = vqAPIAllocateCompileResult();
  VQCompileResult* reused = vqAPIAllocateCompileResult();
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(reused, nullptr);
  ASSERT_EQ(vqAPICompileZarmo(kProgram.c_str(), "VRXGEN", nullptr, 0, kwargs, fresh), result_code::kSuccess);
  for (int i = 0; i < 6; ++i) {
    const char* source = i % 2 == 0 ? kProgram.c_str() : "var x = ;";
    const auto code = vqAPICompileZarmo(source, "VRXGEN", nullptr, 0, kwargs, reused);
    EXPECT_EQ(code, i % 2 == 0 ? result_code::kSuccess : result_code::kError) << i;
  }
  ASSERT_EQ(vqAPICompileZarmo(kProgram.c_str(), "VRXGEN", nullptr, 0, kwargs, reused), result_code::kSuccess);
  ASSERT_EQ(reused->elfSize, fresh->elfSize);
  EXPECT_EQ(std::memcmp(reused->elfData, fresh->elfData, fresh->elfSize), 0);
  EXPECT_STREQ(reused->extraInfo, fresh->extraInfo);

  const std::string copy = reused->extraInfo;
  const auto codeOfCopy = vqAPICompileZarmo(kProgram.c_str(), "VRXGEN", nullptr, 0, copy.c_str(), fresh);
  const std::string textOfCopy = fresh->extraInfo != nullptr ? fresh->extraInfo : "";
  EXPECT_EQ(vqAPICompileZarmo(kProgram.c_str(), "VRXGEN", nullptr, 0, reused->extraInfo, reused), codeOfCopy);
  EXPECT_EQ(std::string(reused->extraInfo != nullptr ? reused->extraInfo : ""), textOfCopy);
  EXPECT_EQ(reused->elfSize, fresh->elfSize);
  vqAPIDeallocateCompileResult(fresh);
  vqAPIDeallocateCompileResult(reused);
}

// The failure's text is compact JSON whatever the message holds: a control
// character, a tab, quotes, backslashes, UTF-8 and line feeds (a waveform
// name from the program, in the compiler's message).
TEST(CompileZarmo, CExportFailureTextIsCompactJson) {
  VQCompileResult* result = vqAPIAllocateCompileResult();
  ASSERT_NE(result, nullptr);
  const char* source = "playWave(\"a\x01\t\\\"b\\\\\xc3\xa9\");\n";
  EXPECT_EQ(vqAPICompileZarmo(source, "VRXGEN", nullptr, 0, "{\"wavepath\": \"/nonexistent\"}", result),
            result_code::kError);
  ASSERT_NE(result->extraInfo, nullptr);
  const std::string text = result->extraInfo;
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(text, error);
  ASSERT_FALSE(error) << text;
  EXPECT_EQ(boost::json::serialize(parsed), text);
  const std::string messages(parsed.at("messages").as_string());
  EXPECT_EQ(messages.rfind("Error: Compilation failed: ", 0), 0u) << messages;
  EXPECT_NE(messages.find("'a\x01\t\\\"b\\\\\xc3\xa9'"), std::string::npos) << messages;
  EXPECT_EQ(messages.back(), '\n');
  vqAPIDeallocateCompileResult(result);
}

// A waveform directory: a raw file, a text file with two dots, an upper-case
// extension that is not read, and a nested directory.
class WaveDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    root = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vq-waves-%%%%-%%%%");
    boost::filesystem::create_directories(root / "nested");
    write(root / "raw.bin", std::string("\xff\x7f\x02\x80\x00\x00", 6));
    write(root / "nested" / "odd.wave", std::string("\x00\x40\x01", 3));
    write(root / "a.b.csv", "0.5\n0.25\n");
    write(root / "SINE.CSV", "1\n");
  }
  void TearDown() override { boost::filesystem::remove_all(root); }
  static void write(const boost::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path.string(), std::ios::binary) << bytes;
  }
  boost::filesystem::path root;
};

TEST_F(WaveDirectory, RawAndTextFilesAreRegisteredByTheirStems) {
  const std::string kwargs = "{\"wavepath\": \"" + root.string() + "\", \"waveforms\": \"\"}";
  const CompileZarmoResult r =
      compileZarmo("playWave(\"raw\");\nplayWave(\"odd\");\nplayWave(\"a.b\");", "VRXGEN", "", 0, kwargs);
  // Every name resolved; the planner put the three waveforms into the play
  // order, so the image carries their samples and names them in its index.
  EXPECT_EQ(r.elf.size() % 4, 0u);
  const ElfReader elf(reinterpret_cast<const std::uint8_t*>(r.elf.data()), r.elf.size(), "image");
  for (const std::string name : {"raw", "odd", "a.b"}) {
    EXPECT_GT(elf.getSection(".wf_" + name).size(), 0u) << name;
    EXPECT_NE(sectionText(elf, ".waveforms").find("\"name\":\"" + name + "\""), std::string::npos) << name;
  }
  // Their lengths show in the warnings: 6 bytes are 3 samples, 3 bytes one
  // (the odd byte is not read), the text file has two rows.
  for (const char* expected :
       {"waveform 'raw' size 3 is below", "waveform 'odd' size 1 is below", "waveform 'a.b' size 2 is below"}) {
    EXPECT_NE(r.extraInfo.find(expected), std::string::npos) << r.extraInfo;
  }
  // The upper-case extension is not a waveform file.
  EXPECT_EQ(failureOf("VRXGEN", kwargs, nullptr, "playWave(\"SINE\");"),
            "Compilation failed: Compiler Error (line: 1): waveform 'SINE' does not exist\n");
}

TEST(AwgCompilerFacade, MessageFormsAndFifoCheck) {
  EXPECT_EQ(formatCompilerMessage(1, 12, "text"), "Warning (line: 12): text");
  EXPECT_EQ(formatCompilerMessage(0, 0, "text"), "Compiler Error: text");
  EXPECT_EQ(formatCompilerMessage(5, 0, "text"), ": text");
  AWGCompilerConfig config;
  config.deviceType = static_cast<std::int32_t>(awgkind::morzan);
  AwgCompiler compiler(config);
  try {
    compiler.compileString("setTrigger(1);");
    ADD_FAILURE() << "FIFO play mode is required on KPGEN";
  } catch (const VQAWGCompilerException& e) {
    EXPECT_STREQ(e.what(), "FIFO play mode is required on device type 'KPGEN'");
  }
}

// The configuration of a module compile for one VRXGEN core.
AWGCompilerConfig vrxgenCoreConfig() {
  const DeviceType type("VRXGEN", "");
  const AwgDeviceKind kind = awgKindOfDeviceType(type.typeCode(), SequencerType::automatic);
  const AwgDeviceProps props = makeAwgDeviceProps(kind, false, type.typeCode(), SequencerType::automatic);
  AWGCompilerConfig config;
  config.deviceType = static_cast<std::int32_t>(kind);
  config.sampleFormat = props.sampleFormat;
  config.waveMemoryBase = props.waveMemoryBase;
  config.playChannels = 2;
  config.auxPlayChannels = 4;
  config.fifoAllocation = props.cacheMode;
  config.deviceCount = 1;
  return config;
}

// The image file meets a failing disk before its first byte, in its data
// and at its close: the write fails with the file and the reason, the image
// written before stays whole (nothing cut is left for an upload to take),
// and the next write is whole.
TEST(AwgCompilerFacade, AFailedImageWriteKeepsTheImageBeforeAndNamesTheCause) {
  const AWGCompilerConfig config = vrxgenCoreConfig();
  AwgCompiler compiler(config);
  compiler.compileString(kProgram);
  testing::TempDir dir;
  const std::string path = (dir.path() / "awg.elf").string();
  compiler.writeElfFile(path);
  auto content = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string image = content();
  ASSERT_GT(image.size(), 64u);
  const testing::FileFault faults[] = {{testing::FileFault::atOpen, "awg.elf", 0, ENOSPC},
                                       {testing::FileFault::afterBytes, "awg.elf", image.size() / 2, ENOSPC},
                                       {testing::FileFault::atClose, "awg.elf", 0, EIO}};
  for (const testing::FileFault& fault : faults) {
    SCOPED_TRACE(fault.point);
    std::string message;
    {
      testing::FailingFileWrites failing(fault);
      message = testing::thrownMessage([&] { compiler.writeElfFile(path); });
      EXPECT_GT(failing.failures(), 0u);
    }
    EXPECT_NE(message.find("file '" + path + "': " + std::strerror(fault.error) + "."), std::string::npos) << message;
    EXPECT_TRUE(content() == image);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  }
  std::filesystem::remove(path);
  compiler.writeElfFile(path);
  EXPECT_TRUE(content() == image);
}

// A compile killed while it writes its image leaves its temporary beside
// the image, and the earlier image whole; the next image written into the
// folder removes the temporary, but not while its writer still runs.
TEST(AwgCompilerFacade, AKilledImageWritersTemporaryGoesAtTheNextImageWrite) {
  const AWGCompilerConfig config = vrxgenCoreConfig();
  AwgCompiler compiler(config);
  compiler.compileString(kProgram);
  testing::TempDir dir;
  const std::string path = (dir.path() / "dev8001_0_awg_default.elf").string();
  const std::string earlier = "an earlier image";
  std::ofstream(path) << earlier;
  const auto bytesAt = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  testing::StoppedWriter writer(".elf.tmp-", [&] { compiler.writeElfFile(path); });
  const std::filesystem::path temporary = writer.stoppedIn();
  ASSERT_FALSE(temporary.empty()) << "the image write did not stop";
  EXPECT_EQ(temporary.parent_path(), dir.path());
  const std::string other = (dir.path() / "dev8001_1_awg_default.elf").string();
  compiler.writeElfFile(other);
  EXPECT_TRUE(std::filesystem::exists(temporary)) << "a live writer's temporary was removed";
  writer.kill();
  EXPECT_EQ(bytesAt(path), earlier);

  compiler.writeElfFile(path);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
  const std::string image = bytesAt(path);
  EXPECT_EQ(image.substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(image.size(), bytesAt(other).size());
}

// A CSV waveform of one channel per line and more samples than 65535, and
// one of more channels than 65535, through the C export as a caller
// compiles them: the first gives its image with both channels, the second
// fails with a text that names its channel count.
TEST(CompileZarmo, CsvWaveformsOfManyColumnsThroughTheExport) {
  const testing::TempDir dir;
  const auto line = [](const char* value) {
    std::string text = value;
    for (int i = 1; i < 65536; ++i) (text += ',') += value;
    return text + "\n";
  };
  std::ofstream(dir.path() / "wide.csv") << line("0.5") << line("-0.25");
  {
    std::ofstream blocks(dir.path() / "blocks.csv");
    blocks << "% Time (s), value\n";
    for (int i = 0; i < 65536; ++i) blocks << "-1,0.5\n1,0.5\n";
  }
  const std::string kwargs = "{\"wavepath\": \"" + dir.path().string() + "\"}";
  VQCompileResult* result = vqAPIAllocateCompileResult();
  ASSERT_NE(result, nullptr);

  ASSERT_EQ(vqAPICompileZarmo("playWave(\"wide\");", "VRXGEN", nullptr, 0, kwargs.c_str(), result),
            result_code::kSuccess)
      << result->extraInfo;
  const ElfReader elf(result->elfData, result->elfSize, "image");
  // Two channels of 65536 samples, 16 bits each.
  EXPECT_EQ(elf.getSection(".wf_wide").size(), 2u * 65536 * 2);
  EXPECT_NE(sectionText(elf, ".waveforms").find("\"name\":\"wide\""), std::string::npos);

  EXPECT_EQ(vqAPICompileZarmo("playWave(\"blocks\");", "VRXGEN", nullptr, 0, kwargs.c_str(), result),
            result_code::kError);
  const std::string text = result->extraInfo;
  EXPECT_NE(text.find("CSV file '" + (dir.path() / "blocks.csv").string() +
                      "' has 65536 channels, more than the 65535 a waveform can hold"),
            std::string::npos)
      << text;
  vqAPIDeallocateCompileResult(result);
}

// A named waveform whose file is no regular file (a FIFO, /dev/zero, a
// folder, a socket, a link to one), as a text or a raw file: the compile
// fails at once with the waveform file's cannot-open text, instead of
// waiting for a FIFO's writer or reading a device until memory runs out.
TEST(CompileZarmo, ANamedWaveformThatIsNoRegularFileFailsAtOnce) {
  for (const auto& kind : testing::nonRegularKinds()) {
    for (const char* extension : {".csv", ".bin"}) {
      SCOPED_TRACE(std::string(kind.name) + ", " + extension);
      const testing::TempDir dir;
      const std::string name = std::string("w") + extension;
      const std::string path = (dir.path() / name).string();
      kind.make(path);
      const std::string kwargs = "{\"wavepath\": \"" + dir.path().string() + "\", \"waveforms\": \"" + name + "\"}";
      const std::string text = failureOf("VRXGEN", kwargs, nullptr, "playWave(\"w\");");
      if (std::filesystem::is_directory(path)) {
        // A folder is searched for waveform files: there are none.
        EXPECT_NE(text.find("waveform 'w' does not exist"), std::string::npos) << text;
      } else if (std::string(extension) == ".csv") {
        EXPECT_NE(text.find("no such file or directory: '" + path + "'"), std::string::npos) << text;
      } else {
        EXPECT_NE(text.find("'" + path + "'"), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
