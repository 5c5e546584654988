#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"

#include <iomanip>
#include <iostream>
#include <locale>
#include <new>
#include <sstream>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/emission/LoadEmitter.hpp"
#include "vqAWG/vqAWGCompilerLib/optimizer/Optimizer.hpp"
#include "vqAWG/vqAWGCompilerLib/timing/TimingAnalysis.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoScanner.hpp"

namespace vantrel {

namespace {

// A library without functions, for compilers made without one.
class NoBuiltins final : public BuiltinFunctions {
 public:
  bool exists(const std::string&) const override { return false; }
  EvalResultsPtr call(const std::string& name, const std::vector<EvalResultValue>&,
                      const std::shared_ptr<Resources>&) override {
    throw CustomFunctionsException(formatErrorMessage(msg::unknownFunction, name));
  }
  void setStaticResources(const std::shared_ptr<StaticResources>&) override {}
  std::vector<std::uint32_t> nodeAddresses() const override { return {}; }
};

const std::string kSeparatorLine(47, '-');

}  // namespace

Compiler::Compiler(const AWGCompilerConfig& config, const DeviceConstants& constants,
                   std::shared_ptr<Wavetable> wavetable, std::shared_ptr<BuiltinFunctions> builtins,
                   std::shared_ptr<WaveformFunctions> waveformFunctions)
    : config_(config),
      deviceConstants_(constants),
      wavetable_(std::move(wavetable)),
      waveformFunctions_(std::move(waveformFunctions)),
      builtins_(builtins ? std::move(builtins) : std::make_shared<NoBuiltins>()),
      timingGraph_(constants) {
  asmCommands_ = std::make_shared<AsmCommands>(static_cast<std::uint32_t>(config.deviceType), sink_.warningChannel(),
                                               &GlobalResources::newRegister);
  builtins_->attach(asmCommands_, sink_.warningChannel());
  // A compiler always has a wave table; one made without gets its own.
  if (!wavetable_) wavetable_ = std::make_shared<Wavetable>(&constants);
  wavetable_->setMessageCallback(sink_.lineWarningChannel());
  parserContext_.setReportHook([this](int line, const std::string& text) {
    message(CompilerMessageType::error, line, text);
    parserContext_.setFailed();
  });
}

void Compiler::error(std::int32_t number) { reportError(catalogueText(number), -1); }

void Compiler::setLines(std::int32_t line) {
  sink_.currentLine = line;
  asmCommands_->line = line;
  wavetable_->currentLine = line;
}

std::string Compiler::normalizeLineEndings(const std::string& text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  const bool pairs = text.find("\r\n") != std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (!pairs) {
      out += '\n';
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      // the pair collapses to its line feed, which the next step copies
    } else {
      out += '\r';
    }
  }
  return out;
}

ExpressionPtr Compiler::parse(const std::string& text) {
  // Memory that runs out while parsing passes as std::bad_alloc: a failure
  // of the process, not of the program.
  ExpressionPtr root = parseZarmoProgram(parserContext_, text);
  if (parserContext_.failed()) throw CompilerException("Syntax error while parsing sequence");
  // The source lines serve only the comments of the listing.
  if (!config_.sourceComments) return root;
  // The scanner stops at the first zero byte, and so do the source lines.
  const std::string scanned = text.substr(0, text.find('\0'));
  std::size_t start = 0;
  while (start < scanned.size()) {
    const std::size_t end = scanned.find('\n', start);
    if (end == std::string::npos) {
      sourceLines_.push_back(scanned.substr(start));
      break;
    }
    sourceLines_.push_back(scanned.substr(start, end - start));
    start = end + 1;
  }
  return root;
}

TimingElement Compiler::makeElement(std::int32_t kind, const std::string& text, const ScopePtr& scope,
                                    std::int32_t line) {
  TimingElement element;
  element.id = timingIdCounter++;
  element.kind = kind;
  element.code = text;
  element.scope = scope ? scope->name : std::string("global");
  element.line = line;
  return element;
}

void Compiler::recordElement(const TimingElement& element) {
  timingGraph_.closeScope(element, false);
  timingGraph_.addElement(element);
  timingGraph_.openScope(element, std::string(), false);
}

std::vector<Assembler> Compiler::compile(const std::string& source) {
  sink_.errorFlag = false;
  sink_.clear();
  program_.clear();
  if (config_.deviceIndex >= config_.deviceCount) {
    throw CompilerException(formatErrorMessage(msg::invalidDeviceNumber, config_.deviceIndex, config_.deviceCount));
  }
  asmIdCounter = 0;

  ExpressionPtr root = parse(normalizeLineEndings(source));
  if (!root) return {};
  if (auto callback = cancelCallback_.lock(); callback && callback->cancel()) return {};

  if (config_.debugFlags & compilerdebug::printSyntaxTree) {
    std::cout << "Generated Abstract Syntax Tree:\n" << kSeparatorLine << '\n';
    printAst(std::cout, root, "");
  }

  staticResources_ = std::make_shared<StaticResources>(sink_.warningChannel());
  staticResources_->declarePredefinedConstants(config_, deviceConstants_);
  auto global = std::make_shared<GlobalResources>(staticResources_);
  builtins_->setStaticResources(staticResources_);

  const TimingElement start = makeElement(TimingElement::start, "", global, 0);
  timingGraph_.addElement(start);
  timingGraph_.openScope(start, "", false);
  const EvalResultsPtr results = evaluateProgram(root, global);
  root.reset();  // the tree is not read after its evaluation
  if (sink_.errorFlag) throw CompilerException("Compiler error while evaluating sequence");
  // A cancel answered during evaluation leaves no result to build on.
  if (!results) return {};
  const TimingElement end = makeElement(TimingElement::end, "", global, 0);
  timingGraph_.closeScope(end, false);
  timingGraph_.addElement(end);

  asmCommands_->line = 0;
  program_.push_back(asmCommands_->label(GlobalResources::newLabel("start")));
  const PrefetchMode mode = prefetchModeOf(config_);
  Prefetch prefetch(config_, deviceConstants_, mode.direct,
                    [this](const std::string& text) { reportWarning(text, -1); });
  prefetch.setCallback(cancelCallback_);
  layOutProgram(*results, *global, prefetch, start, end);
  optimizeAndLoad(prefetch, mode);
  finishProgram(*global);
  return programRecords(prefetch);
}

EvalResultsPtr Compiler::evaluateProgram(const ExpressionPtr& root, const ScopePtr& global) {
  evaluationDepth_ = 0;
  // Held by the driver alone, the program's statements are released one by
  // one as they are evaluated: a long program then never holds its whole
  // tree beside the scopes and instructions made from it.
  releasableList_ = root.use_count() == 1 ? root.get() : nullptr;
  struct Forget {
    const Expression*& list;
    ~Forget() { list = nullptr; }
  } forget{releasableList_};
  try {
    return evaluate(root, global);
  } catch (const ResourcesException& e) {
    reportError(e.what(), -1);
    throw CompilerException("Internal compiler error");
  } catch (const boost::numeric::bad_numeric_cast& e) {
    reportError(e.what(), -1);
    throw CompilerException("Numeric error in sequence");
  } catch (const std::bad_alloc&) {
    throw;  // the process's failure, not an error in the program
  } catch (const std::exception& e) {
    reportError(e.what(), -1);
    throw CompilerException("Error in sequence");
  } catch (...) {
    reportError(catalogueText(msg::unexpectedError), -1);
    throw CompilerException("Error in sequence");
  }
}

void Compiler::layOutProgram(EvalResults& results, const GlobalResources& global, Prefetch& prefetch,
                             const TimingElement& start, const TimingElement& end) {
  AsmEntry marker = asmCommands_->loadMarker();
  marker.timingId = start.id;
  // The planner's root stands in front of the program; with a main function
  // the plan starts at main's body, whose code is the program.
  std::shared_ptr<Node> head = results.node;
  if (global.findMain() && mainNode_) {
    marker.asmId = mainNode_->asmId;
    head = mainNode_;
  }
  marker.node = prefetch.createRoot(head, marker.asmId);
  program_.push_back(marker);
  program_.insert(program_.end(), std::make_move_iterator(results.asm_.begin()),
                  std::make_move_iterator(results.asm_.end()));
  results.asm_.clear();
  program_.push_back(asmCommands_->wwvf());
  program_.push_back(asmCommands_->nop());
  AsmEntry last = asmCommands_->end();
  last.timingId = end.id;
  program_.push_back(last);
}

void Compiler::optimizeAndLoad(Prefetch& prefetch, const PrefetchMode& mode) {
  Optimizer optimizer(
      deviceConstants_, config_.optimizationFlags,
      [this](const std::string& text, std::int32_t line) { reportError(text, line); },
      [this](const std::string& text, std::int32_t line) { reportInfo(text, line); }, cancelCallback_);
  program_ = optimizer.optimize(program_);
  planWaveforms(prefetch);
  try {
    LoadEmitter emitter(prefetch, *asmCommands_, mode.memoryMode);
    program_ = emitter.emitLoads(program_);
  } catch (const VQAWGCompilerException& e) {
    throw CompilerException(e.what());
  }
  try {
    program_ = optimizer.run(program_);
  } catch (const OptimizeException& e) {
    reportError(e.what(), lineOr(e.line));
  }
}

void Compiler::finishProgram(const GlobalResources& global) {
  if (config_.deviceType == awgkind::velmar || config_.deviceType == awgkind::drosik) {
    const AsmList header = asmCommands_->programHeader();
    program_.insert(program_.begin(), header.begin(), header.end());
  }
  if (config_.sourceComments) annotateSourceLines();
  if (config_.debugFlags & compilerdebug::printListing) {
    std::cout << "\nOutput file:\n" << kSeparatorLine << writeListing();
  }
  if (sink_.errorFlag) throw CompilerException("Compiler error while assembling output file");
  if (config_.timingAnalysis) analyseTiming();
  if (config_.debugFlags & compilerdebug::printResources) global.dump();
}

std::vector<Assembler> Compiler::programRecords(const Prefetch& prefetch) {
  std::vector<Assembler> records;
  records.reserve(program_.size());  // the program stays for the listing and the line table
  for (const AsmEntry& entry : program_) {
    if (entry.instruction.opcode != opcodes::empty) records.push_back(entry.instruction);
  }
  channelMask_ = static_cast<std::int32_t>(prefetch.combinedMask());
  channelFlag_ = prefetch.hasFlaggedEntry();
  sampleRateUsed_ = staticResources_->sampleRateUsed;
  return records;
}

PrefetchMode prefetchModeOf(const AWGCompilerConfig& config) {
  // Devices whose cache takes explicit prefetches stream waveform memory
  // through it by themselves: plays address memory, and a prefetch only
  // warms the lines the allocation reserved (the FIFO lines in FIFO play
  // mode). The others play out of cache regions that the planned loads fill.
  return PrefetchMode{config.fifoAllocation, static_cast<std::uint8_t>(config.fifoMode ? 1 : 0)};
}

void Compiler::planWaveforms(Prefetch& prefetch) {
  try {
    prefetch.run();
  } catch (const VQAWGCompilerException& e) {
    reportError(e.what(), -1);
  }
  try {
    wavetable_->setPlayOrder(prefetch.at(static_cast<std::size_t>(config_.deviceIndex)));
    wavetable_->assignWaveIndexImplicit();
    wavetable_->alignWaveformSizes();
    if (config_.fifoMode) {
      wavetable_->assignWaveformAllocationSizes();
      prefetch.markFixedAllocations();
    }
    wavetable_->allocate(config_.fifoAllocation && config_.fifoMode, deviceConstants_.noLeadingReserve);
  } catch (const WavetableException& e) {
    reportError(e.what(), -1);
    throw CompilerException("Error updating waveforms");
  }
  try {
    prefetch.placeLoads();
  } catch (const VQAWGCompilerException& e) {
    reportError(e.what(), -1);
  }
  if (config_.debugFlags & compilerdebug::printPrefetchTree) {
    std::cout << "Generated Tree:\n" << kSeparatorLine << '\n';
    prefetch.printTree(std::cout);
  }
}

void Compiler::analyseTiming() {
  timingGraph_.removeElementsMatching("-args");
  try {
    TimingAnalysis analysis(deviceConstants_, program_);
    analysis.simulate(timingGraph_, 0, Delay{}, -1);
    if (config_.debugFlags & compilerdebug::printTimingGraph) std::cout << timingGraph_.toJsonString(true);
  } catch (const TimingAnalysisException& e) {
    // Timing is information only: the program stays valid without it.
    reportWarning(e.what(), -1);
  }
}

void Compiler::annotateSourceLines() {
  std::int32_t annotated = 0;
  for (AsmEntry& entry : program_) {
    const std::int32_t line = entry.line;
    if (line == 0) {
      annotated = 0;
      continue;
    }
    const std::uint32_t op = entry.instruction.opcode;
    if (line < 0 || line == annotated || static_cast<std::size_t>(line) > sourceLines_.size() ||
        sourceLines_[line - 1].empty() || op == opcodes::empty || op == opcodes::nop || op == opcodes::label) {
      continue;
    }
    entry.instruction.comment = std::to_string(line) + ": " + sourceLines_[line - 1];
    annotated = line;
  }
}

std::string Compiler::writeListing() const {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  for (const AsmEntry& entry : program_) {
    out << std::setw(3) << entry.line << " (" << std::setw(3) << entry.asmId << "): ";
    if (entry.instruction.opcode != opcodes::empty) out << Assembler::toString(entry.instruction);
    out << '\n';
  }
  return out.str();
}

std::vector<std::int32_t> Compiler::lineNumberTable(std::int32_t addressOffset) const {
  std::vector<std::int32_t> table;
  std::int32_t n = 0;
  std::int32_t position = 1;
  for (const AsmEntry& entry : program_) {
    if (entry.instruction.opcode == opcodes::empty) continue;
    if (entry.instruction.opcode != opcodes::label) {
      table.insert(table.end(), {addressOffset + n, n, position, entry.line});
      ++n;
    }
    ++position;
  }
  return table;
}

std::vector<std::uint32_t> Compiler::nodesSectionData() const { return builtins_->nodeAddresses(); }

std::string Compiler::timingSectionData() const {
  return config_.timingAnalysis ? timingGraph_.toJsonString(false) : std::string();
}

// --- dispatch -----------------------------------------------------------------

EvalResultsPtr Compiler::evaluate(const ExpressionPtr& node, const ScopePtr& scope) {
  if (!node) return nullptr;
  if (++evaluationDepth_ >= kMaxEvaluationDepth) {
    throw CompilerException("Internal compiler error: Recursion depth limit (" + std::to_string(kMaxEvaluationDepth) +
                            ") exceeded during program evaluation");
  }
  if (auto callback = cancelCallback_.lock(); callback && callback->cancel()) {
    --evaluationDepth_;
    return nullptr;
  }
  setLines(node->line);
  EvalResultsPtr result;
  switch (node->kind) {
    case eCOMMAND: result = evaluateCommand(node, scope); break;
    case eFUNCTION: result = evaluateFunction(node, scope); break;
    case eFUNCTIONCALL: result = evaluateFunctionCall(node, scope); break;
    case eVARIABLE: result = evaluateVariable(node, scope); break;
    case eOPERATOR: result = evaluateOperator(node, scope); break;
    case eARRAY: result = evaluateArray(node, scope); break;
    case eARGLIST: result = evaluateArgList(node, scope); break;
    case eDECLLIST: result = evaluateDeclList(node, scope); break;
    case eSTMTLIST: result = evaluateStmtList(node, scope); break;
    case eLABEL: {
      result = EvalResults::make();
      const std::string name = !node->children.empty() && node->children[0] ? node->children[0]->name : node->name;
      result->append(asmCommands_->label(name));
      break;
    }
    case eVARIABLETYPE: break;
    case eVALUE: result = evaluateValue(node); break;
    default:
      throw CompilerException("Internal compiler error: type " + kindName(node->kind) +
                              " should never need to be evaluated.");
  }
  --evaluationDepth_;
  return result;
}

EvalResultsPtr Compiler::evaluateCommand(const ExpressionPtr& node, const ScopePtr& scope) {
  switch (node->commandKind) {
    case eIF: return generateIf(node, scope);
    case eIFELSE: return generateIfElse(node, scope);
    case eCONDEXPR: return generateConditional(node, scope);
    case eSWITCH: return generateSwitch(node, scope);
    case eCASE: throw CompilerException(catalogueText(msg::caseOutsideSwitch));
    case eFOR: return generateFor(node, scope);
    case eWHILE: return generateWhile(node, scope);
    case eDOWHILE: return generateDoWhile(node, scope);
    case eREPEAT: return generateRepeat(node, scope);
    case eCONTINUE:
    case eBREAK:
      reportError(formatErrorMessage(msg::statementNotSupported, node->commandKind == eCONTINUE ? "continue" : "break"),
                  lineOr(node->line));
      return EvalResults::make();
    case eRETURN: return generateReturn(node, scope);
    case eNEG: return generateNegate(node, scope);
    case ePOS: {
      const ExpressionPtr operand = node->children.empty() ? nullptr : node->children[0];
      auto result = evaluate(operand, scope);
      return result ? result : EvalResults::make();
    }
    case eINV: return generateInvert(node, scope);
    case eNOT: return generateNot(node, scope);
    default: error(msg::expectedCommand); return EvalResults::make();
  }
}

EvalResultsPtr Compiler::evaluateStatement(const ExpressionPtr& node, const ScopePtr& scope) {
  if (!node) return nullptr;
  setLines(node->line);
  switch (node->kind) {
    case eCOMMAND: return evaluateCommand(node, scope);
    case eFUNCTION: return evaluateFunction(node, scope);
    case eFUNCTIONCALL: return evaluateFunctionCall(node, scope);
    case eVARIABLE: return evaluateVariable(node, scope);
    case eOPERATOR: return evaluateOperator(node, scope);
    case eDECLLIST: return evaluateDeclList(node, scope);
    case eSTMTLIST: return evaluateStmtList(node, scope);
    default:
      throw CompilerException("Internal compiler error: type " + kindName(node->kind) +
                              " should never appear in a statement list.");
  }
}

EvalResultsPtr Compiler::evaluateStmtList(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  // The last node of the chain so far: appending behind it keeps a long
  // statement list linear.
  std::shared_ptr<Node> tail;
  const auto& children = node->children;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const EvalResultsPtr item = evaluateStatement(children[i], scope);
    if (!item) {
      reportWarning(formatErrorMessage(msg::brokenList, "statement"), -1);
      return result;
    }
    result->append(std::move(item->asm_));
    result->values.insert(result->values.end(), item->values.begin(), item->values.end());
    if (item->returned) {
      if (children[i] && children[i]->kind == eCOMMAND && children[i]->commandKind == eRETURN &&
          i + 1 < children.size()) {
        const std::int32_t nextLine = children[i + 1] ? children[i + 1]->line : -1;
        reportWarning(catalogueText(msg::neverReached), lineOr(nextLine));
      }
      scope->setReturnValue(item->lastValue());
      result->returned = true;
      return result;
    }
    result->text += (i > 0 ? ", " : "") + item->text;
    if (item->node) {
      appendChain(tail ? tail : result->node, item->node);
      tail = lastInChain(item->node);
    }
    if (node.get() == releasableList_) node->children[i].reset();
  }
  return result;
}

EvalResultsPtr Compiler::evaluateArgument(const ExpressionPtr& node, const ScopePtr& scope) {
  if (!node) return nullptr;
  setLines(node->line);
  switch (node->kind) {
    case eCOMMAND: return evaluateCommand(node, scope);
    case eFUNCTIONCALL: return evaluateFunctionCall(node, scope);
    case eVARIABLE: return evaluateVariable(node, scope);
    case eOPERATOR: return evaluateOperator(node, scope);
    case eARRAY: return evaluateArray(node, scope);
    case eVALUE: return evaluateValue(node);
    default:
      throw CompilerException("Internal compiler error: type " + kindName(node->kind) +
                              " should never appear in an argument list.");
  }
}

namespace {
// List merge of argument and declaration lists.
void mergeListItem(EvalResults& list, const EvalResults& item, bool first) {
  list.append(item.asm_);
  list.values.insert(list.values.end(), item.values.begin(), item.values.end());
  list.returned = list.returned || item.returned;
  list.text += (first ? "" : ", ") + item.text;
}
}  // namespace

EvalResultsPtr Compiler::evaluateArgList(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  bool first = true;
  for (const auto& child : node->children) {
    const EvalResultsPtr item = evaluateArgument(child, scope);
    if (!item) {
      reportWarning(formatErrorMessage(msg::brokenList, "argument"), -1);
      return result;
    }
    mergeListItem(*result, *item, first);
    first = false;
  }
  return result;
}

EvalResultsPtr Compiler::evaluateDeclList(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  bool first = true;
  for (const auto& child : node->children) {
    EvalResultsPtr item;
    if (child && child->kind == eVARIABLE) item = evaluateVariable(child, scope);
    if (child && child->kind == eOPERATOR) item = evaluateOperator(child, scope);
    if (!item) {
      reportWarning(formatErrorMessage(msg::brokenList, "declaration"), -1);
      return result;
    }
    mergeListItem(*result, *item, first);
    first = false;
  }
  return result;
}

EvalResultsPtr Compiler::evaluateValue(const ExpressionPtr& node) {
  auto result = EvalResults::make();
  if (node->varType == eSTRING) {
    std::string text = node->name;
    if (!text.empty() &&
        ((text.front() == '\'' && text.back() == '\'') || (text.front() == '"' && text.back() == '"'))) {
      text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    }
    result->setStringValue(eSTRING, text);
    result->text = text;
    return result;
  }
  result->setConstDouble(node->value);
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(5) << node->value;
  result->text = text.str();
  return result;
}

EvalResultsPtr Compiler::evaluateArray(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  if (node->children.size() != 2) return result;
  const EvalResultsPtr array = evaluate(node->children[0], scope);
  const EvalResultsPtr index = evaluate(node->children[1], scope);
  if (!array || array->kind() != eWAVE) {
    error(msg::arrayNeedsWave);
    return result;
  }
  if (!index || (index->kind() != eCONST && index->kind() != eCVAR)) {
    error(msg::arrayIndexNotConst);
    return result;
  }
  const std::string name = array->values.front().value.toString();
  const auto waveform = wavetable_->getWaveform(name);
  if (!waveform) {
    error(msg::noWaveformNamed, name);
    return result;
  }
  const std::uint32_t position = index->values.front().value.toUint();
  Signal& signal = waveform->signal;
  if (signal.placeholder) signal.materialize();
  if (position >= signal.samples.size()) {
    error(msg::arrayIndexOutOfRange);
    return result;
  }
  auto target = EvalResults::make();
  target->setValue(eWAVE, eSUBKIND_VECT, Value(position), -1);
  target->waveform = waveform;
  result->elementTarget = target;
  result->setValue(eCVAR, eSUBKIND_NONE, Value(signal.samples[position]), -1);
  return result;
}

EvalResultsPtr Compiler::evaluateVariable(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const std::string& name = node->name;
  try {
    switch (node->varType) {
      case eNOTYPE: {
        switch (scope->getVarType(name)) {
          case eVAR:
            if (node->access != 0 && !scope->lookahead) scope->checkVarReadable(name);
            result->setValue(eVAR, eSUBKIND_NONE, Value(), scope->getVarRegister(name));
            break;
          case eSTRING: result->setValue(scope->getString(name, node->access)); break;
          case eCONST: result->setValue(scope->getConstValue(name, node->access)); break;
          case eWAVE: result->setValue(scope->getWave(name, node->access)); break;
          case eCVAR: result->setValue(scope->getCvar(name, node->access)); break;
          default: break;
        }
        break;
      }
      case eVAR:
        scope->declareVar(name, eSUBKIND_NONE);
        result->setValue(eVAR, eSUBKIND_NONE, Value(), scope->getVarRegister(name));
        break;
      case eSTRING:
        scope->declareString(name, eSUBKIND_NONE);
        result->setValue(eSTRING, Value());
        break;
      case eCONST:
        scope->declareConst(name, eSUBKIND_NONE);
        result->setValue(eCONST, Value());
        break;
      case eWAVE: {
        const auto waveform = wavetable_->newVariableWaveform(name);
        scope->declareWave(name, waveform->name);
        result->setValue(eWAVE, Value(waveform->name));
        break;
      }
      case eCVAR:
        scope->declareCvar(name, eSUBKIND_NONE);
        result->setValue(eCVAR, Value());
        break;
      default: reportError(formatErrorMessage(msg::typelessVariable, name), lineOr(node->line)); break;
    }
  } catch (const ResourcesException& e) {
    result->values.clear();
    reportError(e.what(), lineOr(node->line));
  }
  result->text = name;
  return result;
}

// --- EvalResults helpers --------------------------------------------------------

void EvalResults::tag(std::int32_t id) {
  for (AsmEntry& entry : asm_) entry.timingId = id;
  timingId = id;
}

void appendChain(std::shared_ptr<Node>& head, const std::shared_ptr<Node>& chain) {
  if (!chain) return;
  if (!head) {
    head = chain;
  } else {
    const auto last = lastInChain(head);
    last->next = chain;
    chain->parent = last;
  }
}

void appendBodyNode(const std::shared_ptr<Node>& owner, const std::shared_ptr<Node>& node) {
  if (!owner || !node) return;
  if (!owner->body) {
    owner->body = node;
    node->parent = owner;
  } else {
    appendChain(owner->body, node);
  }
}

void appendBodyNodeInheritingAsmId(const std::shared_ptr<Node>& owner, const std::shared_ptr<Node>& node) {
  if (!owner || !node) return;
  node->asmId = owner->body ? lastInChain(owner->body)->asmId : owner->asmId;
  appendBodyNode(owner, node);
}

}  // namespace vantrel
