// The compiler of one Zarmo program for one AWG core: parses the text,
// evaluates the syntax tree into an instruction list (folding what is known at
// compile time, emitting register code for the rest), and hands back the
// instruction records with the side data of the program image. One Compiler
// per compilation, used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/TimingGraph.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/CompilerMessageSink.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerServices.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/EvalResults.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ParserContext.hpp"

namespace vantrel {

class Prefetch;

// How loads and plays address waveforms.
struct PrefetchMode {
  bool direct = false;          // plays address waveform memory; no cache regions
  std::uint8_t memoryMode = 0;  // line count limiting a direct prefetch: 0 per waveform, 1 FIFO
};
// Direct on devices that take explicit prefetches (the configuration's cache
// mode), limited to the FIFO lines in FIFO play mode; cache regions filled by
// planned loads elsewhere.
PrefetchMode prefetchModeOf(const AWGCompilerConfig& config);

class Compiler {
 public:
  using ScopePtr = std::shared_ptr<Resources>;

  // config and constants are kept by reference and must outlive the
  // Compiler. Without a wave table the compiler makes its own; without
  // builtins no name is a built-in; without waveform functions every wave
  // operator is refused with an error message.
  Compiler(const AWGCompilerConfig& config, const DeviceConstants& constants, std::shared_ptr<Wavetable> wavetable,
           std::shared_ptr<BuiltinFunctions> builtins = {}, std::shared_ptr<WaveformFunctions> waveformFunctions = {});

  void setCancelCallback(std::weak_ptr<CompileCancelCallback> callback) { cancelCallback_ = std::move(callback); }

  // The instruction records without empty entries; empty for an empty or
  // cancelled program. Raises CompilerException when compilation fails.
  std::vector<Assembler> compile(const std::string& source);

  // "\r\n" pairs become "\n" when the text holds any; otherwise every "\r".
  static std::string normalizeLineEndings(const std::string& text);
  ExpressionPtr parse(const std::string& text);

  // --- messages ---
  void message(CompilerMessageType type, std::int32_t line, const std::string& text) {
    sink_.message(type, line, text);
  }
  // A negative line stands for the current line; errors set the error flag.
  void reportError(const std::string& text, std::int32_t line = -1) { sink_.reportError(text, line); }
  void reportWarning(const std::string& text, std::int32_t line = -1) { sink_.reportWarning(text, line); }
  void reportInfo(const std::string& text, std::int32_t line = -1) { sink_.reportInfo(text, line); }
  std::vector<CompilerMessage> getMessages() const { return sink_.getMessages(); }

  // --- results of the last compile ---
  std::vector<std::int32_t> lineNumberTable(std::int32_t addressOffset) const;
  std::vector<std::uint32_t> nodesSectionData() const;
  std::vector<std::int32_t> channelsSectionData() const { return {channelMask_, channelFlag_ ? 1 : 0}; }
  bool needsSampleRate() const { return sampleRateUsed_; }
  std::string timingSectionData() const;
  const ParserContext& parserContext() const { return parserContext_; }
  const AsmList& program() const { return program_; }
  const TimingGraph& timingGraph() const { return timingGraph_; }
  std::string writeListing() const;

  // --- evaluation (one routine per node kind or operator) ---
  EvalResultsPtr evaluate(const ExpressionPtr& node, const ScopePtr& scope);

  std::int32_t currentLine() const { return sink_.currentLine; }
  bool errorFlag() const { return sink_.errorFlag; }

 private:
  friend struct CompilerAccess;

  // Evaluator depth limit: the 500th nested evaluate fails.
  static constexpr std::uint64_t kMaxEvaluationDepth = 500;

  void setLines(std::int32_t line);
  std::int32_t lineOr(std::int32_t line) const { return line < 0 ? sink_.currentLine : line; }
  // An error of catalogue message `number` at the current line.
  void error(std::int32_t number);
  template <class... Args>
  void error(std::int32_t number, const Args&... args) {
    reportError(formatErrorMessage(number, args...), -1);
  }
  TimingElement makeElement(std::int32_t kind, const std::string& text, const ScopePtr& scope, std::int32_t line);
  void recordElement(const TimingElement& element);
  void annotateSourceLines();
  // The steps of compile: evaluation of the syntax tree (failures become
  // CompilerExceptions), the program between the start marker and the end,
  // optimisation with the waveform loads, the device header and the checks
  // at the end, and the records handed out.
  EvalResultsPtr evaluateProgram(const ExpressionPtr& root, const ScopePtr& global);
  void layOutProgram(EvalResults& results, const GlobalResources& global, Prefetch& prefetch,
                     const TimingElement& start, const TimingElement& end);
  void optimizeAndLoad(Prefetch& prefetch, const PrefetchMode& mode);
  void finishProgram(const GlobalResources& global);
  std::vector<Assembler> programRecords(const Prefetch& prefetch);
  // Plans the loads, places the waveforms in memory and the loads in the
  // tree. Planning failures are errors at the current line; a wavetable
  // failure ends the compilation.
  void planWaveforms(Prefetch& prefetch);
  // Delays between the timing elements, written into the timing graph; a
  // failed analysis is a warning.
  void analyseTiming();

  // statements and lists
  EvalResultsPtr evaluateCommand(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateStatement(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateStmtList(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateArgument(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateArgList(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateDeclList(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateValue(const ExpressionPtr& node);
  EvalResultsPtr evaluateArray(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateVariable(const ExpressionPtr& node, const ScopePtr& scope);

  // functions
  EvalResultsPtr evaluateFunction(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr evaluateFunctionCall(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr userCall(const ExpressionPtr& node, const ScopePtr& scope, const std::string& name);
  // Binds each argument to its parameter in the function's fresh scope
  // (register copies into `result`); false after a count or kind error.
  bool bindCallArguments(const std::string& name, const Resources::Function& function, const EvalResults& arguments,
                         EvalResults& result, std::vector<std::string>& parameterNames);
  // The body evaluated inline in the call's scope (held by the caller: a
  // nested call of the same function renews the function's scope) with
  // timing recording paused; nullptr when it produced nothing or a value
  // error was reported.
  EvalResultsPtr inlineCallBody(const ExpressionPtr& argumentNode, const Resources::Function& function,
                                const ScopePtr& callScope, const std::vector<std::string>& parameterNames);
  EvalResultsPtr builtinCall(const ExpressionPtr& node, const ScopePtr& scope, const std::string& name);
  EvalResultsPtr generateReturn(const ExpressionPtr& node, const ScopePtr& scope);

  // operators
  EvalResultsPtr evaluateOperator(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateAdd(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr generateSubtract(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr generateMultiply(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr multiplyVarByConstant(const EvalResultsPtr& var, const EvalResultsPtr& constant);
  EvalResultsPtr generateDivide(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr generateModulo(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr generateShift(const EvalResultsPtr& l, const EvalResultsPtr& r, bool right);
  EvalResultsPtr generateAssign(const EvalResultsPtr& l, const EvalResultsPtr& r, const ExpressionPtr& node,
                                const ScopePtr& scope);
  EvalResultsPtr generateGreater(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr generateLess(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr generateEqual(const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr compareOrdered(const EvalResultsPtr& l, const EvalResultsPtr& r, bool swapped);
  EvalResultsPtr generateLogicalNegation(EvalResultsPtr operand);
  EvalResultsPtr generateBitAnd(const EvalResultsPtr& l, const EvalResultsPtr& r) { return bitwise(l, r, false); }
  EvalResultsPtr generateBitOr(const EvalResultsPtr& l, const EvalResultsPtr& r) { return bitwise(l, r, true); }
  EvalResultsPtr bitwise(const EvalResultsPtr& l, const EvalResultsPtr& r, bool isOr);
  EvalResultsPtr generateBoolean(const EvalResultsPtr& operand);
  EvalResultsPtr generateLogical(EvalResultsPtr l, EvalResultsPtr r, bool isOr);
  EvalResultsPtr generateIncrement(const EvalResultsPtr& l, const EvalResultsPtr& r, const ScopePtr& scope,
                                   std::int32_t step);

  // unary commands
  EvalResultsPtr generateNegate(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateInvert(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateNot(const ExpressionPtr& node, const ScopePtr& scope);

  // wave arithmetic
  EvalResultsPtr generateWaveOperation(const std::string& function, const EvalResultsPtr& l, const EvalResultsPtr& r);
  EvalResultsPtr makeConstantWave(std::uint64_t length, double value);
  EvalResultsPtr scaleWave(const EvalResultsPtr& factor, const EvalResultsPtr& wave);
  EvalResultsPtr scaleWaveByInteger(std::int32_t factor, const EvalResultsPtr& wave);
  EvalResultsPtr callWaveFunction(const std::string& function, const std::vector<Value>& arguments);
  std::uint64_t waveLength(const EvalResultsPtr& wave) const;

  // control flow
  AsmList branchIfFalse(const EvalResults& condition, const std::string& label);
  AsmList branchIfTrue(const EvalResults& condition, const std::string& label);
  EvalResultsPtr generateIf(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateIfElse(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateConditional(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateSwitch(const ExpressionPtr& node, const ScopePtr& scope);
  // Opens the way out of a switch at its join element.
  void joinSwitch(const TimingElement& join);
  struct SwitchArms;
  // A switch on a register: a chain of comparisons branching to the case
  // bodies, each of which starts after the same number of cycles.
  void runTimeSwitch(EvalResults& result, const EvalResults& value, const ExpressionPtr& body,
                     const ScopePtr& switchScope, const TimingElement& a, const TimingElement& b);
  void addSwitchArm(SwitchArms& arms, EvalResults& result, const EvalResults& c, const AsmEntry& marker);
  // Loads the wait trigger into a fresh register and waits on it.
  void appendSwitchWait(AsmList& list, std::int32_t waitTrigger);
  // A switch on a compile-time value: only the selected case (or the
  // default) is emitted. False when the taken case returned and the switch
  // ends there (no join).
  bool compileTimeSwitch(EvalResults& result, const EvalResults& value, const ExpressionPtr& body,
                         const ScopePtr& switchScope, const TimingElement& a, const TimingElement& b);
  std::vector<EvalResultsPtr> buildCaseList(const ExpressionPtr& body, const ScopePtr& switchScope,
                                            const TimingElement& a, const TimingElement& b,
                                            const EvalResults& switchValue);
  void compileCase(const ExpressionPtr& caseNode, std::vector<EvalResultsPtr>& cases, const ScopePtr& switchScope,
                   const TimingElement& a, const EvalResults& switchValue);
  EvalResultsPtr compileCaseLabel(const ExpressionPtr& caseNode, const ScopePtr& switchScope, const TimingElement& a);
  EvalResultsPtr generateFor(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateWhile(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateDoWhile(const ExpressionPtr& node, const ScopePtr& scope);
  EvalResultsPtr generateRepeat(const ExpressionPtr& node, const ScopePtr& scope);
  struct Unrolling;
  // One compile-time pass of a loop body; false when the body returned.
  bool unrollPass(Unrolling& state, EvalResults& result, const ExpressionPtr& body, const ScopePtr& loopScope);
  // The limit test after a pass (message 120, true to abort) and the one
  // suspension of timing recording after the first pass.
  bool unrollLimitReached(Unrolling& state);
  // Ends an unrolling that was not aborted.
  void finishUnrolling(Unrolling& state, EvalResults& result);

  const AWGCompilerConfig& config_;
  const DeviceConstants& deviceConstants_;
  CompilerMessageSink sink_;  // messages, currentLine, errorFlag
  bool inlineCall_ = false;
  bool returnCheck_ = false;
  std::uint64_t evaluationDepth_ = 0;
  std::int32_t channelMask_ = 0;
  bool channelFlag_ = false;
  bool sampleRateUsed_ = false;
  std::shared_ptr<Node> mainNode_;
  std::vector<std::string> returnLabels_;
  std::vector<std::string> sourceLines_;
  // The program's top-level statement list while only the driver holds it:
  // its statements are dropped once evaluated. nullptr otherwise.
  const Expression* releasableList_ = nullptr;
  AsmList program_;
  std::shared_ptr<Wavetable> wavetable_;
  std::shared_ptr<AsmCommands> asmCommands_;
  std::shared_ptr<WaveformFunctions> waveformFunctions_;
  std::shared_ptr<BuiltinFunctions> builtins_;
  TimingGraph timingGraph_;
  std::weak_ptr<CompileCancelCallback> cancelCallback_;
  ParserContext parserContext_;
  std::shared_ptr<StaticResources> staticResources_;
};

}  // namespace vantrel
