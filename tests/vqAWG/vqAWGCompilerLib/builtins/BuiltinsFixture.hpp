// Compiles programs with the real built-in library for one device kind and
// keeps the messages, the instruction entries and the library's state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

  // The program behind the planner's root marker up to the closing wwvf,
  // nop, end, as listing lines: the frame every program gets (the start
  // label and the code emitted at the root: the play configuration, the
  // loads made up front, the cores' sync or ready store) is left out.
  std::vector<std::string> body(const std::string& source) {
    const BuiltinCompilation c = compile(source);
    EXPECT_EQ(c.failure, "") << c.messageText();
    Compilation rest;
    auto root = std::find_if(c.program.begin(), c.program.end(), [](const AsmEntry& e) {
      return e.node && e.node->kind == nodekind::load && !e.node->waveform;
    });
    if (root == c.program.end()) return {};
    rest.program.assign(root + 1, c.program.end());
    std::vector<std::string> lines = rest.listing();
    if (lines.size() < 3) return {};
    return std::vector<std::string>(lines.begin(), lines.end() - 3);
  }

  // Every store of the program, run on the sequencer model, as
  // (address, value) pairs in order, without the stores of the frame in
  // front of the planner's root marker (the program header some generations
  // start with, the cores' ready or sync store); `reads` gives what ld of an
  // address reads.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stores(const std::string& source,
                                                              const std::map<std::uint32_t, std::int32_t>& reads = {}) {
    const BuiltinCompilation c = compile(source);
    EXPECT_EQ(c.failure, "") << c.messageText();
    SequencerSimulator simulator(c.records);
    for (const auto& [address, value] : reads) simulator.setUserRegister(address, value);
    const SequencerRun run = simulator.run();
    EXPECT_TRUE(run.finished);
    std::size_t frameStores = 0;
    for (const AsmEntry& e : c.program) {
      if (e.node && e.node->kind == nodekind::load && !e.node->waveform) break;
      if (e.instruction.opcode == opcodes::st) ++frameStores;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::size_t i = std::min(frameStores, run.stores.size()); i < run.stores.size(); ++i) {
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
