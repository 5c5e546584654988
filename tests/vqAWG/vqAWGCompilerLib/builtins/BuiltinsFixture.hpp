// Compiles programs with the real built-in library for one device kind and
// keeps the messages, the instruction entries and the library's state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerTestSupport.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/SequencerSimulator.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel::testing {

// The driver tests' compilation record, with the listing and markers the
// built-in tests read.
using BuiltinCompilation = Compilation;

class BuiltinsFixture : public ::testing::Test {
 protected:
  explicit BuiltinsFixture(AwgDeviceKind kind = awgkind::morzan) {
    setKind(kind);
    // The built-ins' own code, with the frame's start label kept.
    config.optimizationFlags = 0;
  }

  void setKind(AwgDeviceKind kind) {
    constants = getDeviceConstants(kind);
    config.deviceType = static_cast<std::int32_t>(kind);
  }

  BuiltinCompilation compile(const std::string& source) {
    BuiltinCompilation out;
    wavetable = std::make_shared<Wavetable>(&constants);
    if (prepareWavetable) prepareWavetable(*wavetable);
    generator = std::make_shared<WaveformGenerator>(wavetable, [this](const std::string& text) {
      if (compiler) compiler->reportWarning(text);
    });
    builtins = std::make_shared<CustomFunctions>(config, constants, wavetable, generator);
    compiler = std::make_unique<Compiler>(config, constants, wavetable, builtins, generator);
    try {
      out.records = compiler->compile(source);
    } catch (const CompilerException& e) {
      out.failure = e.what();
    }
    out.messages = compiler->getMessages();
    out.program = compiler->program();
    return out;
  }

  // The program between the start label and the closing wwvf, nop, end, as
  // listing lines (the frame every program gets is left out).
  std::vector<std::string> body(const std::string& source) {
    const BuiltinCompilation c = compile(source);
    EXPECT_EQ(c.failure, "") << c.messageText();
    std::vector<std::string> lines = c.listing();
    std::size_t first = 0;
    while (first < lines.size() && lines[first].rfind("start", 0) != 0) ++first;
    if (lines.size() < first + 4) return {};
    return std::vector<std::string>(lines.begin() + static_cast<long>(first) + 1, lines.end() - 3);
  }

  // Every store of the program, run on the sequencer model, as
  // (address, value) pairs in order, without the stores of the program
  // header some generations start with; `reads` gives what ld of an address
  // reads.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stores(const std::string& source,
                                                              const std::map<std::uint32_t, std::int32_t>& reads = {}) {
    const BuiltinCompilation c = compile(source);
    EXPECT_EQ(c.failure, "") << c.messageText();
    SequencerSimulator simulator(c.records);
    for (const auto& [address, value] : reads) simulator.setUserRegister(address, value);
    const SequencerRun run = simulator.run();
    EXPECT_TRUE(run.finished);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::size_t first = 0;
    const AsmList header = AsmCommands(static_cast<std::uint32_t>(config.deviceType)).programHeader();
    const bool hasHeader = config.deviceType == static_cast<std::int32_t>(awgkind::velmar) ||
                           config.deviceType == static_cast<std::int32_t>(awgkind::drosik);
    if (hasHeader) first = std::min(header.size(), run.stores.size());
    for (std::size_t i = first; i < run.stores.size(); ++i) {
      out.emplace_back(run.stores[i].address, static_cast<std::uint32_t>(run.stores[i].value));
    }
    return out;
  }

  // The single error of a failing program, as "line: text".
  std::string errorOf(const std::string& source) {
    const BuiltinCompilation c = compile(source);
    std::string text;
    for (const auto& m : c.messages) {
      if (m.type == CompilerMessageType::error) text += std::to_string(m.line) + ": " + m.text;
    }
    return text;
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  std::shared_ptr<Wavetable> wavetable;
  std::shared_ptr<CustomFunctions> builtins;
  std::shared_ptr<WaveformGenerator> generator;
  std::function<void(Wavetable&)> prepareWavetable;  // registers waveforms before a compile
  std::unique_ptr<Compiler> compiler;
};

}  // namespace vantrel::testing
