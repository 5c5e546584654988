// Comparisons, bitwise and logical operators, the boolean conversion,
// increment and decrement, and the unary commands.
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/VarKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerMessages.hpp"

namespace vantrel {

namespace {

// Both kinds carry a value known while compiling, so the operators below fold them or use them as
// immediates instead of reading a register.
bool isConstantOperand(const EvalResults& r) { return r.kind() == eCONST || r.kind() == eCVAR; }
bool isVarOperand(const EvalResults& r) { return r.kind() == eVAR; }
// Needs at least one value in the result, since back() on an empty container is undefined. Callers
// test the kind or single() first.
const EvalResultValue& valueOf(const EvalResults& r) { return r.values.back(); }
// Goes by the subkind, not the number: a 0 or 1 stored with eSUBKIND_NONE is not boolean here and
// is converted again by callers that need one.
bool isBooleanOperand(const EvalResults& r) { return r.single() && r.values.front().subkind == eSUBKIND_BOOL; }

}  // namespace

// --- comparisons ------------------------------------------------------------------

// `>` and `<` share one frame: L < R is R > L with the operand code still in
// source order and the messages naming the operands as written.
EvalResultsPtr Compiler::generateGreater(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  return compareOrdered(l, r, false);
}

EvalResultsPtr Compiler::generateLess(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  return compareOrdered(l, r, true);
}

// Reduces both orders to the sign of big - small. With swapped set, 3 < 5 makes 5 the big operand
// and 3 the small one, so the test becomes 5 > 3. Two constants fold; otherwise the result is a
// new register holding 0 or 1.
EvalResultsPtr Compiler::compareOrdered(const EvalResultsPtr& l, const EvalResultsPtr& r, bool swapped) {
  auto result = EvalResults::make();
  result->append(l->asm_);
  result->append(r->asm_);
  const EvalResults& big = swapped ? *r : *l;  // the operand that must be greater
  const EvalResults& small = swapped ? *l : *r;
  const bool bv = isVarOperand(big), sv = isVarOperand(small), bc = isConstantOperand(big),
             sc = isConstantOperand(small);
  // The fold compares doubles, so 2.5 > 2 gives 1, and it stores the outcome as an integer 0 or 1.
  if (bc && sc) {
    result->setValue(combineVarTypes(l->kind(), r->kind()), eSUBKIND_BOOL,
                     Value(static_cast<std::int32_t>(valueOf(big).value.toDouble() > valueOf(small).value.toDouble())));
    return result;
  }
  // At least one side must be a var and the other a var or constant. After the error the result
  // still carries the code of both operands but has no value.
  if (!((bv && sc) || (bc && sv) || (bv && sv))) {
    error(msg::cannotCompare, varTypeName(l->kind()), varTypeName(r->kind()));
    return result;
  }
  const std::int32_t d = GlobalResources::newRegister();
  // With c = 5, V = 4 gives d = 0, so the branch falls through and b becomes 1; V = 5 gives d = 1,
  // so the branch is taken and b stays 0.
  const bool mirrored = bc && sv;  // c > V: b = 1 when V - c + 1 <= 0
  const std::string label = GlobalResources::newLabel(mirrored ? "false" : "true");
  const std::int32_t b = GlobalResources::newRegister();
  // Subtraction of a constant is done by adding its unsigned negation, which wraps modulo 2^32: V
  // - 5 adds 0xFFFFFFFB.
  if (bv && sc) {
    result->append(
        asmCommands_->addi(d, valueOf(big).reg, 0u - static_cast<std::uint32_t>(valueOf(small).value.toInt())));
  } else if (mirrored) {
    result->append(
        asmCommands_->addi(d, valueOf(small).reg, 1u - static_cast<std::uint32_t>(valueOf(big).value.toInt())));
  } else {
    // subr overwrites its first register, so the greater operand is copied to d first. Subtracting
    // in place would change the variable that is only being compared.
    result->append(asmCommands_->addi(d, valueOf(big).reg, 0));
    result->append(asmCommands_->subr(d, valueOf(small).reg));
  }
  // b is preset to the answer for a taken branch, and the instruction after the branch replaces it
  // when d is not greater than zero. The preset must come before brgz, and the label after the
  // replacement.
  result->append(mirrored ? asmCommands_->clearRegister(b) : asmCommands_->setRegisterToOne(b));
  result->append(asmCommands_->brgz(d, label));
  result->append(mirrored ? asmCommands_->setRegisterToOne(b) : asmCommands_->clearRegister(b));
  result->append(asmCommands_->label(label));
  result->setValue(eVAR, eSUBKIND_BOOL, Value(), b);
  return result;
}

// Computes a difference in d and tests it for zero. As in compareOrdered, the code of both
// operands is appended first, left before right, and a refused pair leaves a result without a
// value.
EvalResultsPtr Compiler::generateEqual(const EvalResultsPtr& l, const EvalResultsPtr& r) {
  auto result = EvalResults::make();
  result->append(l->asm_);
  result->append(r->asm_);
  const bool lv = isVarOperand(*l), rv = isVarOperand(*r), lc = isConstantOperand(*l), rc = isConstantOperand(*r);
  if (lc && rc) {
    // By value: an int from a fold and the double of a literal that hold the
    // same number are equal, so (2 > 1) == 1 is 1, and so are sums within
    // rounding, so 0.1 + 0.2 == 0.3 is 1.
    const bool equal = constantsEqual(valueOf(*l).value, valueOf(*r).value);
    // The folded result is an eCVAR whatever the operands were, while compareOrdered derives the
    // type from both of them.
    result->setValue(eCVAR, eSUBKIND_BOOL, Value(static_cast<std::int32_t>(equal)));
    return result;
  }
  if (!((lv && rc) || (lc && rv) || (lv && rv))) {
    error(msg::cannotCompare, varTypeName(l->kind()), varTypeName(r->kind()));
    return result;
  }
  const std::int32_t d = GlobalResources::newRegister();
  AsmList computeD;
  if (lv && rc) {
    const double x = valueOf(*r).value.toDouble();
    const auto c = static_cast<std::uint32_t>(valueOf(*r).value.toInt());
    // Constants strictly between these bounds are loaded into a register of their own and
    // subtracted; the rest are added as a negated immediate. The variable's register is left alone
    // in both cases, because d receives the copy or the sum.
    if (x > 2147483647.0 && x < 4294967295.0) {
      computeD = asmCommands_->addi(d, valueOf(*l).reg, 0);
      const std::int32_t k = GlobalResources::newRegister();
      const AsmList load = asmCommands_->addi(k, 0, c);
      computeD.insert(computeD.end(), load.begin(), load.end());
      computeD.push_back(asmCommands_->subr(d, k));
    } else {
      computeD = asmCommands_->addi(d, valueOf(*l).reg, 0u - c);
    }
  } else if (lc && rv) {
    // This yields R - L instead of L - R. The sign does not matter, because only zero is tested
    // afterwards.
    computeD = asmCommands_->addi(d, valueOf(*r).reg, 0u - static_cast<std::uint32_t>(valueOf(*l).value.toInt()));
  } else {
    computeD = asmCommands_->addi(d, valueOf(*l).reg, 0);
    computeD.push_back(asmCommands_->subr(d, valueOf(*r).reg));
  }
  const std::string label = GlobalResources::newLabel("true");
  const std::int32_t b = GlobalResources::newRegister();
  result->append(computeD);
  // b starts as 1 and keeps it when brz jumps on d == 0; any other difference falls through to the
  // clear. For L = 7 and R = 7, d is 0 and b stays 1.
  result->append(asmCommands_->setRegisterToOne(b));
  result->append(asmCommands_->brz(d, label));
  result->append(asmCommands_->clearRegister(b));
  result->append(asmCommands_->label(label));
  result->setValue(eVAR, eSUBKIND_BOOL, Value(), b);
  return result;
}

// Converts the operand to 0 or 1 if needed, then flips its lowest bit. An operand that is already
// boolean is not copied, so the new code and value go into the caller's own object.
EvalResultsPtr Compiler::generateLogicalNegation(EvalResultsPtr operand) {
  if (!operand) return EvalResults::make();
  if (!isBooleanOperand(*operand)) operand = generateBoolean(operand);
  if (!operand->single()) {
    error(msg::cannotInvertLogically, "notype");
    return operand;
  }
  EvalResultValue& v = operand->values.front();
  if (v.varType == eVAR) {
    const std::int32_t n = GlobalResources::newRegister();
    // XNOR with -2 equals XOR with 1, so it flips bit 0 and keeps the others: 0 becomes 1 and 1
    // becomes 0. This is a logical negation only because the register already holds 0 or 1.
    operand->append(asmCommands_->xnori(n, v.reg, static_cast<std::uint32_t>(-2)));
    operand->setValue(eVAR, eSUBKIND_NONE, Value(), n);
  } else if (v.varType == eCONST || v.varType == eCVAR) {
    // The same bit flip at compile time, which also relies on the value being 0 or 1.
    operand->setValue(v.varType, eSUBKIND_NONE, Value(v.value.toInt() ^ 1));
  } else {
    error(msg::cannotInvertLogically, varTypeName(v.varType));
  }
  return operand;
}

// --- bitwise and logical ------------------------------------------------------------

EvalResultsPtr Compiler::bitwise(const EvalResultsPtr& l, const EvalResultsPtr& r, bool isOr) {
  // Shared by AND and OR, with isOr choosing the instruction and the message. Code is emitted only
  // when a var is involved, and its result goes to a new register so that the operands' registers
  // keep their values.
  auto result = EvalResults::make();
  const bool lv = isVarOperand(*l), rv = isVarOperand(*r), lc = isConstantOperand(*l), rc = isConstantOperand(*r);
  const auto immediate = [&](std::int32_t dest, std::int32_t source, const Value& k) {
    return isOr ? asmCommands_->oriValue(dest, source, k) : asmCommands_->andiValue(dest, source, k);
  };
  // A boolean constant decides alone when it is the absorbing value of the
  // operator (false for AND, true for OR); otherwise the var is converted.
  const auto decidedBy = [&](const EvalResults& constant, const EvalResultsPtr& var) {
    const EvalResultValue& k = valueOf(constant);
    if (k.value.toBool() == isOr) {
      result->setValue(k.varType, eSUBKIND_BOOL, k.value);
      return;
    }
    // The neutral constant leaves the truth of the var as the answer. A var of 6 ANDed with a
    // boolean true therefore gives 1, where masking 6 with the number 1 would give 0.
    const EvalResultsPtr c = generateBoolean(var);
    result->append(c->asm_);
    if (c->single()) {
      result->setValue(eVAR, combineSubkinds(valueOf(*c).subkind, k.subkind), Value(), valueOf(*c).reg);
    }
  };
  if ((lv && rc) || (lc && rv)) {
    const EvalResultsPtr& var = lv ? l : r;
    const EvalResultsPtr& constant = lv ? r : l;
    // Only constants marked boolean, such as a folded comparison, take this route. Those made by
    // generateBoolean have eSUBKIND_NONE and go on to the immediate form below.
    if (valueOf(*constant).subkind == eSUBKIND_BOOL) {
      decidedBy(*constant, var);
      return result;
    }
    result->append(var->asm_);
    const std::int32_t s = combineSubkinds(valueOf(*l).subkind, valueOf(*r).subkind);
    const std::int32_t b = GlobalResources::newRegister();
    result->setValue(eVAR, s, Value(), b);
    result->append(immediate(b, valueOf(*var).reg, valueOf(*constant).value));
  } else if (lv && rv) {
    result->append(l->asm_);
    result->append(r->asm_);
    const std::int32_t s = combineSubkinds(valueOf(*l).subkind, valueOf(*r).subkind);
    const std::int32_t b = GlobalResources::newRegister();
    result->setValue(eVAR, s, Value(), b);
    // andr and orr write into their first register, so the left operand is copied to b before the
    // right one is combined with it.
    result->append(asmCommands_->addi(b, valueOf(*l).reg, 0));
    result->append(isOr ? asmCommands_->orr(b, valueOf(*r).reg) : asmCommands_->andr(b, valueOf(*r).reg));
  } else if (lc && rc) {
    // Constants are combined as unsigned bit patterns, so 6 and 3 give 2 for AND and 7 for OR.
    const std::uint32_t a = valueOf(*l).value.toUint();
    const std::uint32_t c = valueOf(*r).value.toUint();
    result->setValue(combineVarTypes(l->kind(), r->kind()), combineSubkinds(valueOf(*l).subkind, valueOf(*r).subkind),
                     Value(isOr ? (a | c) : (a & c)));
  } else {
    error(isOr ? msg::cannotOr : msg::cannotAnd, varTypeName(l->kind()), varTypeName(r->kind()));
  }
  return result;
}

// Maps a value to 0 or 1: any non-zero var becomes 1, and a text becomes 1 when it is not empty.
// An unusable operand is reported and gives a result without a value.
EvalResultsPtr Compiler::generateBoolean(const EvalResultsPtr& operand) {
  if (!operand) return EvalResults::make();
  // Returns the same object, not a copy, so a caller that appends to the result also changes the
  // operand.
  if (isBooleanOperand(*operand)) return operand;
  auto result = EvalResults::make();
  result->append(operand->asm_);
  if (!operand->single()) {
    error(msg::notBoolean, "notype");
    return result;
  }
  const EvalResultValue& v = operand->values.front();
  switch (v.varType) {
    case eVAR: {
      const std::int32_t b = GlobalResources::newRegister();
      const std::string label = GlobalResources::newLabel("bool");
      // b is cleared before the branch, so a zero operand skips the set and leaves 0, and any
      // other value reaches it and leaves 1.
      result->append(asmCommands_->clearRegister(b));
      result->append(asmCommands_->brz(v.reg, label));
      result->append(asmCommands_->setRegisterToOne(b));
      result->append(asmCommands_->label(label));
      result->setValue(eVAR, eSUBKIND_BOOL, Value(), b);
      break;
    }
    case eCONST:
    case eCVAR:
      // The number is already 0 or 1, but the subkind stays eSUBKIND_NONE, so isBooleanOperand
      // does not recognise this result.
      result->setValue(v.varType, eSUBKIND_NONE, Value(static_cast<std::int32_t>(v.value.toInt() != 0)));
      break;
    case eSTRING:
      result->setValue(eCONST, eSUBKIND_NONE, Value(static_cast<std::int32_t>(!v.value.toString().empty())));
      break;
    default: error(msg::notBoolean, varTypeName(v.varType)); break;
  }
  return result;
}

// Both sides must become 0 or 1 before the bitwise step: 2 and 1 are both true, yet 2 & 1 is 0,
// while the converted 1 & 1 is 1. For two vars the code of both sides is emitted with no branch
// around the right one. Neither pointer may be null.
EvalResultsPtr Compiler::generateLogical(EvalResultsPtr l, EvalResultsPtr r, bool isOr) {
  if (!isBooleanOperand(*l)) l = generateBoolean(l);
  if (!isBooleanOperand(*r)) r = generateBoolean(r);
  return bitwise(l, r, isOr);
}

// --- increment and decrement -----------------------------------------------------------

EvalResultsPtr Compiler::generateIncrement(const EvalResultsPtr& l, const EvalResultsPtr& r, const ScopePtr& scope,
                                           std::int32_t step) {
  // An operand in l yields its value from before the step, and one in r yields the value after it.
  // With a value of 3 and step 1, both store 4, but l gives 3 and r gives 4. l is checked first
  // within each kind.
  auto result = EvalResults::make();
  const std::int32_t refusal = step > 0 ? msg::cannotIncrement : msg::cannotDecrement;
  // A step of -1 becomes 0xFFFFFFFF, and adding that modulo 2^32 subtracts one, so addi serves
  // both directions.
  const auto stepImmediate = static_cast<std::uint32_t>(step);
  if (isVarOperand(*l)) {
    result->append(l->asm_);
    const std::int32_t x = valueOf(*l).reg;
    const std::int32_t w = GlobalResources::newRegister();
    result->setValue(eVAR, eSUBKIND_NONE, Value(), w);
    // The old value must be saved in w before x is changed, because w is what the expression
    // returns.
    result->append(asmCommands_->addi(w, x, 0));
    result->append(asmCommands_->addi(x, x, stepImmediate));
  } else if (isVarOperand(*r)) {
    result->append(r->asm_);
    const std::int32_t x = valueOf(*r).reg;
    // The result is the variable's own register, not a copy, so a later change to x also shows
    // through this result.
    result->setValue(eVAR, eSUBKIND_NONE, Value(), x);
    result->append(asmCommands_->addi(x, x, stepImmediate));
  } else if (l->kind() == eCVAR) {
    const double v = valueOf(*l).value.toDouble();
    result->setValue(eCVAR, eSUBKIND_NONE, Value(v));
    // A cvar is stepped while compiling, by writing to the scope under the operand's text, and no
    // instruction is emitted. If the scope refuses, the exception becomes a message and the
    // expression still gets a value.
    try {
      scope->setCvar(l->text, eSUBKIND_NONE, v + step);
    } catch (const ResourcesException&) {
      error(refusal, varTypeName(eCVAR), l->text);
    }
  } else if (r->kind() == eCVAR) {
    const double v = valueOf(*r).value.toDouble();
    try {
      scope->setCvar(r->text, eSUBKIND_NONE, v + step);
    } catch (const ResourcesException&) {
      error(refusal, varTypeName(eCVAR), r->text);
    }
    result->setValue(eCVAR, eSUBKIND_NONE, Value(v + step));
  } else if (l->single() && l->kind() != eNOTYPE) {
    error(refusal, varTypeName(l->kind()), l->text);
  } else if (r->single() && r->kind() != eNOTYPE) {
    error(refusal, varTypeName(r->kind()), r->text);
  }
  return result;
}

// --- unary commands -------------------------------------------------------------------

namespace {
// %1% of the unary messages: "none" without a result, "notype" without one value.
std::string unaryKindName(const EvalResultsPtr& operand) {
  if (!operand) return subkindName(eSUBKIND_NONE);
  return varTypeName(operand->kind());
}
}  // namespace

// A missing child is passed to evaluate as a null pointer, and a null result is handled in each
// test below. The operand's own result object is updated and returned.
EvalResultsPtr Compiler::generateNegate(const ExpressionPtr& node, const ScopePtr& scope) {
  const EvalResultsPtr operand = evaluate(node->children.empty() ? nullptr : node->children[0], scope);
  if (operand && isVarOperand(*operand)) {
    const std::int32_t x = valueOf(*operand).reg;
    const std::int32_t reg = GlobalResources::newRegister();
    // Forms 0 - x in a new register, so the variable itself keeps its value.
    operand->append(asmCommands_->clearRegister(reg));
    operand->append(asmCommands_->subr(reg, x));
    operand->setRegisterValue(eVAR, reg);
    return operand;
  }
  if (operand && isConstantOperand(*operand)) {
    operand->setConstDouble(-valueOf(*operand).value.toDouble());
    return operand;
  }
  if (operand && operand->kind() == eWAVE) return scaleWaveByInteger(-1, operand);
  error(msg::cannotNegate, unaryKindName(operand));
  // Even after an error the caller gets a non-null result.
  return operand ? operand : EvalResults::make();
}

EvalResultsPtr Compiler::generateInvert(const ExpressionPtr& node, const ScopePtr& scope) {
  const EvalResultsPtr operand = evaluate(node->children.empty() ? nullptr : node->children[0], scope);
  if (operand && isVarOperand(*operand)) {
    const std::int32_t x = valueOf(*operand).reg;
    const std::int32_t reg = GlobalResources::newRegister();
    // In two's complement ~x equals -1 - x, so all bits are set first and x is subtracted: 5 gives
    // -6.
    operand->append(asmCommands_->addi(reg, 0, static_cast<std::uint32_t>(-1)));
    operand->append(asmCommands_->subr(reg, x));
    operand->setRegisterValue(eVAR, reg);
    return operand;
  }
  if (operand && isConstantOperand(*operand)) {
    // Works on the unsigned value, so any fractional part of the constant plays no role in the
    // inverted bits.
    operand->setConstValue(Value(~valueOf(*operand).value.toUint()));
    return operand;
  }
  error(msg::cannotInvert, unaryKindName(operand));
  return operand ? operand : EvalResults::make();
}

// Gives 1 for zero and 0 for anything else, without going through generateBoolean.
EvalResultsPtr Compiler::generateNot(const ExpressionPtr& node, const ScopePtr& scope) {
  const EvalResultsPtr operand = evaluate(node->children.empty() ? nullptr : node->children[0], scope);
  if (operand && isVarOperand(*operand)) {
    const std::int32_t x = valueOf(*operand).reg;
    const std::int32_t reg = GlobalResources::newRegister();
    const std::string nonZero = GlobalResources::newLabel("nzero");
    const std::string end = GlobalResources::newLabel("end");
    operand->append(asmCommands_->clearRegister(reg));
    // Despite its name, the nzero label is reached when x is zero. Then reg is set to 1; for other
    // values the jump to end skips that and leaves the 0 from the clear. Without the jump, every
    // value would run into the set and give 1.
    operand->append(asmCommands_->brz(x, nonZero));
    operand->append(asmCommands_->jump(end));
    operand->append(asmCommands_->label(nonZero));
    operand->append(asmCommands_->setRegisterToOne(reg));
    operand->append(asmCommands_->label(end));
    operand->setRegisterValue(eVAR, reg);
    return operand;
  }
  if (operand && isConstantOperand(*operand)) {
    operand->setConstValue(Value(static_cast<std::int32_t>(valueOf(*operand).value.toInt() == 0)));
    return operand;
  }
  if (operand && (operand->kind() == eWAVE || operand->kind() == eSTRING)) {
    // A text is true when it is not empty, so "not" of a text inverts that.
    operand->setConstValue(Value(static_cast<std::int32_t>(valueOf(*operand).value.toString().empty())));
    return operand;
  }
  error(msg::cannotNot, unaryKindName(operand));
  return operand ? operand : EvalResults::make();
}

}  // namespace vantrel
