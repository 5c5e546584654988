// The operator frame (text, timing element), arithmetic, shifts, assignment
// and wave arithmetic.
#include <cmath>
#include <cstdlib>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/VarKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerMessages.hpp"

namespace vantrel {

namespace {

// Separators of the expression text, by operator code (codes 0..20).
const char* const kOperatorSeparators[] = {" + ", " - ", " * ",  " / ",  " % ",  " >> ", " << ",
                                           " > ", " < ", " <= ", " >= ", " == ", " != ", "++",
                                           "--",  " & ", " | ",  "",     " && ", " || ", " = "};

// kind() yields eNOTYPE unless the result holds exactly one value, so a true answer from this test
// or isVar also guarantees that only() has a value to read.
bool isConstant(const EvalResults& r) { return r.kind() == eCONST || r.kind() == eCVAR; }
bool isVar(const EvalResults& r) { return r.kind() == eVAR; }
// Precondition: the result is not empty, since front() of an empty vector is undefined. Callers
// test the kind or single() first.
const EvalResultValue& only(const EvalResults& r) { return r.values.front(); }
std::string kindOf(const EvalResults& r) { return varTypeName(r.kind()); }

// The folded value of two constants: kind and subkind combined, a double.
EvalResultsPtr folded(const EvalResults& l, const EvalResults& r, double value) {
  // No instructions are attached, and the value stays a double even when both constants were whole
  // numbers: 7 / 2 folds to 3.5.
  auto result = EvalResults::make();
  result->setValue(combineVarTypes(l.kind(), r.kind()), combineSubkinds(only(l).subkind, only(r).subkind),
                   Value(value));
  return result;
}

}  // namespace

// Evaluates both operands, checks that their kinds combine, lets the generator for the operator
// code build the result, then labels that result with its text and a timing element. Failures are
// reported as messages and give an empty result, while exceptions from the operands pass through.
EvalResultsPtr Compiler::evaluateOperator(const ExpressionPtr& node, const ScopePtr& scope) {
  auto result = EvalResults::make();
  if (!node) {
    error(msg::emptyOperation);
    return result;
  }
  if (node->kind != eOPERATOR) {
    reportError(catalogueText(msg::noOperationType), lineOr(node->line));
    return result;
  }
  const std::int32_t code = node->operatorKind;
  // A declared type on the assignment node is handed to its left child before that child is
  // evaluated, because the evaluation below is what reads the target.
  if (node->varType != eNOTYPE && code == eOP_ASSIGN && !node->children.empty() && node->children[0]) {
    node->children[0]->varType = node->varType;
  }
  EvalResultsPtr left;
  EvalResultsPtr right;
  // The timing graph is off only while the operands are evaluated. The catch block turns it on
  // again before rethrowing, as otherwise it would stay off after a failed operand.
  timingGraph_.disable();
  try {
    // A missing child becomes an empty result of kind eNOTYPE rather than a null pointer, so
    // operators with one operand take the same path and the generators can dereference both sides.
    left = node->children.size() > 0 && node->children[0] ? evaluate(node->children[0], scope) : EvalResults::make();
    right = node->children.size() > 1 && node->children[1] ? evaluate(node->children[1], scope) : EvalResults::make();
  } catch (...) {
    timingGraph_.enable();
    throw;
  }
  timingGraph_.enable();
  if (!left || !right) return result;

  try {
    // Combining the kinds serves first as a check, since incompatible kinds throw here before code
    // is generated. The value stored is provisional: it survives only when the switch below yields
    // no result, as for eOP_BITXOR or eOP_NONE.
    result->setValue(combineVarTypes(left->kind(), right->kind()), Value());
  } catch (const VarTypeException& e) {
    reportError(e.what(), lineOr(node->line));
    return EvalResults::make();
  }

  EvalResultsPtr generated;
  switch (code) {
    case eOP_ADD: generated = generateAdd(left, right); break;
    case eOP_SUB: generated = generateSubtract(left, right); break;
    case eOP_MUL: generated = generateMultiply(left, right); break;
    case eOP_DIV: generated = generateDivide(left, right); break;
    case eOP_MOD: generated = generateModulo(left, right); break;
    case eOP_SHR: generated = generateShift(left, right, true); break;
    case eOP_SHL: generated = generateShift(left, right, false); break;
    case eOP_GT: generated = generateGreater(left, right); break;
    case eOP_LT: generated = generateLess(left, right); break;
    // There is no generator for <= or >=. They are the negations of > and <, just as != negates
    // ==, so a change to generateGreater, generateLess or generateEqual also changes the negated
    // operator.
    case eOP_LE: generated = generateLogicalNegation(generateGreater(left, right)); break;
    case eOP_GE: generated = generateLogicalNegation(generateLess(left, right)); break;
    case eOP_EQ: generated = generateEqual(left, right); break;
    case eOP_NE: generated = generateLogicalNegation(generateEqual(left, right)); break;
    case eOP_INC: generated = generateIncrement(left, right, scope, 1); break;
    case eOP_DEC: generated = generateIncrement(left, right, scope, -1); break;
    case eOP_BITAND: generated = generateBitAnd(left, right); break;
    case eOP_BITOR: generated = generateBitOr(left, right); break;
    case eOP_BITXOR: error(msg::xorNotSupported); break;
    case eOP_AND: generated = generateLogical(left, right, false); break;
    case eOP_OR: generated = generateLogical(left, right, true); break;
    case eOP_ASSIGN: generated = generateAssign(left, right, node, scope); break;
    case eOP_NONE: reportError(catalogueText(msg::noOperator), lineOr(node->line)); break;
    default: break;
  }
  // The separator table is indexed only when a generator ran, which keeps codes without a case,
  // and eOP_NONE, away from it.
  if (generated) {
    result = generated;
    if (code == eOP_INC || code == eOP_DEC) {
      // The operand may sit in either child and the empty one adds no text, so an operand "i"
      // gives "i++" in both positions.
      result->text = left->text + right->text + kOperatorSeparators[code];
    } else {
      // A generator may return one of its operands itself, in which case this writes into that
      // operand. The right-hand side is built completely before the assignment, so the old text is
      // still used correctly.
      result->text = left->text + kOperatorSeparators[code] + right->text;
    }
  }
  // The element takes a copy of the finished text, so it has to be made after the text is set. Its
  // id is then written into the result's instructions by tag().
  const TimingElement element = makeElement(TimingElement::instruction, result->text, scope, node->line);
  result->tag(element.id);
  recordElement(element);
  return result;
}

// --- arithmetic -----------------------------------------------------------------

EvalResultsPtr Compiler::generateAdd(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  // Picks the form of the sum from the two operand kinds: instructions when a variable takes part,
  // a folded value for two constants, concatenation for strings, and a waveform function call for
  // waves.
  auto result = EvalResults::make();
  // Allocates the destination register and makes it the result's value in one step, so branches
  // that yield no register do not consume one.
  const auto registerResult = [&]() {
    const std::int32_t reg = GlobalResources::newRegister();
    result->setRegisterValue(eVAR, reg);
    return reg;
  };
  if (isVar(*l) && isConstant(*r)) {
    // The operand's own instructions come first because they fill the register that the addition
    // reads.
    result->append(l->asm_);
    result->append(asmCommands_->addiValue(registerResult(), only(*l).reg, only(*r).value));
  } else if (isConstant(*l) && isVar(*r)) {
    result->append(r->asm_);
    result->append(asmCommands_->addiValue(registerResult(), only(*r).reg, only(*l).value));
  } else if (isVar(*l) && isVar(*r)) {
    result->append(l->asm_);
    result->append(r->asm_);
    // addr accumulates into its first register, so the left value is copied to a fresh register
    // first. Adding straight into the left operand's register would change the variable itself.
    const std::int32_t reg = registerResult();
    result->append(asmCommands_->addi(reg, only(*l).reg, 0));
    result->append(asmCommands_->addr(reg, only(*r).reg));
  } else if (isConstant(*l) && isConstant(*r)) {
    return folded(*l, *r, only(*l).value.toDouble() + only(*r).value.toDouble());
  } else if (l->kind() == eSTRING && r->kind() == eSTRING) {
    result->setValue(eSTRING, combineSubkinds(only(*l).subkind, only(*r).subkind),
                     Value(only(*l).value.toString() + only(*r).value.toString()));
  } else if (l->kind() == eWAVE && r->kind() == eWAVE) {
    return generateWaveOperation("add", l, r);
  } else if (l->kind() == eWAVE && isConstant(*r)) {
    // An eSUBKIND_ARG wave is returned as it is, before waveLength would look up a waveform for
    // it.
    if (only(*l).subkind == eSUBKIND_ARG) return l;
    // The constant becomes a "rect" wave as long as the other operand, so adding 0.5 to a wave of
    // 64 samples adds two waves of 64 samples.
    return generateWaveOperation("add", l, makeConstantWave(waveLength(l), only(*r).value.toDouble()));
  } else if (isConstant(*l) && r->kind() == eWAVE) {
    if (only(*r).subkind == eSUBKIND_ARG) return r;
    return generateWaveOperation("add", makeConstantWave(waveLength(r), only(*l).value.toDouble()), r);
  } else {
    error(msg::cannotAdd, kindOf(*l), kindOf(*r));
  }
  return result;
}

// Mirrors generateAdd, but operand order matters. Differences of waves are expressed as "add" with
// the subtracted side negated, either by scaling it with -1 or by negating the constant.
EvalResultsPtr Compiler::generateSubtract(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  auto result = EvalResults::make();
  if (isVar(*l) && isConstant(*r)) {
    result->append(l->asm_);
    const std::int32_t reg = GlobalResources::newRegister();
    result->setRegisterValue(eVAR, reg);
    // Negated in 64 bits so that the most negative int does not overflow;
    // the immediate then wraps like the sequencer's adder.
    const auto negated = static_cast<std::uint32_t>(-static_cast<std::int64_t>(only(*r).value.toInt()));
    // Subtracting 5 therefore adds the immediate 0xFFFFFFFB, which is -5 modulo 2^32.
    result->append(asmCommands_->addi(reg, only(*l).reg, negated));
  } else if (isConstant(*l) && isVar(*r)) {
    result->append(r->asm_);
    const std::int32_t reg = GlobalResources::newRegister();
    result->setRegisterValue(eVAR, reg);
    // The constant must be loaded into the result register first, because subr subtracts from its
    // first register: for 10 - x the register holds 10, then 10 - x.
    result->append(asmCommands_->addiValue(reg, 0, only(*l).value));
    result->append(asmCommands_->subr(reg, only(*r).reg));
  } else if (isVar(*l) && isVar(*r)) {
    result->append(l->asm_);
    result->append(r->asm_);
    const std::int32_t reg = GlobalResources::newRegister();
    result->setRegisterValue(eVAR, reg);
    result->append(asmCommands_->addi(reg, only(*l).reg, 0));
    result->append(asmCommands_->subr(reg, only(*r).reg));
  } else if (isConstant(*l) && isConstant(*r)) {
    return folded(*l, *r, only(*l).value.toDouble() - only(*r).value.toDouble());
  } else if (l->kind() == eWAVE && r->kind() == eWAVE) {
    return generateWaveOperation("add", l, scaleWaveByInteger(-1, r));
  } else if (l->kind() == eWAVE && isConstant(*r)) {
    return generateWaveOperation("add", l, makeConstantWave(waveLength(l), -only(*r).value.toDouble()));
  } else if (isConstant(*l) && r->kind() == eWAVE) {
    return generateWaveOperation("add", makeConstantWave(waveLength(r), only(*l).value.toDouble()),
                                 scaleWaveByInteger(-1, r));
  } else {
    error(msg::cannotSubtract, kindOf(*l), kindOf(*r));
  }
  return result;
}

EvalResultsPtr Compiler::generateMultiply(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  // Multiplication commutes, so both mixed orders share one helper. The swapped arguments here and
  // in the scaleWave calls put the variable, or the scale factor, in the position the helper
  // expects.
  if (isVar(*l) && isConstant(*r)) return multiplyVarByConstant(l, r);
  if (isConstant(*l) && isVar(*r)) return multiplyVarByConstant(r, l);
  if (isConstant(*l) && isConstant(*r)) return folded(*l, *r, only(*l).value.toDouble() * only(*r).value.toDouble());
  if (l->kind() == eWAVE && r->kind() == eWAVE) return generateWaveOperation("multiply", l, r);
  if (isConstant(*l) && r->kind() == eWAVE) return scaleWave(l, r);
  if (l->kind() == eWAVE && isConstant(*r)) return scaleWave(r, l);
  error(msg::cannotMultiply, kindOf(*l), kindOf(*r));
  return EvalResults::make();
}

// Multiplies by a constant with shifts and additions only, working through the multiplier's bits
// from the highest set bit down. The variable's own register is only read.
EvalResultsPtr Compiler::multiplyVarByConstant(const EvalResultsPtr& var, const EvalResultsPtr& constant) {
  const double m = only(*constant).value.toDouble();
  // Fractions and negative numbers have no shift-and-add form here: 2.5 and -1 are refused, 0 is
  // accepted.
  if (m != std::floor(m) || m < 0) {
    error(msg::naturalMultiplier);
    return EvalResults::make();
  }
  if (only(*var).subkind == eSUBKIND_ARG || only(*constant).subkind == eSUBKIND_ARG) return var;
  const std::uint32_t n = only(*constant).value.toUint();
  auto result = EvalResults::make();
  const std::int32_t reg = GlobalResources::newRegister();
  // Appended even for a multiplier of 0, so effects of the operand's instructions are kept
  // although its value is not used.
  result->append(var->asm_);
  const std::int32_t source = only(*var).reg;
  if (n == 0) {
    result->append(asmCommands_->addi(reg, 0, 0));
  } else {
    bool started = false;
    // For n = 10 (binary 1010) the register goes x, 2x, 4x, 5x, 10x: a copy for the top bit, then
    // one shift for each lower bit, with an addition of x after the shift where the bit is set.
    for (int bit = 31; bit >= 0; --bit) {
      const bool set = ((n >> bit) & 1u) != 0;
      // Leading zero bits emit nothing. The first set bit only copies the source, since a shift at
      // that point would double the result.
      if (!started) {
        if (!set) continue;
        result->append(asmCommands_->addi(reg, source, 0));
        started = true;
        continue;
      }
      result->append(asmCommands_->ssl(reg));
      if (set) result->append(asmCommands_->addr(reg, source));
    }
  }
  result->setRegisterValue(eVAR, reg);
  return result;
}

// Division exists only at compile time. A variable on either side is refused before the other
// kinds are looked at, so the branches below deal with constants and waves.
EvalResultsPtr Compiler::generateDivide(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  if (isVar(*l) || isVar(*r)) {
    error(msg::varDivision);
    return EvalResults::make();
  }
  if (isConstant(*l) && isConstant(*r)) {
    const double divisor = only(*r).value.toDouble();
    // Tested before dividing, because a double division by zero would quietly give an infinity or
    // a NaN instead of a message.
    if (divisor == 0.0) {
      error(msg::divisionByZero);
      return EvalResults::make();
    }
    return folded(*l, *r, only(*l).value.toDouble() / divisor);
  }
  if (isConstant(*l) && r->kind() == eWAVE) {
    error(msg::constDividedByWave);
    return EvalResults::make();
  }
  if (l->kind() == eWAVE && isConstant(*r)) {
    const double divisor = only(*r).value.toDouble();
    if (divisor == 0.0) {
      error(msg::divisionByZero);
      return EvalResults::make();
    }
    // Dividing a wave is scaling it by the reciprocal: a divisor of 4 becomes a factor of 0.25.
    auto factor = EvalResults::make();
    factor->setConstDouble(1.0 / divisor);
    return scaleWave(factor, l);
  }
  error(msg::cannotDivide, kindOf(*l), kindOf(*r));
  return EvalResults::make();
}

EvalResultsPtr Compiler::generateModulo(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  if (isConstant(*l) && isConstant(*r)) {
    // fmod keeps fractions and takes the sign of the left operand: -7 % 3 gives -1 and 5.5 % 2
    // gives 1.5.
    return folded(*l, *r, std::fmod(only(*l).value.toDouble(), only(*r).value.toDouble()));
  }
  error(msg::cannotModulo, kindOf(*l), kindOf(*r));
  return EvalResults::make();
}

// --- shifts ---------------------------------------------------------------------

EvalResultsPtr Compiler::generateShift(const EvalResultsPtr& l, const EvalResultsPtr& r, bool right) {
  // A negative count shifts the opposite way and the magnitude counts modulo 32. The three forms
  // below, folded, constant count and run-time count, must agree on this.
  auto result = EvalResults::make();
  if (isConstant(*l) && isConstant(*r)) {
    const std::int32_t v = only(*l).value.toInt();
    const std::int32_t n = only(*r).value.toInt();
    // The magnitude is taken in 64 bits because the most negative int has no positive counterpart
    // in 32 bits. A count of 33 gives k = 1.
    const auto k = static_cast<std::uint32_t>(std::llabs(static_cast<long long>(n)) % 32);
    // True when a right shift has a negative count or a left shift has a count of 0 or more: 16 >>
    // -2 shifts left by 2 and gives 64.
    const bool towardLeft = (n < 0) == right;
    // The left shift goes through an unsigned type so that negative values and bits moved into or
    // past the sign bit do not make it undefined.
    const std::int32_t shifted = towardLeft ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << k) : (v >> k);
    result->setValue(combineVarTypes(l->kind(), r->kind()), combineSubkinds(only(*l).subkind, only(*r).subkind),
                     Value(shifted));
    return result;
  }
  // Past this point at least one side is a variable. The other may still be neither variable nor
  // constant, which the later branches refuse.
  if (!isVar(*l) && !isVar(*r)) {
    error(msg::cannotShift, kindOf(*l), kindOf(*r));
    return result;
  }
  result->append(l->asm_);
  result->append(r->asm_);
  // The operand that is not the variable may hold no value or several, so its subkind is read only
  // when it is single.
  const std::int32_t subkind = combineSubkinds(l->single() ? only(*l).subkind : 0, r->single() ? only(*r).subkind : 0);
  const std::int32_t reg = GlobalResources::newRegister();
  result->setValue(eVAR, subkind, Value(), reg);

  std::int32_t source = -1;
  if (isVar(*l)) {
    source = only(*l).reg;
  } else if (isConstant(*l)) {
    // The shift instructions work on registers, so a constant shifted by a variable count is first
    // loaded into one.
    source = GlobalResources::newRegister();
    result->append(asmCommands_->addiValue(source, 0, only(*l).value));
  } else {
    error(msg::cannotShift, kindOf(*l), kindOf(*r));
    return result;
  }
  // Emits a shift of reg by a single bit. Larger shifts are built by repeating it.
  const auto step = [&](bool towardLeft) { return towardLeft ? asmCommands_->ssl(reg) : asmCommands_->ssr(reg); };

  if (isConstant(*r)) {
    const std::int32_t n = only(*r).value.toInt();
    const auto k = static_cast<std::uint32_t>(std::llabs(static_cast<long long>(n)) % 32);
    const bool towardLeft = (n < 0) == right;
    result->append(asmCommands_->addi(reg, source, 0));
    // A known count is unrolled into at most 31 single-bit shifts, without labels or a counter.
    for (std::uint32_t i = 0; i < k; ++i) result->append(step(towardLeft));
    return result;
  }
  if (!isVar(*r)) {
    error(msg::cannotShift, kindOf(*l), kindOf(*r));
    return result;
  }
  // Run-time count: the loops step after testing a counter of |n| mod 32,
  // so a count whose magnitude is a multiple of 32 (including 0) leaves the
  // value as it is, like the folded form.
  const std::int32_t count = only(*r).reg;
  const std::string positive = GlobalResources::newLabel("shift");
  const std::string end = GlobalResources::newLabel("end");
  result->append(asmCommands_->addi(reg, source, 0));
  // Three-way split on the sign of the count: positive jumps ahead, zero jumps to the end with the
  // plain copy as result, and negative falls through.
  result->append(asmCommands_->brgz(count, positive));
  result->append(asmCommands_->brz(count, end));
  // The loops count down in a register of their own, because decrementing count would change the
  // program's variable.
  const std::int32_t counter = GlobalResources::newRegister();
  result->append(asmCommands_->addi(counter, 0, 0));
  // Negates the count as 0 - count, so -35 becomes 35, and the mask below leaves 3 steps.
  result->append(asmCommands_->subr(counter, count));
  result->append(asmCommands_->andi(counter, counter, 31));
  // The loop tests its counter at the bottom and would run once even for 0, so a masked count of 0
  // has to skip it.
  result->append(asmCommands_->brz(counter, end));
  const std::string negativeLoop = GlobalResources::newLabel("iloop");
  result->append(asmCommands_->label(negativeLoop));
  // A negative count reverses the direction: a right shift steps left here, a left shift steps
  // right.
  result->append(step(right));
  result->append(asmCommands_->addi(counter, counter, static_cast<std::uint32_t>(-1)));
  result->append(asmCommands_->brgz(counter, negativeLoop));
  // Register 0 serves as constant zero, so this branch is always taken and keeps the negative path
  // out of the positive loop.
  result->append(asmCommands_->brz(0, end));
  result->append(asmCommands_->label(positive));
  // The mask needs no negation on this path and fills the same counter register: a count of 35
  // leaves 3 steps.
  result->append(asmCommands_->andi(counter, count, 31));
  result->append(asmCommands_->brz(counter, end));
  const std::string positiveLoop = GlobalResources::newLabel("loop");
  result->append(asmCommands_->label(positiveLoop));
  result->append(step(!right));
  result->append(asmCommands_->addi(counter, counter, static_cast<std::uint32_t>(-1)));
  result->append(asmCommands_->brgz(counter, positiveLoop));
  result->append(asmCommands_->label(end));
  return result;
}

// --- assignment -----------------------------------------------------------------

EvalResultsPtr Compiler::generateAssign(const EvalResultsPtr& l, const EvalResultsPtr& r, const ExpressionPtr& node,
                                        const ScopePtr& scope) {
  // Dispatches on the kinds of target and value. Variables get instructions; constants, strings
  // and waves change the scope at compile time. On success most branches also give the stored
  // value back as the result.
  auto result = EvalResults::make();
  // For an element such as w[i], the target is the addressed element rather than the value read
  // from it.
  const EvalResultsPtr target = l->elementTarget ? l->elementTarget : l;
  if (!target->single()) return result;
  const ExpressionPtr& first = node->children.empty() ? nullptr : node->children[0];
  const std::string name = first ? first->name : std::string();
  const std::int32_t t = target->kind();
  const std::int32_t v = r->kind();
  // The value may be empty or hold several entries, so its subkind is read only when it is single.
  const std::int32_t vSubkind = r->single() ? only(*r).subkind : eSUBKIND_NONE;
  const EvalResultValue& tv = only(*target);
  try {
    if (t == eVAR && (v == eCONST || v == eCVAR)) {
      scope->markVarAssigned(name);
      result->append(asmCommands_->addiValue(tv.reg, 0, only(*r).value));
      // The marker entry carries a prefetch node. Handing it to the result lets the assignment
      // take part in the node chain as well as in the instruction list.
      const AsmEntry marker = asmCommands_->setVarMarker(tv.reg);
      result->append(marker);
      result->node = marker.node;
    } else if (t == eVAR && v == eVAR) {
      scope->markVarAssigned(name);
      // The value's instructions must run before the copy, which reads the register they fill.
      result->append(r->asm_);
      result->append(asmCommands_->addi(tv.reg, only(*r).reg, 0));
      const AsmEntry marker = asmCommands_->setVarMarker(tv.reg);
      result->append(marker);
      result->node = marker.node;
    } else if (t == eCONST && (v == eCONST || v == eCVAR)) {
      scope->setConst(name, vSubkind, false, only(*r).value.toDouble());
      result->setValue(eCONST, vSubkind, only(*r).value);
    } else if (t == eCVAR && (v == eCONST || v == eCVAR)) {
      scope->setCvar(name, vSubkind, only(*r).value.toDouble());
      result->setValue(eCVAR, vSubkind, only(*r).value);
    } else if (t == eSTRING && v == eSTRING) {
      scope->setString(name, only(*r).value.toString(), vSubkind);
      result->setValue(eSTRING, vSubkind, only(*r).value);
    } else if (t == eWAVE && v == eWAVE) {
      // A target of subkind eSUBKIND_VECT takes only single samples, through the constant branch
      // further down, so replacing it with a whole wave is refused.
      if (tv.subkind == eSUBKIND_VECT) {
        error(msg::cannotAssign, "wave", "const");
      } else if (vSubkind == eSUBKIND_VECT) {
        error(msg::cannotAssign, "const", varTypeName(t));
      } else {
        scope->setWave(name, only(*r).value.toString(), vSubkind);
        result->setValue(eWAVE, vSubkind, only(*r).value);
      }
    } else if (t == eWAVE && v == eSTRING) {
      const std::string text = only(*r).value.toString();
      if (tv.subkind == eSUBKIND_VECT) {
        error(msg::cannotAssign, "string", "const");
      } else if (vSubkind == eSUBKIND_ARG) {
        const auto waveform = wavetable_->newVariableWaveform(name);
        scope->setWave(name, waveform->name, eSUBKIND_NONE);
        result->setValue(eWAVE, eSUBKIND_ARG, Value(waveform->name));
      } else if (wavetable_->hasWaveform(text)) {
        scope->setWave(name, text, vSubkind);
        result->setValue(eWAVE, vSubkind, only(*r).value);
      } else {
        error(msg::noWaveformNamed, text);
      }
    } else if (t == eWAVE && (v == eCONST || v == eCVAR)) {
      // A constant can be assigned to a wave only through an addressed element, which needs both
      // the subkind and the waveform to write into.
      if (tv.subkind != eSUBKIND_VECT || !target->waveform) {
        error(msg::cannotAssign, varTypeName(v), "wave");
        return result;
      }
      std::shared_ptr<Waveform> waveform = target->waveform;
      // Copy on write: with two or more users, changing the sample in place would alter the wave
      // for the others too. The array is rebound to a private copy, and the shared waveform loses
      // one user.
      if (waveform->useCount >= 2) {
        // For an element expression the array's name is on the node's first child. Without such a
        // child, the node's own name is used.
        const std::string arrayName =
            first && !first->children.empty() && first->children[0] ? first->children[0]->name : name;
        auto copy = wavetable_->newWaveformCopy(*waveform);
        --waveform->useCount;
        scope->setWave(arrayName, copy->name, vSubkind);
        waveform = copy;
      }
      const auto index = static_cast<std::size_t>(tv.value.toInt());
      // A negative index converts to a very large size_t, so this one comparison covers both ends
      // of the range.
      if (index < waveform->signal.samples.size()) {
        waveform->signal.samples[index] = only(*r).value.toDouble();
        // Writing a sample also clears its marker; the marker list may be shorter than the sample
        // list, hence its own bound.
        if (index < waveform->signal.markers.size()) waveform->signal.markers[index] = 0;
      }
      waveform->modified = true;
    } else if (t != eNOTYPE && v != eNOTYPE) {
      error(msg::cannotAssign, varTypeName(v), varTypeName(t));
    }
  } catch (const ResourcesException& e) {
    // The scope refused the assignment. Instructions gathered so far are dropped, but the result
    // still carries the value's kind and content, so an enclosing expression has something to work
    // with.
    reportError(e.what(), -1);
    result = EvalResults::make();
    result->setValue(r->single() ? v : eNOTYPE, vSubkind, r->lastValue(), -1);
  }
  return result;
}

// --- wave arithmetic --------------------------------------------------------------

EvalResultsPtr Compiler::callWaveFunction(const std::string& function, const std::vector<Value>& arguments) {
  // Turns both kinds of refusal by the waveform library into reported messages, so the wave
  // operators get an empty result instead of an exception.
  try {
    // An absent library takes the same path as a refusal and is reported with the exception's
    // default text.
    if (!waveformFunctions_) throw WaveformGeneratorException();
    EvalResultsPtr result = waveformFunctions_->generateResult(function, arguments);
    // A null answer is replaced by an empty result, which lets callers dereference what they get.
    return result ? result : EvalResults::make();
  } catch (const WaveformGeneratorException& e) {
    reportError(e.what(), -1);
  } catch (const WaveformGeneratorValueException& e) {
    reportError(e.what(), -1);
  }
  return EvalResults::make();
}

EvalResultsPtr Compiler::generateWaveOperation(const std::string& function, const EvalResultsPtr& l,
                                               const EvalResultsPtr& r) {
  // An eSUBKIND_ARG operand decides the outcome: it is returned unchanged and the waveform
  // function is not called.
  if (l->single() && only(*l).subkind == eSUBKIND_ARG) return l;
  if (r->single() && only(*r).subkind == eSUBKIND_ARG) return r;
  return callWaveFunction(function, {l->lastValue(), r->lastValue()});
}

EvalResultsPtr Compiler::makeConstantWave(std::uint64_t length, double value) {
  // The length is passed on as 32 bits. Without this check the cast would silently shorten it:
  // 2^32 + 8 would become 8.
  if (length > 0xFFFFFFFFull) throw WavetableException("waveform too long");
  return callWaveFunction("rect", {Value(static_cast<std::uint32_t>(length)), Value(value)});
}

EvalResultsPtr Compiler::scaleWave(const EvalResultsPtr& factor, const EvalResultsPtr& wave) {
  if (wave->single() && only(*wave).subkind == eSUBKIND_ARG) return wave;
  // The argument order is wave first, then factor, the reverse of this method's own parameters.
  return callWaveFunction("scale", {wave->lastValue(), factor->lastValue()});
}

EvalResultsPtr Compiler::scaleWaveByInteger(std::int32_t factor, const EvalResultsPtr& wave) {
  auto constant = EvalResults::make();
  constant->setConstDouble(static_cast<double>(factor));
  return scaleWave(constant, wave);
}

std::uint64_t Compiler::waveLength(const EvalResultsPtr& wave) const {
  // A wave value holds the waveform's name, and the wave table supplies the length for that name.
  return wavetable_->getWaveformLength(wave->lastValue().toString());
}

}  // namespace vantrel
