// User function definitions and calls (inlined at every call site), built-in
// calls and the return statement.
#include <boost/algorithm/string/join.hpp>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerMessages.hpp"

namespace vantrel {

namespace {

// child() returns a reference, so the missing case needs an object that outlives the call.
const ExpressionPtr kNoNode;

// Gives a null pointer for a null node or an index past the end, so lookups can be chained, as in
// child(child(node, 0), 0). The reference points into the node's own children and is good only
// while that node lives and its child list stays unchanged.
const ExpressionPtr& child(const ExpressionPtr& node, std::size_t i) {
  return node && i < node->children.size() ? node->children[i] : kNoNode;
}

// The names of the plain-variable arguments of a call ("" for other items).
void collectArgumentNames(const ExpressionPtr& node, std::vector<std::string>& names) {
  if (!node) return;
  // Nested lists are flattened in order so that an index into names matches the argument's
  // position: the call f(a, 3, b) yields "a", "", "b".
  if (node->kind == eARGLIST) {
    for (const auto& item : node->children) collectArgumentNames(item, names);
    return;
  }
  names.push_back(node->kind == eVARIABLE ? node->name : std::string());
}

// Builds the same text format that userCall builds from the argument values: kind names joined by
// ", " inside parentheses, or "()" without parameters.
std::string parameterSignature(const ExpressionPtr& parameters) {
  std::vector<std::string> kinds;
  if (parameters && parameters->kind == ePARAMLIST) {
    for (const auto& p : parameters->children) kinds.push_back(varTypeName(p ? p->varType : eNOTYPE));
  } else if (parameters) {
    kinds.push_back(varTypeName(parameters->varType));
  }
  return "(" + boost::algorithm::join(kinds, ", ") + ")";
}

// RAII suspension of timing recording.
class TimingPause {
 public:
  // Recording resumes in the destructor, so an early return or an exception can't leave the graph
  // disabled.
  explicit TimingPause(TimingGraph& graph) : graph_(graph) { graph_.disable(); }
  ~TimingPause() { graph_.enable(); }
  TimingPause(const TimingPause&) = delete;
  TimingPause& operator=(const TimingPause&) = delete;

 private:
  TimingGraph& graph_;
};

}  // namespace

// Registers the function and evaluates its body once. The children are declarator, parameters,
// body and return type. Except for main, the code made here is dropped: evaluation serves to find
// errors, and real code comes from userCall, which evaluates the stored body again at each call.
EvalResultsPtr Compiler::evaluateFunction(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  if (node->children.empty()) {
    error(msg::functionWithoutName);
    return result;
  }
  const ExpressionPtr& declarator = child(node, 0);
  // The name sits on the declarator's first child if there is one, otherwise on the declarator
  // itself.
  const std::string name = child(declarator, 0) ? child(declarator, 0)->name : (declarator ? declarator->name : "");
  if (builtins_->exists(name)) {
    error(msg::predefinedFunction, name);
    return result;
  }
  const ExpressionPtr& parameters = child(node, 1);
  const ExpressionPtr& body = child(node, 2);
  const std::string signature = parameterSignature(parameters);
  const std::int32_t returnType = child(node, 3) ? child(node, 3)->varType : eVOID;

  std::shared_ptr<Resources::Function> function;
  try {
    function = scope->addFunction(name, signature, returnType);
  } catch (const ResourcesException& e) {
    reportError(e.what(), -1);
    return result;
  }
  try {
    function->addParameters(parameters);
  } catch (const ResourcesException& e) {
    reportError(e.what(), lineOr(parameters ? parameters->line : -1));
    return result;
  }
  const std::string emptyText = formatErrorMessage(msg::emptyFunction, varTypeName(returnType), name, signature);
  if (!body) {
    reportWarning(emptyText, -1);
    return result;
  }
  // Must precede evaluation, since both branches below evaluate the body in function->scope.
  function->scope->setParent(scope);

  EvalResultsPtr bodyResult;
  // The body of main is the one emitted in place: its code goes into the result, its node is kept
  // in mainNode_, and its timing is recorded because no TimingPause is taken.
  if (name == "main") {
    bodyResult = evaluate(body, function->scope);
    if (!bodyResult) {
      reportWarning(emptyText, -1);
      return EvalResults::make();
    }
    mainNode_ = bodyResult->node;
    result->append(bodyResult->asm_);
  } else {
    TimingPause pause(timingGraph_);
    function->setBody(body);
    returnCheck_ = true;
    // returnCheck_ may be set only during this trial evaluation, so it is cleared on the exception
    // path too before the exception travels on.
    try {
      bodyResult = evaluate(body, function->scope);
    } catch (...) {
      returnCheck_ = false;
      throw;
    }
    returnCheck_ = false;
    if (!bodyResult) {
      reportWarning(emptyText, -1);
      return EvalResults::make();
    }
  }
  // The returned flag originates in generateReturn. This check covers main as well, and failing it
  // discards the code gathered so far.
  if (returnType != eVOID && !bodyResult->returned) {
    reportError(formatErrorMessage(msg::missingReturn, name, varTypeName(returnType)), lineOr(node->line));
    return EvalResults::make();
  }
  return result;
}

EvalResultsPtr Compiler::evaluateFunctionCall(const ExpressionPtr& node, const ScopePtr& scope) {
  const std::string name = child(node, 0) ? child(node, 0)->name : std::string();
  // Arguments aren't evaluated yet, so the choice rests on the name. A user function takes the
  // call even if its parameters don't fit; userCall then reports the mismatch.
  if (scope->functionExists(name, "")) return userCall(node, scope, name);
  return builtinCall(node, scope, name);
}

// Emits, in this order, the argument code, the loads of the parameters, the inlined body and the
// return label. The call's value is read from the function's scope afterwards.
EvalResultsPtr Compiler::userCall(const ExpressionPtr& node, const ScopePtr& scope, const std::string& name) {
  auto result = EvalResults::make();
  returnLabels_.push_back(GlobalResources::newLabel("ret"));
  const std::size_t depth = returnLabels_.size();
  // Every way out pops the call's label; the normal way does so explicitly.
  struct LabelGuard {
    std::vector<std::string>& labels;
    std::size_t depth;
    ~LabelGuard() {
      // Cuts the stack back to its size before the push. With one label already present, depth is
      // 2: an early exit finds size 2 and shrinks it to 1, while after the normal pop the size is
      // 1 and nothing happens.
      if (labels.size() >= depth) labels.resize(depth - 1);
    }
  } guard{returnLabels_, depth};

  const ExpressionPtr& argumentNode = child(node, 1);
  // Arguments belong to the caller's scope and are evaluated before renewScope. In f(f(1)) the
  // inner call uses the same Function object, so the outer call must prepare its scope after the
  // inner one is finished.
  const EvalResultsPtr arguments = evaluate(argumentNode, scope);
  std::string callSignature;
  if (arguments) {
    std::vector<std::string> kinds;
    for (const auto& v : arguments->values) kinds.push_back(varTypeName(v.varType));
    callSignature = "(" + boost::algorithm::join(kinds, ", ") + ")";
  }
  const auto function = scope->findFunction(name, callSignature);
  if (!function) {
    error(msg::functionNotFound, name + callSignature);
    for (const std::string& alternative : scope->functionAlternatives(name)) reportError("\t" + alternative, -1);
    return result;
  }
  function->renewScope();
  // Held locally so that the return value and register read at the end come from the scope this
  // call was bound to.
  const ScopePtr callScope = function->scope;
  if (arguments) result->append(arguments->asm_);

  std::vector<std::string> parameterNames;
  if (arguments && !bindCallArguments(name, *function, *arguments, *result, parameterNames)) return EvalResults::make();
  // A var result exists at run time and needs a register, which generateReturn fetches from the
  // scope while the body is evaluated, so it must be set first. Other kinds come back as
  // compile-time values.
  if (function->returnType == eVAR) callScope->setReturnRegister(GlobalResources::newRegister());

  const EvalResultsPtr body = inlineCallBody(argumentNode, *function, callScope, parameterNames);
  // inlineCallBody has already reported the error; the result then carries the argument code but
  // no value.
  if (!body) return result;

  result->append(body->asm_);
  result->node = body->node;
  result->text = name + "(" + (arguments ? arguments->text : std::string()) + ")";
  // Stands for the whole call, since the instructions of the body are evaluated under a
  // TimingPause.
  const TimingElement element = makeElement(TimingElement::functionCall, result->text, scope, node->line);
  result->tag(element.id);
  recordElement(element);

  // A shorter stack means this call's label is gone, and back() would name another call's label or
  // nothing.
  if (returnLabels_.size() < depth) throw CompilerException(catalogueText(msg::returnLabelStackEmpty));
  // Jumps emitted by return statements in the body land here, so the label has to follow the
  // body's code.
  result->append(asmCommands_->label(returnLabels_.back()));
  returnLabels_.pop_back();

  if (function->returnType == eVOID || body->returned) {
    result->setValue(function->returnType, eSUBKIND_NONE, callScope->getReturnValue(), callScope->getReturnRegister());
  }
  return result;
}

// Var parameters are loaded by emitted code; the other kinds are stored in the call's scope as
// compile-time values. A wrong count or kind gives false, and userCall then drops the call's code.
// The names are collected in order so that inlineCallBody can turn a parameter into its argument.
bool Compiler::bindCallArguments(const std::string& name, const Resources::Function& function,
                                 const EvalResults& arguments, EvalResults& result,
                                 std::vector<std::string>& parameterNames) {
  const ScopePtr callScope = function.scope;
  if (arguments.values.size() != function.parameters.size()) {
    error(msg::argumentCount, name, function.parameters.size(), arguments.values.size());
    return false;
  }
  for (std::size_t i = 0; i < function.parameters.size(); ++i) {
    const Resources::Variable& parameter = function.parameters[i];
    const EvalResultValue& argument = arguments.values[i];
    parameterNames.push_back(parameter.name);
    const std::int32_t a = argument.varType;
    const char* expected = nullptr;
    try {
      switch (parameter.varType) {
        case eVAR: {
          if (a != eVAR && a != eCONST && a != eCVAR) {
            expected = "var";
            break;
          }
          const std::int32_t reg = callScope->getVarRegister(parameter.name);
          // A var is copied into the parameter's own register by adding 0, so assignments in the
          // body leave the caller's variable alone. A constant such as 5 is loaded directly as 0 +
          // 5.
          if (a == eVAR) {
            result.append(asmCommands_->addi(reg, argument.reg, 0));
          } else {
            result.append(asmCommands_->addiValue(reg, 0, argument.value));
          }
          // The value arrives through the code just emitted, not through an assignment in the
          // body, so the scope has to be told.
          callScope->markVarAssigned(parameter.name);
          break;
        }
        case eSTRING:
          if (a != eSTRING) {
            expected = "string";
            break;
          }
          callScope->setString(parameter.name, argument.value.toString(), argument.subkind);
          break;
        case eCONST:
          // A var is refused because its value isn't known until run time, whereas setConst needs
          // a number now.
          if (a != eCONST && a != eCVAR) {
            expected = "const";
            break;
          }
          callScope->setConst(parameter.name, argument.subkind, true, argument.value.toDouble());
          break;
        case eWAVE:
          if (a != eWAVE) {
            expected = "wave";
            break;
          }
          callScope->setWave(parameter.name, argument.value.toString(), argument.subkind);
          break;
        case eCVAR:
          if (a != eCONST && a != eCVAR) {
            expected = "const";
            break;
          }
          callScope->setCvar(parameter.name, argument.subkind, argument.value.toDouble());
          break;
        default: break;
      }
    } catch (const ResourcesException& e) {
      reportError(e.what(), -1);
      // A failed setter is reported but doesn't end the binding; the remaining parameters are
      // still processed.
      continue;
    }
    if (expected != nullptr) {
      error(msg::invalidArgumentType, varTypeName(a), name, parameter.name, expected);
      return false;
    }
  }
  return true;
}

// Evaluates the body for one call. A null result means that an error was already reported.
EvalResultsPtr Compiler::inlineCallBody(const ExpressionPtr& argumentNode, const Resources::Function& function,
                                        const ScopePtr& callScope, const std::vector<std::string>& parameterNames) {
  // Saved up front because evaluating the body can move the current line.
  const std::int32_t callLine = sink_.currentLine;
  const bool savedInline = inlineCall_;
  TimingPause pause(timingGraph_);
  inlineCall_ = true;
  try {
    // Each call evaluates its own clone, keeping function.body as the source for later calls.
    EvalResultsPtr body = evaluate(Expression::clone(function.body), callScope);
    inlineCall_ = savedInline;
    return body;
  } catch (CustomFunctionsValueException& e) {
    // Restored before the test below, so that inlineCall_ there tells whether this call itself
    // sits inside another inlined call.
    inlineCall_ = savedInline;
    std::vector<std::string> argumentNames;
    collectArgumentNames(argumentNode, argumentNames);
    std::size_t position = parameterNames.size();
    // Example: outer(x) calls inner(x), and inner(w) passes w to a built-in that rejects it. The
    // exception arrives here named "w", parameter 0 of inner, and is renamed "x"; the handler for
    // outer finds "x" among its parameters and reports at the line of the outermost call.
    for (std::size_t i = 0; i < parameterNames.size(); ++i) {
      if (parameterNames[i] == e.name) {
        position = i;
        break;
      }
    }
    if (position < parameterNames.size()) {
      // Inside another inlined call the failing value is named after this
      // call's argument and raised again for the outer call to report.
      if (inlineCall_ && position < argumentNames.size() && !argumentNames[position].empty()) {
        e.name = argumentNames[position];
        throw;
      }
      setLines(callLine);
      reportError(e.what(), callLine);
    } else {
      // The value isn't one of the parameters, so the error isn't charged to the line of the call.
      reportError(e.what(), -1);
    }
    return nullptr;
  }
}

EvalResultsPtr Compiler::builtinCall(const ExpressionPtr& node, const ScopePtr& scope, const std::string& name) {
  auto result = EvalResults::make();
  // The arguments get a new scope named after the function, while the built-in itself receives the
  // caller's scope.
  const EvalResultsPtr arguments = evaluate(child(node, 1), scope->newScope(name));
  std::vector<EvalResultValue> values;
  if (arguments) {
    result->append(std::move(arguments->asm_));
    values = arguments->values;
  }
  try {
    const EvalResultsPtr called = builtins_->call(name, values, scope);
    if (called) {
      result->append(std::move(called->asm_));
      result->values = called->values;
      result->node = called->node;
      result->waveform = called->waveform;
    }
  } catch (CustomFunctionsValueException& e) {
    // Within an inlined body the bad value may stem from a parameter, so the exception is labelled
    // with the argument's name for inlineCallBody to trace. Position 1 of (3, w) gives "w";
    // position 0 gives an empty name because 3 isn't a variable.
    if (inlineCall_) {
      std::vector<std::string> argumentNames;
      collectArgumentNames(child(node, 1), argumentNames);
      e.name = e.position < argumentNames.size() ? argumentNames[e.position] : std::string();
      throw;
    }
    reportError(e.what(), lineOr(node->line));
    return result;
  } catch (const CustomFunctionsException& e) {
    reportError(e.what(), lineOr(child(node, 0) ? child(node, 0)->line : -1));
    return result;
  } catch (const WavetableException& e) {
    reportError(e.what(), -1);
    return result;
  }
  result->text = name + "(" + (arguments ? arguments->text : std::string()) + ")";
  // Made before the text is replaced below, so the timing element shows the call as written.
  TimingElement element = makeElement(TimingElement::instruction, result->text, scope, node->line);
  result->tag(element.id);
  if (result->waveform) {
    std::string text = result->waveform->function;
    std::size_t commas = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Cuts just before the tenth comma: a list of twelve plain items keeps its first ten,
      // followed by " ...)". Commas inside nested calls count too.
      if (text[i] == ',' && ++commas == 10) {
        text = text.substr(0, i) + " ...)";
        break;
      }
    }
    result->text = text;
  }
  recordElement(element);
  return result;
}

// Checks the value against the scope's return type, leaves it in the return register or the scope
// for userCall to pick up, and jumps to the end of the inlined call.
EvalResultsPtr Compiler::generateReturn(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const ExpressionPtr& expression = child(node, 0);
  const auto kindName = [](const EvalResults& r) {
    return varTypeName(r.values.empty() ? eNOTYPE : r.values.back().varType);
  };
  if (expression) {
    const EvalResultsPtr value = evaluate(expression, scope);
    if (!value) {
      error(msg::invalidReturnArgument);
      return EvalResults::make();
    }
    result->append(value->asm_);
    result->text = "return " + value->text;
    // The element recorded for the whole return statement below takes the place of the
    // expression's own; a negative id means there is none.
    if (value->timingId >= 0) timingGraph_.removeElement(value->timingId);
    const std::int32_t k = scope->getReturnType();
    // Handing back a fresh result drops the expression's code and leaves out the jump.
    const auto refuse = [&](std::int32_t number) {
      if (number == msg::returnValueKind) {
        error(number, varTypeName(k), kindName(*value));
      } else {
        error(number, kindName(*value));
      }
      return EvalResults::make();
    };
    switch (k) {
      case eVAR: {
        const std::int32_t vk = value->kind();
        if (vk != eVAR && vk != eCONST && vk != eCVAR) return refuse(msg::returnValueKind);
        const std::int32_t rr = scope->getReturnRegister();
        const EvalResultValue& v = value->values.front();
        // Constants are accepted for a var function and loaded into the register: return 3 becomes
        // a load of 0 + 3.
        result->append(vk == eVAR ? asmCommands_->addi(rr, v.reg, 0) : asmCommands_->addiValue(rr, 0, v.value));
        break;
      }
      case eCONST:
      case eCVAR:
        if (value->kind() != eCONST && value->kind() != eCVAR) return refuse(msg::returnValueKind);
        result->setConstValue(value->values.front().value);
        scope->setReturnValue(value->values.front().value);
        break;
      case eSTRING:
        if (value->values.empty() || value->values.back().varType != eSTRING) return refuse(msg::returnValueKind);
        result->setConstValue(value->values.back().value);
        scope->setReturnValue(value->values.back().value);
        break;
      case eWAVE: {
        if (!value->single()) return refuse(msg::returnValueKind);
        const EvalResultValue& v = value->values.front();
        if (v.varType == eWAVE) {
          result->setConstValue(v.value);
          scope->setReturnValue(v.value);
        } else if (v.varType == eSTRING && v.subkind != eSUBKIND_ARG) {
          const std::string text = v.value.toString();
          if (wavetable_->hasWaveform(text)) {
            result->setValue(eWAVE, v.subkind, v.value);
            scope->setReturnValue(v.value);
          } else {
            // No early exit here: the statement still counts as a return, so evaluateFunction
            // doesn't add a missing-return error on top.
            error(msg::noWaveformNamed, text);
          }
        } else if (v.varType != eSTRING) {
          return refuse(msg::returnValueKind);
        }
        break;
      }
      default: return refuse(msg::returnValueUnexpected);
    }
  } else {
    const std::int32_t k = scope->getReturnType();
    if (k != eVOID) {
      error(msg::returnValueMissing, varTypeName(k));
      return EvalResults::make();
    }
    result->text = "return";
  }
  // The last label belongs to the innermost call being inlined. With no such call, as in the body
  // of main, the stack is empty and no jump is needed.
  if (!returnLabels_.empty()) result->append(asmCommands_->jump(returnLabels_.back(), false));
  // Read by evaluateFunction for the missing-return check and by userCall to decide whether a
  // value can be fetched.
  result->returned = true;
  const TimingElement element = makeElement(TimingElement::instruction, result->text, scope, node->line);
  result->tag(element.id);
  recordElement(element);
  return result;
}

}  // namespace vantrel
