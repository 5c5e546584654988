// Conditionals, switch, the condition-controlled loops and repeat: folded at
// compile time where the condition is known, else emitted as branches.
#include <cmath>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerMessages.hpp"

namespace vantrel {

namespace {

// Turns the syntax nodes of branches and loops into results that carry instructions, a tree node,
// a value and a returned flag. The kind of the evaluated condition picks the route: a register
// value becomes labels and branch instructions, a compile-time value lets the selected code be
// kept or the body be repeated during compilation. Alongside the code, the generators link
// condition and join elements into the shared timing graph, so the order of its open and close
// calls matters as much as the order of the instructions. Unrolled loops share one small state
// that chains the nodes of their passes and pauses timing recording after the first.
const ExpressionPtr kAbsent;

// One rule for taking and selecting a case of a compile-time switch, so that
// the case compiled as taken is the one emitted: the case's own value equals
// the switch value by the language's `==` on constants (within one double
// epsilon). A fractional case is not rounded here: 2.5 selects case 2.5, and
// 0.5 selects no case 0. Only a run-time switch compares the rounded integer.
bool compileTimeCaseMatches(const Value& caseValue, const Value& selector) {
  return constantsEqual(caseValue, selector);
}

const ExpressionPtr& childAt(const ExpressionPtr& node, std::size_t i) {
  // An index past the end gives the null kAbsent, so omitted parts of a statement reach evaluate
  // as an absent node. The result is a reference into the node's child list, valid only while that
  // list stays alive and unchanged; the node itself must not be null.
  return i < node->children.size() ? node->children[i] : kAbsent;
}

bool isRunTime(const EvalResults& r) { return r.kind() == eVAR; }
// Both kinds hold a number known now. They differ only for loops, where unrolls accepts eCVAR
// alone.
bool isCompileTime(const EvalResults& r) { return r.kind() == eCONST || r.kind() == eCVAR; }
// A compile-time variable can change from one pass to the next, so its loop can end during
// compilation. An eCONST condition cannot change, so while(1) is emitted as a real endless loop
// instead of being unrolled.
bool unrolls(const EvalResults& r) { return r.kind() == eCVAR; }
// Lets generateFor read text, code and node of its clauses without null checks when one of them is
// left out.
EvalResultsPtr orEmpty(EvalResultsPtr r) { return r ? std::move(r) : EvalResults::make(); }

void addArm(const std::shared_ptr<Node>& branch, const std::shared_ptr<Node>& arm) {
  // A body without a tree node adds no arm; the callers mark such a path through the pruned field
  // where they need it.
  if (!branch || !arm) return;
  branch->arms.push_back(arm);
  arm->parent = branch;
}

// Sets a scope's lookahead flag for as long as it lives.
class Lookahead {
 public:
  // Keeps the earlier value instead of assuming false, so that holders can nest: compileTimeSwitch
  // turns the flag on for a whole case list, and compileCase turns it off inside for the taken
  // case.
  explicit Lookahead(Resources& scope, bool on = true) : scope_(scope), saved_(scope.lookahead) {
    scope_.lookahead = on;
  }
  // The flag goes back at the closing brace, which is why the holders below sit in blocks of their
  // own: code evaluated after the block sees the scope's earlier setting.
  ~Lookahead() { scope_.lookahead = saved_; }
  // A copy would write the saved value back a second time, possibly over a newer setting.
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

 private:
  // Held by reference, so the scope must outlive the holder.
  Resources& scope_;
  bool saved_;
};

}  // namespace

// --- condition branches -------------------------------------------------------------

AsmList Compiler::branchIfFalse(const EvalResults& condition, const std::string& label) {
  // Three outcomes: a register gives a brz, a compile-time zero gives a plain jump, and a
  // compile-time nonzero gives an empty list because control simply falls through. Callers read
  // the empty list as a sign: the for and while generators set loopFlag when no branch guards the
  // body. A condition without values also gives an empty list.
  if (condition.values.empty()) return {};
  if (isRunTime(condition)) return {asmCommands_->brz(condition.values.front().reg, label, false)};
  if (isCompileTime(condition)) {
    if (condition.values.front().value.toInt() != 0) return {};
    return {asmCommands_->jump(label, false)};
  }
  error(msg::invalidBranchArgument);
  return {};
}

// The mirror of branchIfFalse, used at the bottom of a do/while. A constant 1 gives an
// unconditional jump back, while a constant 0 gives nothing, so the body runs once and control
// falls out of the loop.
AsmList Compiler::branchIfTrue(const EvalResults& condition, const std::string& label) {
  if (condition.values.empty()) return {};
  if (isRunTime(condition)) return {asmCommands_->brnz(condition.values.front().reg, label, false)};
  if (isCompileTime(condition)) {
    if (condition.values.front().value.toInt() == 0) return {};
    return {asmCommands_->jump(label, false)};
  }
  error(msg::invalidBranchArgument);
  return {};
}

// --- if ---------------------------------------------------------------------------------

EvalResultsPtr Compiler::generateIf(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  // The label is drawn before the condition is known; only the run-time path emits it.
  const std::string end = GlobalResources::newLabel("end");
  const EvalResultsPtr condition = evaluate(childAt(node, 0), scope->newScope("if-args"));
  if (!condition) {
    error(msg::expectsVarOrConst, "if");
    return result;
  }
  result->text = "if (" + condition->text + ")";
  const TimingElement a = makeElement(TimingElement::condition, result->text, scope, sink_.currentLine);
  timingGraph_.removeElement(condition->timingId);
  timingGraph_.closeScope(a, false);
  timingGraph_.addElement(a);
  const TimingElement b = makeElement(TimingElement::join, "", scope, 0);
  const ScopePtr ifScope = scope->newScope("if");

  bool compileTime = false;
  bool taken = false;
  if (isRunTime(*condition)) {
    // On this path the branch code precedes the body, and it is tagged with the condition element
    // before the body is appended, so the body's instructions do not take part in that tag call.
    timingGraph_.openScope(a, "true", false);
    result->append(condition->asm_);
    const AsmEntry marker = asmCommands_->branchMarker();
    result->append(marker);
    result->node = marker.node;
    marker.node->pruned = 1;  // a plain if always has a path without statements
    result->append(branchIfFalse(*condition, end));
    result->tag(a.id);
    result->append(asmCommands_->label(GlobalResources::newLabel("if")));
    ifScope->setScopeKind(eSCOPE_BRANCH);
    if (const EvalResultsPtr body = evaluate(childAt(node, 1), ifScope->newScope("if-body"))) {
      result->append(body->asm_);
      addArm(marker.node, body->node);
    }
    AsmEntry endLabel = asmCommands_->label(end);
    // The end label belongs to the join element, not to the condition, because both paths meet
    // there.
    endLabel.timingId = b.id;
    result->append(endLabel);
  } else if (isCompileTime(*condition)) {
    // With a known condition no branch is emitted at all. A taken body hands its code, value, node
    // and returned flag straight to the result; a body that is not taken is not even evaluated
    // here, and only its timing link is opened, with the flag set.
    compileTime = true;
    taken = condition->values.front().value.toInt() != 0;
    if (taken) {
      timingGraph_.openScope(a, "true", false);
      if (const EvalResultsPtr body = evaluate(childAt(node, 1), ifScope)) {
        result->append(body->asm_);
        result->setConstValue(body->lastValue());
        result->node = body->node;
        result->returned = body->returned;
      }
    } else {
      timingGraph_.openScope(a, "true", true);
    }
  } else {
    reportError(formatErrorMessage(msg::expectsVarOrConst, "if"),
                lineOr(childAt(node, 0) ? childAt(node, 0)->line : -1));
  }
  // Both arms are opened before either is closed, and the closing flags run in reverse order of
  // opening. For a taken compile-time if the first close carries true, for the empty "false" arm,
  // and the second false. For one not taken, it is the second that carries true. A run-time if
  // passes false to both.
  timingGraph_.openScope(a, "false", false);
  timingGraph_.closeScope(b, compileTime && taken);
  timingGraph_.closeScope(b, compileTime && !taken);
  timingGraph_.addElement(b);
  timingGraph_.openScope(b, "", false);
  return result;
}

// With a register condition both arms are evaluated and emitted around a jump, and the tree gets a
// branch node with an arm for each. With a compile-time condition both arms are still evaluated,
// but only the selected one contributes code; the other serves the return check.
EvalResultsPtr Compiler::generateIfElse(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const EvalResultsPtr condition = evaluate(childAt(node, 0), scope->newScope("if-args"));
  if (!condition) {
    error(msg::expectsVarOrConst, "if");
    return result;
  }
  result->text = "if (" + condition->text + ")";
  const TimingElement a = makeElement(TimingElement::condition, result->text, scope, sink_.currentLine);
  timingGraph_.closeScope(a, false);
  timingGraph_.addElement(a);
  const TimingElement b = makeElement(TimingElement::join, "", scope, 0);

  if (isRunTime(*condition)) {
    timingGraph_.openScope(a, "true", false);
    result->append(condition->asm_);
    const std::string ifLabel = GlobalResources::newLabel("if");
    const std::string elseLabel = GlobalResources::newLabel("else");
    const std::string end = GlobalResources::newLabel("end");
    const AsmEntry marker = asmCommands_->branchMarker();
    result->append(marker);
    result->node = marker.node;
    result->append(branchIfFalse(*condition, elseLabel));
    result->tag(a.id);
    const ScopePtr trueScope = scope->newScope("if-true");
    trueScope->setScopeKind(eSCOPE_BRANCH);
    const EvalResultsPtr thenBranch = evaluate(childAt(node, 1), trueScope->newScope("if-true-body"));
    // The link for the else arm must be opened between the two evaluations, since the elements
    // recorded by the next evaluate attach to the link opened last. The code of both arms is
    // appended later, in program order.
    timingGraph_.openScope(a, "false", false);
    const ScopePtr falseScope = scope->newScope("if-false");
    falseScope->setScopeKind(eSCOPE_BRANCH);
    const EvalResultsPtr elseBranch = evaluate(childAt(node, 2), falseScope->newScope("if-false-body"));

    result->append(asmCommands_->label(ifLabel));
    if (thenBranch) result->append(thenBranch->asm_);
    // The arms have been evaluated by now, so the emitter's line is set back to that of the
    // condition before the jump over the else part is made. Without a condition node the line
    // stays as it is.
    asmCommands_->line = childAt(node, 0) ? childAt(node, 0)->line : asmCommands_->line;
    result->append(asmCommands_->jump(end, false));
    result->append(asmCommands_->label(elseLabel));
    if (elseBranch) result->append(elseBranch->asm_);
    AsmEntry endLabel = asmCommands_->label(end);
    endLabel.timingId = b.id;
    result->append(endLabel);
    for (const auto& branch : {thenBranch, elseBranch}) {
      if (branch) {
        addArm(marker.node, branch->node);
      } else {
        // An arm that produced no result is a path without statements, which the branch node has
        // to know, as in a plain if.
        marker.node->pruned = 1;
      }
    }
    // Code behind the statement is unreachable only when both arms return, so one returning arm is
    // not enough.
    result->returned = thenBranch && elseBranch && thenBranch->returned && elseBranch->returned;
    timingGraph_.closeScope(b, false);
    timingGraph_.closeScope(b, false);
  } else if (isCompileTime(*condition)) {
    const bool taken = condition->values.front().value.toInt() != 0;
    EvalResultsPtr live;
    EvalResultsPtr dead;
    if (taken) {
      // The dead arm goes first and the live one last, with lookahead held only around the dead
      // one. The links are opened in the same order, which the two closing calls below rely on:
      // the first closes the live arm with false, the second the dead arm with true.
      timingGraph_.openScope(a, "false", true);
      {
        Lookahead lookahead(*scope);
        dead = evaluate(childAt(node, 2), scope->newScope("if-false"));
      }
      timingGraph_.openScope(a, "true", false);
      live = evaluate(childAt(node, 1), scope->newScope("if-true"));
    } else {
      timingGraph_.openScope(a, "true", true);
      {
        Lookahead lookahead(*scope);
        dead = evaluate(childAt(node, 1), scope->newScope("if-true"));
      }
      timingGraph_.openScope(a, "false", false);
      live = evaluate(childAt(node, 2), scope->newScope("if-false"));
    }
    if (live) {
      result->append(live->asm_);
      result->setConstValue(live->lastValue());
      result->returned = live->returned;
      result->node = live->node;
    }
    // During the return check the answer must not depend on which arm happened to be selected. If
    // the live arm returns and the dead one does not, returned becomes false here although the
    // emitted code does return.
    if (returnCheck_) result->returned = live && dead && live->returned && dead->returned;
    timingGraph_.closeScope(b, false);
    timingGraph_.closeScope(b, true);
  } else {
    reportError(formatErrorMessage(msg::expectsVarOrConst, "if"),
                lineOr(childAt(node, 0) ? childAt(node, 0)->line : -1));
  }
  timingGraph_.addElement(b);
  timingGraph_.openScope(b, "", false);
  return result;
}

// An expression, so unlike if/else it must deliver a value. At run time both arms write the same
// fresh register; at compile time the selected arm's value is passed on with its type. The whole
// expression ends up as one timing element, which is why the elements of the condition and of both
// arms are removed.
EvalResultsPtr Compiler::generateConditional(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const EvalResultsPtr condition = evaluate(childAt(node, 0), scope);
  if (!condition) {
    error(msg::conditionalArgument);
    return result;
  }
  timingGraph_.removeElement(condition->timingId);
  const auto closeBlockOf = [this](const EvalResultsPtr& r) {
    if (r) timingGraph_.removeElement(r->timingId);
  };
  EvalResultsPtr a;
  EvalResultsPtr b;
  if (isRunTime(*condition)) {
    const std::string elseLabel = GlobalResources::newLabel("else");
    const std::string end = GlobalResources::newLabel("end");
    result->append(condition->asm_);
    const AsmEntry marker = asmCommands_->branchMarker();
    result->append(marker);
    result->node = marker.node;
    result->append(branchIfFalse(*condition, elseLabel));
    a = evaluate(childAt(node, 1), scope->newScope("if"));
    closeBlockOf(a);
    b = evaluate(childAt(node, 2), scope->newScope("else"));
    closeBlockOf(b);
    // One register for both arms, so that code behind the end label can read the result whichever
    // way was taken.
    const std::int32_t reg = GlobalResources::newRegister();
    result->setRegisterValue(eVAR, reg);
    const auto moveInto = [&](const EvalResultsPtr& arm) {
      if (!arm) return true;
      if (isRunTime(*arm)) {
        result->append(arm->asm_);
        // Adding 0 copies the register. With register 0 as the source, as in the branch below,
        // addi loads the constant instead.
        result->append(asmCommands_->addi(reg, arm->values.front().reg, 0));
      } else if (isCompileTime(*arm)) {
        result->append(asmCommands_->addi(reg, 0, static_cast<std::uint32_t>(arm->values.front().value.toInt())));
      } else {
        error(msg::dependsOnVar, varTypeName(arm->kind()));
        return false;
      }
      return true;
    };
    // An arm that is neither a register nor a compile-time number cannot be moved. The error has
    // been reported by then, and the half-built code is dropped in favour of an empty result.
    if (!moveInto(a)) return EvalResults::make();
    result->append(asmCommands_->jump(end, false));
    result->append(asmCommands_->label(elseLabel));
    if (!moveInto(b)) return EvalResults::make();
    result->append(asmCommands_->label(end));
  } else if (isCompileTime(*condition)) {
    const bool taken = condition->values.front().value.toInt() != 0;
    // Both arms are evaluated, the unselected one first; only the code or value of the live arm
    // goes into the result.
    if (taken) {
      b = evaluate(childAt(node, 2), scope->newScope("else"));
      closeBlockOf(b);
      a = evaluate(childAt(node, 1), scope->newScope("if"));
      closeBlockOf(a);
    } else {
      a = evaluate(childAt(node, 1), scope->newScope("if"));
      closeBlockOf(a);
      b = evaluate(childAt(node, 2), scope->newScope("else"));
      closeBlockOf(b);
    }
    const EvalResultsPtr& live = taken ? a : b;
    if (live) {
      if (isRunTime(*live)) {
        result->append(live->asm_);
        // The value is copied into a register of its own, so the result does not share a register
        // with the variable or expression the arm came from.
        const std::int32_t reg = GlobalResources::newRegister();
        result->setRegisterValue(eVAR, reg);
        result->append(asmCommands_->addi(reg, live->values.front().reg, 0));
      } else if (live->single()) {
        const EvalResultValue& v = live->values.front();
        // The register argument is -1 because a compile-time value occupies none. Type and subkind
        // are kept, so a compile-time variable remains one after the selection.
        result->setValue(v.varType, v.subkind, v.value, -1);
      } else {
        result->setValue(eNOTYPE, eSUBKIND_NONE, live->lastValue(), -1);
      }
    }
  } else {
    error(msg::conditionalArgument);
  }
  if (a || b || isRunTime(*condition)) {
    // For a condition c with arms 1 and 2 the text reads "(c) ? 1 : 2"; an arm without a result
    // leaves its place empty.
    result->text = "(" + condition->text + ") ? " + (a ? a->text : "") + " : " + (b ? b->text : "");
  }
  const TimingElement element = makeElement(TimingElement::instruction, result->text, scope, sink_.currentLine);
  result->tag(element.id);
  recordElement(element);
  return result;
}

// --- switch -------------------------------------------------------------------------------

EvalResultsPtr Compiler::generateSwitch(const ExpressionPtr& node, const ScopePtr& scope) {
  // Evaluates the selector in a scope that also carries the state of the cases, then hands the
  // body to the run-time or compile-time routine. A selector of another kind is an error, but the
  // join is still linked, so later elements have something to follow.
  auto result = EvalResults::make();
  const ScopePtr switchScope = scope->newScope("switch");
  const EvalResultsPtr value = evaluate(childAt(node, 0), switchScope);
  if (!value) {
    error(msg::expectsVarOrConst, "switch");
    return result;
  }
  result->text = "switch (" + value->text + ")";
  const TimingElement a = makeElement(TimingElement::condition, result->text, scope, sink_.currentLine);
  timingGraph_.addElement(a);
  timingGraph_.closeScope(a, false);
  const TimingElement b = makeElement(TimingElement::join, "", nullptr, 0);
  if (!isRunTime(*value) && !isCompileTime(*value)) {
    error(msg::expectsVarOrConst, "switch");
    joinSwitch(b);
    return result;
  }
  const ExpressionPtr& body = childAt(node, 1);
  // Must be set before the body is evaluated, because the cases are evaluated in this very scope.
  if (isRunTime(*value)) switchScope->setScopeKind(eSCOPE_BRANCH);
  if (!body) {
    reportWarning(catalogueText(msg::emptySwitch), -1);
    return result;
  }
  if (isRunTime(*value)) {
    // A false result means that the taken case returned. Nothing can follow the switch then, so
    // the join is not opened.
    runTimeSwitch(*result, *value, body, switchScope, a, b);
  } else if (!compileTimeSwitch(*result, *value, body, switchScope, a, b)) {
    return result;
  }
  joinSwitch(b);
  return result;
}

// The closing calls toward the join have been made by the switch routines; this step only opens
// the way onward and adds the element, so it comes last.
void Compiler::joinSwitch(const TimingElement& join) {
  timingGraph_.openScope(join, "", false);
  timingGraph_.addElement(join);
}

// What the arms of a run-time switch add up to: the comparison chain in
// front, the case bodies behind it and the default body last.
struct Compiler::SwitchArms {
  // Register holding the switch value; the comparisons read it and do not change it.
  std::int32_t selector = 0;
  std::int32_t waitTrigger = 0;
  std::string end;  // the label behind the switch
  AsmList comparisons;
  AsmList caseCode;
  AsmList defaultCode;
  // Kept apart from the flags of the numbered cases, since a switch returns on all paths only if a
  // default exists and returns too.
  bool defaultReturned = false;
};

// Evaluates all cases first, because their number decides the wait time that stands at the head of
// the chain. The emitted order is selector code, timer, comparisons, branch to the default or the
// end, case bodies, default body, end label. The default goes last wherever it stands in the
// source.
void Compiler::runTimeSwitch(EvalResults& result, const EvalResults& value, const ExpressionPtr& body,
                             const ScopePtr& switchScope, const TimingElement& a, const TimingElement& b) {
  const std::vector<EvalResultsPtr> cases = buildCaseList(body, switchScope, a, b, value);
  timingGraph_.closeScope(b, false);
  result.append(value.asm_);
  result.tag(a.id);
  const AsmEntry marker = asmCommands_->branchMarker();
  result.append(marker);
  result.node = marker.node;
  // Without a default a selector may match no case, which is a path without statements. A default
  // arm clears this again.
  marker.node->pruned = 1;

  const std::int32_t timer = GlobalResources::newRegister();
  // The count includes a default, which is also an entry in the list. With two cases and a default
  // n is 3, so t is four times the cycles of one brz and addi pair, less 4.
  const auto n = static_cast<std::uint32_t>(cases.size());
  // Every case body starts T cycles after the switch: the chain loads the
  // wait counter with its own duration and each body waits for it.
  const std::uint32_t t =
      static_cast<std::uint32_t>(opcodeCycles(opcodes::brz) + opcodeCycles(opcodes::addi)) * (n + 1) - 4;
  SwitchArms arms;
  arms.comparisons = asmCommands_->addi(timer, 0, t);
  arms.comparisons.push_back(asmCommands_->suser(timer, 26));
  // Starts true and is narrowed by each numbered case, so one case that does not return is enough
  // to clear it.
  result.returned = true;
  arms.end = GlobalResources::newLabel("end");
  arms.selector = value.values.front().reg;
  arms.waitTrigger = switchScope->getConstValue("AWG_WAIT_TRIGGER", 1).value.toInt();
  for (const EvalResultsPtr& c : cases) addSwitchArm(arms, result, *c, marker);

  AsmList& comparisons = arms.comparisons;
  comparisons.push_back(asmCommands_->nop());
  std::string defaultLabel;
  // An empty default list means that there was no default: even a default without statements holds
  // the wait instructions. Both branches test register 0 and are therefore always taken, once no
  // comparison has matched.
  if (!arms.defaultCode.empty()) {
    defaultLabel = GlobalResources::newLabel("default");
    comparisons.push_back(asmCommands_->brz(0, defaultLabel, false));
  } else {
    comparisons.push_back(asmCommands_->brz(0, arms.end, false));
  }
  comparisons.insert(comparisons.end(), arms.caseCode.begin(), arms.caseCode.end());
  if (!arms.defaultCode.empty()) {
    comparisons.push_back(asmCommands_->label(defaultLabel));
    comparisons.insert(comparisons.end(), arms.defaultCode.begin(), arms.defaultCode.end());
  }
  comparisons.push_back(asmCommands_->label(arms.end));
  result.append(comparisons);
  // Without a default the unmatched selector runs past the switch, so the switch as a whole cannot
  // count as returning.
  result.returned = result.returned && !arms.defaultCode.empty() && arms.defaultReturned;
}

// Sorts one entry of the case list into the comparison chain and the code behind it. An entry that
// does not hold exactly one typed value is the default; any other entry must be a compile-time
// number.
void Compiler::addSwitchArm(SwitchArms& arms, EvalResults& result, const EvalResults& c, const AsmEntry& marker) {
  const bool isDefault = c.values.size() != 1 || c.values.front().varType == eNOTYPE;
  if (!isDefault && isCompileTime(c)) {
    const std::int32_t compare = GlobalResources::newRegister();
    const std::string caseLabel = GlobalResources::newLabel("case");
    const AsmList diff =
        asmCommands_->addi(compare, arms.selector, 0u - static_cast<std::uint32_t>(c.values.front().value.toInt()));
    arms.comparisons.insert(arms.comparisons.end(), diff.begin(), diff.end());
    arms.comparisons.push_back(asmCommands_->brz(compare, caseLabel, false));
    arms.caseCode.push_back(asmCommands_->label(caseLabel));
    appendSwitchWait(arms.caseCode, arms.waitTrigger);
    arms.caseCode.insert(arms.caseCode.end(), c.asm_.begin(), c.asm_.end());
    // Each body ends by leaving the switch, so there is no fall-through into the next case.
    arms.caseCode.push_back(asmCommands_->brz(0, arms.end, true));
    addArm(marker.node, c.node);
    result.returned = result.returned && c.returned;
  } else if (isDefault) {
    marker.node->pruned = 0;
    // Only one default body can stand behind the cases; a repeated default replaces the code of
    // the earlier one.
    arms.defaultCode.clear();
    appendSwitchWait(arms.defaultCode, arms.waitTrigger);
    arms.defaultCode.insert(arms.defaultCode.end(), c.asm_.begin(), c.asm_.end());
    arms.defaultCode.push_back(asmCommands_->brz(0, arms.end, true));
    addArm(marker.node, c.node);
    arms.defaultReturned = c.returned;
  } else {
    error(msg::caseNeedsConst);
  }
}

// A body that skipped this wait would start as soon as its own comparison branched, so early cases
// would begin sooner than late ones.
void Compiler::appendSwitchWait(AsmList& list, std::int32_t waitTrigger) {
  const std::int32_t w = GlobalResources::newRegister();
  const AsmList load = asmCommands_->addi(w, 0, static_cast<std::uint32_t>(waitTrigger));
  list.insert(list.end(), load.begin(), load.end());
  list.push_back(asmCommands_->wtrig(w, w));
}

// Builds every case so that all are checked, then appends the code of one. A matching case wins
// over the default wherever the default stands; with neither, no code is appended and the switch
// goes on to its join.
bool Compiler::compileTimeSwitch(EvalResults& result, const EvalResults& value, const ExpressionPtr& body,
                                 const ScopePtr& switchScope, const TimingElement& a, const TimingElement& b) {
  std::vector<EvalResultsPtr> cases;
  {
    // Lookahead covers the whole case list; compileCase lifts it while it evaluates the statement
    // of a taken case.
    Lookahead lookahead(*switchScope);
    cases = buildCaseList(body, switchScope, a, b, value);
    timingGraph_.closeScope(b, false);
  }
  // Only the return check begins with true and narrows it over the cases. Outside it, returned is
  // set by the taken case alone.
  if (returnCheck_) result.returned = true;
  const Value& selector = value.values.front().value;
  EvalResultsPtr selected;
  EvalResultsPtr fallback;
  bool defaultReturned = false;
  for (const EvalResultsPtr& c : cases) {
    if (!isCompileTime(*c)) {
      // An entry without a compile-time value is the default. It is remembered rather than taken
      // at once, since a matching case may still follow it.
      fallback = c;
      defaultReturned = c->returned;
      continue;
    }
    if (compileTimeCaseMatches(c->values.front().value, selector)) selected = c;
    result.returned = result.returned && c->returned;
  }
  const EvalResultsPtr taken = selected ? selected : fallback;
  if (taken) {
    result.append(taken->asm_);
    if (taken->returned) {
      result.setConstValue(switchScope->getReturnValue());
      // The return check carries on to the end, because the remaining question is whether every
      // case and a default return. Normal evaluation stops here and tells the caller to leave out
      // the join.
      if (!returnCheck_) {
        result.returned = true;
        return false;
      }
    } else {
      result.node = taken->node;
    }
  }
  if (returnCheck_) result.returned = result.returned && fallback && defaultReturned;
  return true;
}

// Walks the body in source order: a case label starts an entry, and each later statement is added
// to the newest entry. The timing link of one entry is closed when the next label appears; that of
// the last entry is left to the calling routine. A statement ahead of every label is an error and
// yields an empty list.
std::vector<EvalResultsPtr> Compiler::buildCaseList(const ExpressionPtr& body, const ScopePtr& switchScope,
                                                    const TimingElement& a, const TimingElement& b,
                                                    const EvalResults& switchValue) {
  std::vector<EvalResultsPtr> cases;
  const auto isCaseLabel = [](const ExpressionPtr& item) {
    return item && item->kind == eCOMMAND && item->commandKind == eCASE;
  };
  if (body->kind != eSTMTLIST) {
    // A lone statement is a case only when it is a case label; anything else
    // stands before every case.
    if (!isCaseLabel(body)) {
      reportError(catalogueText(msg::caseBeforeStatement), lineOr(body->line));
      return cases;
    }
    compileCase(body, cases, switchScope, a, switchValue);
    return cases;
  }
  for (std::size_t i = 0; i < body->children.size(); ++i) {
    const ExpressionPtr& item = body->children[i];
    if (isCaseLabel(item)) {
      if (i > 0) timingGraph_.closeScope(b, false);
      try {
        // Inside a list, a refused label is turned into an error so that the remaining cases are
        // still compiled. The lone label above has no such handler, so its exception reaches the
        // caller.
        compileCase(item, cases, switchScope, a, switchValue);
      } catch (const CompilerException& e) {
        reportError(e.what(), -1);
      }
      continue;
    }
    if (cases.empty()) {
      error(msg::caseBeforeStatement);
      return {};
    }
    if (const EvalResultsPtr statement = evaluate(item, switchScope)) {
      EvalResults& last = *cases.back();
      last.append(statement->asm_);
      // The node is linked behind the nodes already held by this entry, in step with the code
      // appended above.
      appendChain(last.node, statement->node);
      last.returned = last.returned && statement->returned;
    }
  }
  return cases;
}

// Produces the entry for a label before its statement is evaluated: empty for a default, otherwise
// holding the case value. Only a plain constant is accepted; a compile-time variable is refused
// like a register. The timing link is opened first and named once the value is known.
EvalResultsPtr Compiler::compileCaseLabel(const ExpressionPtr& caseNode, const ScopePtr& switchScope,
                                          const TimingElement& a) {
  auto result = EvalResults::make();
  const std::int32_t link = timingGraph_.openScope(a, "", false);
  const ExpressionPtr& valueNode = childAt(caseNode, 0);
  if (!valueNode) {
    timingGraph_.setLinkLabel(link, "default");
    return result;
  }
  const EvalResultsPtr value = evaluate(valueNode, switchScope);
  if (!value || value->kind() != eCONST) throw CompilerException(catalogueText(msg::caseNeedsConst));
  const Value& v = value->values.front().value;
  const std::int32_t integer = v.toInt();
  // The warning fires only when the value has a fraction, as in 2.5, or does not fit the integer.
  // The entry keeps the unrounded number, which the compile-time match needs.
  if (v.toDouble() != static_cast<double>(integer)) {
    reportWarning(formatErrorMessage(msg::roundedCase, v.toDouble(), integer), -1);
  }
  if (integer < 0) throw CompilerException(formatErrorMessage(msg::negativeCase, integer));
  timingGraph_.removeElement(value->timingId);
  result->setConstValue(v);
  timingGraph_.setLinkLabel(link, "case " + v.toString());
  return result;
}

// Adds one entry to the list. Labels are compared by their integers, so 2 and 2.2 count as the
// same case. A duplicate is reported but still added, and the search stops at the first clash, so
// it gives one message.
void Compiler::compileCase(const ExpressionPtr& caseNode, std::vector<EvalResultsPtr>& cases,
                           const ScopePtr& switchScope, const TimingElement& a, const EvalResults& switchValue) {
  const EvalResultsPtr label = compileCaseLabel(caseNode, switchScope, a);
  const bool isDefault = !isCompileTime(*label);
  for (const EvalResultsPtr& earlier : cases) {
    const bool earlierDefault = !isCompileTime(*earlier);
    if (!isDefault && !earlierDefault && earlier->values.front().value.toInt() == label->values.front().value.toInt()) {
      reportError(formatErrorMessage(msg::redefinedCase, label->values.front().value.toInt()), lineOr(caseNode->line));
      break;
    }
    if (isDefault && earlierDefault) {
      reportError(catalogueText(msg::redefinedDefault), lineOr(caseNode->line));
      break;
    }
  }
  bool taken = true;
  // A run-time selector may reach any case, so all are treated as taken. With a known selector a
  // default is taken only if no earlier label has matched.
  if (!isRunTime(switchValue)) {
    if (!isDefault) {
      taken = compileTimeCaseMatches(label->values.front().value, switchValue.values.front().value);
      if (taken) switchScope->caseMatched = true;
    } else {
      taken = !switchScope->caseMatched;
      if (taken) switchScope->caseMatched = true;
    }
  }
  EvalResultsPtr statement;
  {
    // For a case not taken, the current flag is set again, which changes nothing; only a taken
    // case turns lookahead off.
    Lookahead lookahead(*switchScope, taken ? false : switchScope->lookahead);
    statement = evaluate(childAt(caseNode, 1), switchScope);
  }
  if (statement) {
    if (taken) {
      // Code and node of a case not taken are dropped, but its returned flag is kept, because the
      // return check asks about every case.
      label->append(statement->asm_);
      label->node = statement->node;
    }
    label->returned = statement->returned;
  }
  cases.push_back(label);
}

// --- loops --------------------------------------------------------------------------------

struct Compiler::Unrolling {
  // The latest value of the loop condition, renewed after each pass.
  EvalResultsPtr condition;  // C
  std::uint64_t passes = 0;  // n
  // True until timing recording is paused; finishUnrolling resumes it only if this has become
  // false.
  bool first = true;
  EvalResultsPtr previous;     // P
  // First node of the chained passes. It stays null after a single pass, in which case
  // finishUnrolling falls back to the node of that pass.
  std::shared_ptr<Node> head;  // H
};

// Each pass gets a fresh scope, so a variable declared in the body is not a redeclaration in the
// next pass. The pass is linked behind the previous one, and its code is moved into the result.
// Afterwards only the node, value and flag of a stored pass are of use.
bool Compiler::unrollPass(Unrolling& state, EvalResults& result, const ExpressionPtr& body, const ScopePtr& loopScope) {
  const EvalResultsPtr pass = evaluate(body, loopScope->newScope("unroll"));
  if (pass && state.previous && state.previous->node) {
    lastInChain(state.previous->node)->next = pass->node;
    if (!state.head) state.head = state.previous->node;
  }
  state.previous = pass;
  if (pass) {
    result.append(std::move(pass->asm_));
    if (pass->returned) {
      result.setConstValue(pass->lastValue());
      // A return inside the body ends the loop during compilation; the callers then skip the step
      // and the next condition.
      return false;
    }
  }
  return true;
}

bool Compiler::unrollLimitReached(Unrolling& state) {
  // Compared before counting. With a limit of 3 the counter reads 0, 1, 2 and 3 in the first four
  // calls, and the fifth sees 4 and reports the error.
  if (state.passes > config_.loopUnrollLimit) {
    error(msg::tooManyIterations);
    return true;
  }
  if (state.first) {
    // The body is written once in the source, so its timing elements are recorded for the first
    // pass and not again for each repetition.
    timingGraph_.disable();
    state.first = false;
  }
  ++state.passes;
  return false;
}

void Compiler::finishUnrolling(Unrolling& state, EvalResults& result) {
  // A loop that ran no counted pass never paused recording, so there is nothing to resume.
  if (!state.first) timingGraph_.enable();
  if (state.previous) result.node = state.head ? state.head : state.previous->node;
}

// Evaluates init, condition and step before the body, since the header text and the choice of
// route need them. The emitted loop runs label, condition, exit branch, body, step and jump back,
// so the step's code is held until the body has been appended.
EvalResultsPtr Compiler::generateFor(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const ScopePtr forScope = scope->newScope("for");
  const EvalResultsPtr init = orEmpty(evaluate(childAt(node, 0), forScope));
  timingGraph_.removeElement(init->timingId);
  result->append(init->asm_);
  const std::string forLabel = GlobalResources::newLabel("for");
  result->append(asmCommands_->label(forLabel));
  const EvalResultsPtr condition = orEmpty(evaluate(childAt(node, 1), forScope));
  timingGraph_.removeElement(condition->timingId);
  EvalResultsPtr step = evaluate(childAt(node, 2), forScope);
  if (step) {
    timingGraph_.removeElement(step->timingId);
    step->tag(-1);
  } else {
    step = EvalResults::make();
  }
  result->text = "for (" + init->text + "; " + condition->text + "; " + step->text + ")";
  const TimingElement e = makeElement(TimingElement::condition, result->text, scope, sink_.currentLine);
  timingGraph_.closeScope(e, false);
  timingGraph_.addElement(e);
  timingGraph_.openScope(e, "true", false);
  result->tag(e.id);

  EvalResultsPtr lastBody;
  if (unrolls(*condition)) {
    // The trial evaluation above has already run the step once. Its code is dropped and init is
    // evaluated again in a new scope, so that the passes start from the initial value.
    result->asm_.clear();
    const ScopePtr unrollScope = scope->newScope("for");
    evaluate(childAt(node, 0), unrollScope);
    Unrolling state;
    state.condition = condition;
    // Tested as a double, so a condition of 0.5 still counts as true.
    while (state.condition->lastValue().toDouble() != 0.0) {
      if (!unrollPass(state, *result, childAt(node, 3), unrollScope)) break;
      evaluate(childAt(node, 2), unrollScope);
      if (unrollLimitReached(state)) return result;
      const EvalResultsPtr next = evaluate(childAt(node, 1), unrollScope);
      if (!next) return result;
      state.condition = next;
    }
    finishUnrolling(state, *result);
    lastBody = state.previous;
  } else {
    const std::string bodyLabel = GlobalResources::newLabel("body");
    const std::string end = GlobalResources::newLabel("end");
    result->append(condition->asm_);
    // An empty branch list means that the first pass is certain, which the loop node records in
    // loopFlag. A constant zero condition gives a jump past the body instead.
    const AsmList branch = branchIfFalse(*condition, end);
    result->append(branch);
    result->append(asmCommands_->label(bodyLabel));
    // The scope becomes a loop scope before the body is evaluated in a child of it.
    forScope->setScopeKind(eSCOPE_LOOP);
    const AsmEntry marker = asmCommands_->loopMarker();
    marker.node->loopFlag = branch.empty() ? 1 : 0;
    result->append(marker);
    result->node = marker.node;
    lastBody = evaluate(childAt(node, 3), forScope->newScope("for-body"));
    if (lastBody) result->append(lastBody->asm_);
    result->append(step->asm_);
    // Goes back to the label in front of the condition code, so the condition is computed anew for
    // each pass.
    result->append(asmCommands_->jump(forLabel, false));
    result->append(asmCommands_->label(end));
    for (const auto& part : {init, condition, step}) appendBodyNodeInheritingAsmId(result->node, part->node);
    if (lastBody) appendBodyNode(result->node, lastBody->node);
  }
  result->returned = lastBody && lastBody->returned;
  // The first call ties the end of the body back to the condition element; the second opens the
  // way that code after the loop follows.
  timingGraph_.closeScope(e, false);
  timingGraph_.openScope(e, "false", false);
  return result;
}

// Needs no second scope for unrolling, unlike generateFor: nothing has changed the variables
// between the first evaluation of the condition and the first pass. Each pass is followed by a new
// evaluation of the condition in the same scope.
EvalResultsPtr Compiler::generateWhile(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const ScopePtr whileScope = scope->newScope("while");
  const EvalResultsPtr condition = evaluate(childAt(node, 0), whileScope);
  if (!condition) {
    error(msg::expectsVarOrConst, "while");
    return result;
  }
  const std::string whileLabel = GlobalResources::newLabel("while");
  result->append(asmCommands_->label(whileLabel));
  result->append(condition->asm_);
  result->text = "while (" + condition->text + ")";
  const TimingElement e = makeElement(TimingElement::condition, result->text, scope, sink_.currentLine);
  timingGraph_.addElement(e);
  timingGraph_.closeScope(e, false);
  timingGraph_.openScope(e, "true", false);

  EvalResultsPtr lastBody;
  if (unrolls(*condition)) {
    Unrolling state;
    state.condition = condition;
    while (state.condition->lastValue().toInt() != 0) {
      if (!unrollPass(state, *result, childAt(node, 1), whileScope)) break;
      const EvalResultsPtr next = evaluate(childAt(node, 0), whileScope);
      if (!next) {
        reportError(formatErrorMessage(msg::expectsVarOrConst, "while"),
                    lineOr(childAt(node, 0) ? childAt(node, 0)->line : -1));
        return result;
      }
      state.condition = next;
      if (unrollLimitReached(state)) return result;
    }
    finishUnrolling(state, *result);
    lastBody = state.previous;
  } else {
    const std::string loopLabel = GlobalResources::newLabel("loop");
    const std::string end = GlobalResources::newLabel("end");
    const AsmList branch = branchIfFalse(*condition, end);
    result->append(branch);
    result->tag(e.id);
    const AsmEntry marker = asmCommands_->loopMarker();
    // The same rule as in generateFor: 1 when the body is entered without a test, as in while(1).
    marker.node->loopFlag = branch.empty() ? 1 : 0;
    result->append(marker);
    result->node = marker.node;
    result->append(asmCommands_->label(loopLabel));
    whileScope->setScopeKind(eSCOPE_LOOP);
    lastBody = evaluate(childAt(node, 1), whileScope->newScope("while-body"));
    if (lastBody) result->append(lastBody->asm_);
    result->append(asmCommands_->jump(whileLabel, false));
    result->append(asmCommands_->label(end));
    appendBodyNodeInheritingAsmId(result->node, condition->node);
    if (lastBody) appendBodyNode(result->node, lastBody->node);
  }
  result->returned = lastBody && lastBody->returned;
  timingGraph_.closeScope(e, false);
  timingGraph_.openScope(e, "false", false);
  return result;
}

// The condition stands behind the body, yet its kind decides how the body is compiled. It is
// therefore evaluated once ahead of the body under lookahead, and again after the first body to
// see the values that body left.
EvalResultsPtr Compiler::generateDoWhile(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const std::string doLabel = GlobalResources::newLabel("do");
  const std::string whileLabel = GlobalResources::newLabel("while");
  const std::string end = GlobalResources::newLabel("end");
  result->append(asmCommands_->label(doLabel));
  const TimingElement d = makeElement(TimingElement::instruction, "do", scope, sink_.currentLine);
  timingGraph_.closeScope(d, false);
  timingGraph_.addElement(d);
  timingGraph_.openScope(d, "", false);

  const ScopePtr doScope = scope->newScope("dowhile");
  EvalResultsPtr k;
  {
    Lookahead lookahead(*doScope);
    k = evaluate(childAt(node, 1), doScope);
    if (!k) {
      error(msg::expectsVarOrConst, "do/while");
      return result;
    }
    // An emitted loop needs its scope marked before the body is evaluated; an unrolled one must
    // not be marked.
    if (!unrolls(*k)) doScope->setScopeKind(eSCOPE_LOOP);
  }
  const EvalResultsPtr firstBody = evaluate(childAt(node, 0), doScope->newScope("dowhile-body"));
  if (firstBody) result->append(firstBody->asm_);
  // This second value decides whether an unrolled loop makes another pass. The emitted loop uses
  // the code of the first evaluation.
  const EvalResultsPtr k2 = evaluate(childAt(node, 1), doScope);
  result->append(asmCommands_->label(whileLabel));

  EvalResultsPtr lastBody = firstBody;
  EvalResultsPtr finalCondition = k;
  if (!unrolls(*k)) {
    result->append(k->asm_);
    const AsmEntry marker = asmCommands_->loopMarker();
    // The body always runs before the test, so the loop has no guard.
    marker.node->loopFlag = 1;
    result->append(marker);
    result->node = marker.node;
    result->append(branchIfTrue(*k, doLabel));
    result->append(asmCommands_->label(end));
    appendBodyNodeInheritingAsmId(result->node, k->node);
    if (firstBody) appendBodyNode(result->node, firstBody->node);
  } else {
    Unrolling state;
    // The body has run once already. Storing it as the previous pass lets unrollPass link the next
    // one behind it, and it is also the last body if no further pass follows.
    state.previous = firstBody;
    state.condition = k;
    // No further pass when the first body returned, when the condition gave no result, or when its
    // value is zero.
    bool more = !(firstBody && firstBody->returned) && k2 && k2->lastValue().toDouble() != 0.0;
    if (firstBody && firstBody->returned) result->setConstValue(firstBody->lastValue());
    while (more) {
      if (!unrollPass(state, *result, childAt(node, 0), doScope)) break;
      const EvalResultsPtr next = evaluate(childAt(node, 1), doScope);
      if (!next) {
        error(msg::expectsVarOrConst, "do/while");
        return result;
      }
      state.condition = next;
      if (unrollLimitReached(state)) return result;
      more = state.condition->lastValue().toDouble() != 0.0;
    }
    finishUnrolling(state, *result);
    lastBody = state.previous;
    finalCondition = state.condition;
  }
  result->returned = lastBody && lastBody->returned;
  result->text = "while (" + finalCondition->text + ")";
  timingGraph_.removeElement(finalCondition->timingId);
  const TimingElement e = makeElement(TimingElement::condition, result->text, scope, sink_.currentLine);
  timingGraph_.closeScope(e, false);
  timingGraph_.addElement(e);
  timingGraph_.openScope(e, "true", false);
  // The "true" way opened just above is tied back to the "do" element, which closes the loop; the
  // "false" way then leads onward.
  timingGraph_.closeScope(d, false);
  timingGraph_.openScope(e, "false", false);
  return result;
}

// Chooses among three forms. A register count gives a loop with a guard in front, a known count
// gives a loop without one, and a count below 2 or a body that emits no code is unrolled.
EvalResultsPtr Compiler::generateRepeat(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  const ScopePtr repeatScope = scope->newScope("repeat");
  const EvalResultsPtr count = evaluate(childAt(node, 0), repeatScope);
  if (!count) {
    error(msg::expectsVarOrConst, "repeat");
    return result;
  }
  if (isCompileTime(*count) && count->values.front().value.toInt() < 0) {
    error(msg::negativeRepeat);
    return result;
  }
  result->append(count->asm_);
  result->text = "repeat(" + count->text + ")";
  timingGraph_.removeElement(count->timingId);
  const TimingElement e = makeElement(TimingElement::condition, result->text, scope, sink_.currentLine);
  timingGraph_.closeScope(e, false);
  timingGraph_.addElement(e);
  timingGraph_.openScope(e, "repeat", false);
  const std::int32_t counter = GlobalResources::newRegister();

  enum class Kind { guarded, unguarded, unrolled } kind = Kind::guarded;
  std::uint32_t n = 0;
  if (isRunTime(*count)) {
    // Counts down in a register of its own, so the variable that supplied the count keeps its
    // value.
    result->append(asmCommands_->addi(counter, count->values.front().reg, 0));
  } else if (isCompileTime(*count)) {
    n = count->values.front().value.toUint();
    // A count of 0 leaves no pass and 1 leaves one, so neither needs a counter.
    if (n < 2) {
      kind = Kind::unrolled;
    } else if (n > config_.loopUnrollLimit) {
      kind = Kind::unguarded;
    } else {
      const std::int32_t line = sink_.currentLine;
      EvalResultsPtr trial;
      {
        Lookahead lookahead(*repeatScope);
        // Evaluates the body on trial to learn whether it emits any instructions. If it does not,
        // the passes only do compile-time work and have to be repeated here; if it does, a loop is
        // emitted. The trial's code is thrown away.
        trial = evaluate(childAt(node, 1), repeatScope->newScope("maybe_unroll"));
      }
      // The trial has moved the current line, which is put back for the code and messages that
      // follow.
      setLines(line);
      kind = (!trial || trial->asm_.empty()) ? Kind::unrolled : Kind::unguarded;
    }
    if (kind == Kind::unguarded) result->append(asmCommands_->addi(counter, 0, n));
  } else {
    // A count that is not one var or compile-time number cannot be run; the
    // counter is still cleared so the code never reads an unset register.
    error(msg::expectsVarOrConst, "repeat");
    result->append(asmCommands_->clearRegister(counter));
  }

  EvalResultsPtr lastBody;
  if (kind == Kind::unrolled) {
    Unrolling state;
    // Needs no test against the limit: larger counts were sent to the loop form above. The pause
    // after the first pass is therefore done here rather than through unrollLimitReached.
    for (std::int64_t k = count->values.front().value.toInt(); k > 0; --k) {
      if (!unrollPass(state, *result, childAt(node, 1), repeatScope)) break;
      if (state.first) {
        timingGraph_.disable();
        state.first = false;
      }
    }
    finishUnrolling(state, *result);
    lastBody = state.previous;
  } else {
    const std::string loop = GlobalResources::newLabel("loop");
    std::string end;
    if (kind == Kind::guarded) {
      // Entered only for a positive count: zero and negative counts skip the body.
      end = GlobalResources::newLabel("end");
      result->append(asmCommands_->brgz(counter, loop, false));
      result->append(asmCommands_->jump(end, false));
    }
    result->append(asmCommands_->label(loop));
    const AsmEntry marker = asmCommands_->loopMarker();
    // A known count that reaches this point is at least 2, so the body is certain to run; a
    // guarded loop may be skipped.
    marker.node->loopFlag = kind == Kind::unguarded ? 1 : 0;
    result->append(marker);
    result->node = marker.node;
    result->tag(e.id);
    repeatScope->setScopeKind(eSCOPE_LOOP);
    lastBody = evaluate(childAt(node, 1), repeatScope);
    if (lastBody) {
      result->append(lastBody->asm_);
      result->setConstValue(lastBody->lastValue());
    }
    // Adding the largest unsigned value subtracts one. For a count of 3 the register goes 3, 2, 1,
    // 0, and the branch back is taken after the first two passes, which makes three in all.
    result->append(asmCommands_->addi(counter, counter, static_cast<std::uint32_t>(-1)));
    result->append(asmCommands_->brgz(counter, loop, false));
    if (kind == Kind::guarded) result->append(asmCommands_->label(end));
    appendBodyNodeInheritingAsmId(result->node, count->node);
    if (lastBody) appendBodyNode(result->node, lastBody->node);
  }
  result->returned = lastBody && lastBody->returned;
  timingGraph_.closeScope(e, false);
  timingGraph_.openScope(e, "done", false);
  return result;
}

}  // namespace vantrel
