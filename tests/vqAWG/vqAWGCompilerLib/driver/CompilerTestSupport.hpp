// A compiler fixture for the evaluator tests: a small built-in library
// (stores to sequencer addresses, a user-register read, one math function),
// compilation with the messages kept, and a run on the sequencer model.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/SequencerSimulator.hpp"

namespace vantrel::testing {

// Addresses the test built-ins store to.
inline constexpr std::uint32_t kOutAddress = 1;    // out(x)
inline constexpr std::uint32_t kWaitAddress = 26;  // wait(n): the wait counter

// out(x) and wait(n) store their argument (st), in(n) reads user register n
// (ld into a fresh var), sin(x) is a compile-time math function.
class TestBuiltins final : public BuiltinFunctions {
 public:
  explicit TestBuiltins(std::shared_ptr<AsmCommands> commands = {}) : commands_(std::move(commands)) {}
  void bind(std::shared_ptr<AsmCommands> commands) { commands_ = std::move(commands); }

  bool exists(const std::string& name) const override {
    return name == "out" || name == "wait" || name == "in" || name == "sin";
  }
  EvalResultsPtr call(const std::string& name, const std::vector<EvalResultValue>& args,
                      const std::shared_ptr<Resources>&) override {
    ++calls[name];
    auto result = EvalResults::make();
    if (args.size() != 1) throw CustomFunctionsException("function '" + name + "' accepts a single argument");
    const EvalResultValue& a = args.front();
    if (name == "sin") {
      if (a.varType != eCONST && a.varType != eCVAR) throw CustomFunctionsValueException("sin needs a const", 0);
      result->setConstDouble(std::sin(a.value.toDouble()));
      return result;
    }
    if (name == "in") {
      const std::int32_t reg = GlobalResources::newRegister();
      result->append(commands_->ld(reg, a.value.toUint()));
      result->setRegisterValue(eVAR, reg);
      return result;
    }
    const std::uint32_t address = name == "out" ? kOutAddress : kWaitAddress;
    std::int32_t reg = a.reg;
    if (a.varType != eVAR) {
      reg = GlobalResources::newRegister();
      result->append(commands_->addiValue(reg, 0, a.value));
    }
    result->append(commands_->st(reg, address));
    return result;
  }
  void setStaticResources(const std::shared_ptr<StaticResources>&) override {}
  std::vector<std::uint32_t> nodeAddresses() const override { return {}; }

  std::map<std::string, std::uint64_t> calls;  // evaluations per built-in

 private:
  std::shared_ptr<AsmCommands> commands_;
};

struct Compilation {
  std::vector<Assembler> records;
  std::vector<CompilerMessage> messages;
  std::string failure;  // the CompilerException text; empty on success
  AsmList program;

  bool hasMessage(CompilerMessageType type, std::int32_t line, const std::string& text) const {
    for (const auto& m : messages) {
      if (m.type == type && m.line == line && m.text == text) return true;
    }
    return false;
  }
  std::string messageText() const {
    std::string all;
    for (const auto& m : messages) all += std::to_string(m.line) + ": " + m.text + "\n";
    return all;
  }
  // The instructions as "mnemonic operands" lines (labels as "name:";
  // message entries as "msg text"; markers left out).
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const AsmEntry& e : program) {
      const Assembler& r = e.instruction;
      if (r.opcode == opcodes::empty) continue;
      if (r.opcode == opcodes::message) {
        out.push_back("msg " + r.label);
      } else {
        std::string line = Assembler::toString(r);
        if (!line.empty() && line.front() == '\t') line.erase(0, 1);
        out.push_back(line);
      }
    }
    return out;
  }
  // The marker nodes of the program, in order.
  std::vector<std::shared_ptr<Node>> markers() const {
    std::vector<std::shared_ptr<Node>> out;
    for (const AsmEntry& e : program) {
      if (e.node) out.push_back(e.node);
    }
    return out;
  }
};

class CompilerFixture : public ::testing::Test {
 protected:
  explicit CompilerFixture(AwgDeviceKind kind = awgkind::morzan) : constants(getDeviceConstants(kind)) {
    config.deviceType = static_cast<std::int32_t>(kind);
    // The evaluator's own code: tests of the optimizer switch it back on.
    config.optimizationFlags = 0;
  }

  Compilation compile(const std::string& source) {
    Compilation out;
    auto wavetable = std::make_shared<Wavetable>(&constants);
    if (prepareWavetable) prepareWavetable(*wavetable);
    builtins = std::make_shared<TestBuiltins>(std::make_shared<AsmCommands>(
        static_cast<std::uint32_t>(config.deviceType), nullptr, &GlobalResources::newRegister));
    compiler = std::make_unique<Compiler>(config, constants, wavetable, builtins, waveformFunctions);
    try {
      out.records = compiler->compile(source);
    } catch (const CompilerException& e) {
      out.failure = e.what();
    }
    out.messages = compiler->getMessages();
    out.program = compiler->program();
    return out;
  }

  // Compiles (which must succeed) and runs with the given user registers.
  SequencerRun run(const std::string& source, const std::vector<std::int32_t>& inputs = {}) {
    const Compilation c = compile(source);
    EXPECT_EQ(c.failure, "") << c.messageText();
    SequencerSimulator simulator(c.records);
    for (std::size_t i = 0; i < inputs.size(); ++i) simulator.setUserRegister(static_cast<std::uint32_t>(i), inputs[i]);
    SequencerRun r = simulator.run();
    EXPECT_TRUE(r.finished);
    return r;
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  std::unique_ptr<Compiler> compiler;
  std::shared_ptr<TestBuiltins> builtins;
  std::function<void(Wavetable&)> prepareWavetable;  // registers waveforms before a compile
  std::shared_ptr<WaveformFunctions> waveformFunctions;
};

// Mnemonics of the real instructions of a program (labels and markers left out).
inline std::vector<std::string> mnemonics(const std::vector<Assembler>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.opcode != opcodes::label && r.opcode != opcodes::empty) out.push_back(mnemonicOf(r.opcode));
  }
  return out;
}

}  // namespace vantrel::testing
