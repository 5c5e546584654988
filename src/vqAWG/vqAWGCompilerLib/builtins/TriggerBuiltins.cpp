// Waits (cycles, playback end, play queue, trigger inputs) and the trigger
// register reads and writes.
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"

namespace vantrel {

namespace {

CustomFunctionsException refusal(std::int32_t id, const std::string& name) {
  return CustomFunctionsException(formatErrorMessage(id, name));
}

// The allowed values are passed as ready text for the message, because their wording differs
// between callers.
CustomFunctionsException indexRefusal(const std::string& name, const char* allowed) {
  return CustomFunctionsException(formatErrorMessage(bmsg::indexMustBe, name, allowed));
}

}  // namespace

// Chooses among three ways to wait: a single store of the cycle count on kinds with indexed
// triggers, a run of nops for short constants, and otherwise a countdown followed by a wait for
// its trigger. A count that is still a function argument placeholder produces no code.
EvalResultsPtr CustomFunctions::wait(const Arguments& a, const ScopePtr& s) {
  if (a.size() != 1) throw refusal(bmsg::expectsSingleValue, "wait");
  auto result = makeEvalResults(eVOID);
  const EvalResultValue& count = a.front();
  if (count.subkind == eSUBKIND_ARG) return result;
  // A logical value is accepted after the warning and is then used as a number, so true waits one
  // cycle.
  if (count.subkind == eSUBKIND_BOOL) warn(formatErrorMessage(bmsg::logicalCycleCount, "wait"));
  const bool indexed = isKind(devset::indexedTriggers);
  if (isConstKind(count)) {
    const double d = count.value.toDouble();
    const std::int32_t n = count.value.toInt();
    // The sign is tested on the double because converting to an integer could turn -0.5 into 0 and
    // hide it.
    if (d < 0) throw CustomFunctionsValueException(catalogueText(bmsg::waitPositive), 0);
    if (indexed) {
      const std::int32_t r = loadConstant(*result, n);
      result->append(asmCommands_->suser(r, seqaddr::waitCycles));
    } else if (d <= static_cast<double>(deviceConstants.waitOverheadCycles)) {
      for (std::int32_t i = 0; i < n; ++i) result->append(asmCommands_->nop());
    } else {
      const std::int32_t rc = loadConstant(*result, constantInt(s, "AWG_WAIT_TRIGGER"));
      // The overhead is taken off the count: with an overhead of 3, wait(10) stores 7. The branch
      // condition guarantees that the difference is not negative.
      const std::int32_t rw = loadConstant(*result, n - static_cast<std::int32_t>(deviceConstants.waitOverheadCycles));
      // This store starts the countdown, so both registers are loaded beforehand; a load placed
      // between the store and the wtrig would run inside the counted time.
      result->append(asmCommands_->suser(rw, seqaddr::waitCounter));
      result->append(asmCommands_->wtrig(rc, rc));
    }
  } else if (count.varType == eVAR) {
    // A run-time count cannot be sorted into short and long while compiling, so the nop variant is
    // not available and the register goes straight to the store.
    if (indexed) {
      result->append(asmCommands_->suser(count.reg, seqaddr::waitCycles));
    } else {
      const std::int32_t rc = loadConstant(*result, constantInt(s, "AWG_WAIT_TRIGGER"));
      result->append(asmCommands_->suser(count.reg, seqaddr::waitCounter));
      result->append(asmCommands_->wtrig(rc, rc));
    }
  } else {
    throw refusal(bmsg::expectsSingleValue, "wait");
  }
  return result;
}

// Differs from waitPlayQueueEmpty in the instruction, wwvf against wwvfq, and in the devices that
// allow it.
EvalResultsPtr CustomFunctions::waitWave(const Arguments& a, const ScopePtr&) {
  checkDevice("waitWave", devset::allButPantorQa);
  if (!a.empty()) throw refusal(bmsg::expectsNoArguments, "waitWave");
  auto result = makeEvalResults(eVOID);
  result->append(asmCommands_->wwvf());
  return result;
}

EvalResultsPtr CustomFunctions::waitPlayQueueEmpty(const Arguments& a, const ScopePtr&) {
  checkDevice("waitPlayQueueEmpty", devset::morzan);
  if (!a.empty()) throw refusal(bmsg::expectsNoArguments, "waitPlayQueueEmpty");
  auto result = makeEvalResults(eVOID);
  result->append(asmCommands_->wwvfq());
  return result;
}

// The first argument is the mask, the second the value that the masked bits must show. With mask 6
// and value 2 the wait needs bit 1 set and bit 2 clear. There is no device check, and the numbers
// are passed on as given.
EvalResultsPtr CustomFunctions::waitTrigger(const Arguments& a, const ScopePtr&) {
  if (a.size() != 2 || !isConstKind(a[0]) || !isConstKind(a[1])) throw refusal(bmsg::expectsConstConst, "waitTrigger");
  auto result = makeEvalResults(eVOID);
  const std::int32_t m = a[0].value.toInt();
  const std::int32_t v = a[1].value.toInt();
  const std::int32_t rm = loadConstant(*result, m);
  // Equal mask and value share one register, which saves a load and a register.
  if (m == v) {
    result->append(asmCommands_->wtrig(rm, rm));
  } else {
    const std::int32_t rv = loadConstant(*result, v);
    result->append(asmCommands_->wtrig(rm, rv));
  }
  return result;
}

// Translates trigger number 1 or 2 into its mask and waits for that bit to be set or clear,
// depending on the truth value of the second argument.
EvalResultsPtr CustomFunctions::waitAnaTrigger(const Arguments& a, const ScopePtr& s) {
  checkDevice("waitAnaTrigger", devset::velmarDrosik);
  if (a.size() != 2 || !isConstKind(a[0]) || !isConstKind(a[1]))
    throw refusal(bmsg::expectsConstConst, "waitAnaTrigger");
  auto result = makeEvalResults(eVOID);
  std::int32_t mask = 0;
  const std::int32_t t = a[0].value.toInt();
  if (t == 1) {
    mask = constantInt(s, "AWG_ANA_TRIGGER1");
  } else if (t == 2) {
    mask = constantInt(s, "AWG_ANA_TRIGGER2");
  } else {
    // A placeholder argument has no final value yet, so it ends quietly instead of raising the
    // index error. This applies only after the value failed to match 1 or 2.
    if (a[0].subkind == eSUBKIND_ARG) return result;
    throw indexRefusal("waitAnaTrigger", "1 or 2");
  }
  // Waiting for a low trigger means the masked bit must read 0; any non-zero second argument asks
  // for a high one.
  const std::int32_t expected = a[1].value.toBool() ? mask : 0;
  const std::int32_t rm = loadConstant(*result, mask);
  const std::int32_t rv = loadConstant(*result, expected);
  result->append(asmCommands_->wtrig(rm, rv));
  return result;
}

// The signature depends on the device: with indexed triggers only the number is taken, otherwise
// the number and the expected level. The count checks come first, so a[0] exists in both cases and
// a[1] is read only where two arguments are certain.
EvalResultsPtr CustomFunctions::waitDigTrigger(const Arguments& a, const ScopePtr& s) {
  const bool indexed = isKind(devset::indexedTriggers);
  if (indexed && a.size() != 1) throw refusal(bmsg::expectsConst, "waitDigTrigger");
  if (!indexed && a.size() != 2) throw refusal(bmsg::expectsConstConst, "waitDigTrigger");
  if (!isConstKind(a[0])) throw refusal(bmsg::expectsConstConst, "waitDigTrigger");
  auto result = makeEvalResults(eVOID);
  const std::int32_t t = a[0].value.toInt();
  if (indexed) {
    if (t != 1 && t != 2) throw indexRefusal("waitDigTrigger", "either 1 or 2");
    // The constant name is put together from the number, for example AWG_DIG_TRIGGER2_INDEX. The
    // wait is then a store at 64 plus that index, with no mask or level to load.
    const std::int32_t index = constantInt(s, "AWG_DIG_TRIGGER" + std::to_string(t) + "_INDEX");
    result->append(asmCommands_->storeZeroAt64Plus(static_cast<std::uint32_t>(index)));
    return result;
  }
  if (!isConstKind(a[1])) throw refusal(bmsg::expectsConstConst, "waitDigTrigger");
  if (t != 1 && t != 2) throw indexRefusal("waitDigTrigger", "1 or 2");
  const std::int32_t rm = loadConstant(*result, constantInt(s, t == 1 ? "AWG_DIG_TRIGGER1" : "AWG_DIG_TRIGGER2"));
  // Register 0 stands for the expected value 0, so a low level needs no second load.
  result->append(asmCommands_->wtrig(rm, a[1].value.toBool() ? rm : 0));
  return result;
}

// Claims DIO triggering first, as the other DIO functions do, and then waits either by index or by
// mask. There is no device check, since both groups of devices have a path.
EvalResultsPtr CustomFunctions::waitDIOTrigger(const Arguments& a, const ScopePtr& s) {
  claimTriggering(ExternalTriggering::dio);
  if (!a.empty()) throw refusal(bmsg::expectsNoArguments, "waitDIOTrigger");
  auto result = makeEvalResults(eVOID);
  if (isKind(devset::indexedTriggers)) {
    result->append(
        asmCommands_->storeZeroAt64Plus(static_cast<std::uint32_t>(constantInt(s, "AWG_MAP_TRIGGER_INDEX"))));
  } else {
    const std::int32_t rd = loadConstant(*result, constantInt(s, "AWG_MAP_TRIGGER"));
    result->append(asmCommands_->wtrig(rd, rd));
  }
  return result;
}

// Three device groups, three waits. On morzan the index is the same as in waitDIOTrigger, so both
// functions emit the same store there, and only the triggering claim tells them apart. Pantor has
// an index of its own for QSync; the remaining kinds wait on the AWG_MAP_TRIGGER bit.
EvalResultsPtr CustomFunctions::waitQSyncTrigger(const Arguments& a, const ScopePtr& s) {
  checkDevice("waitQSyncTrigger", devset::allButVelmar);
  claimTriggering(ExternalTriggering::qsync);
  if (!a.empty()) throw refusal(bmsg::expectsNoArguments, "waitQSyncTrigger");
  auto result = makeEvalResults(eVOID);
  if (isKind(devset::morzan)) {
    result->append(
        asmCommands_->storeZeroAt64Plus(static_cast<std::uint32_t>(constantInt(s, "AWG_MAP_TRIGGER_INDEX"))));
  } else if (isKind(devset::pantor)) {
    result->append(
        asmCommands_->storeZeroAt64Plus(static_cast<std::uint32_t>(constantInt(s, "AWG_QSYNC_TRIGGER_INDEX"))));
  } else {
    const std::int32_t rd = loadConstant(*result, constantInt(s, "AWG_MAP_TRIGGER"));
    result->append(asmCommands_->wtrig(rd, rd));
  }
  return result;
}

// Counters are numbered from 0 here, unlike the digital and analog triggers, which start at 1.
EvalResultsPtr CustomFunctions::waitCntTrigger(const Arguments& a, const ScopePtr& s) {
  checkDevice("waitCntTrigger", devset::morzan);
  if (a.size() != 1) throw refusal(bmsg::expectsSingleValue, "waitCntTrigger");
  auto result = makeEvalResults(eVOID);
  if (!isConstKind(a[0])) throw refusal(bmsg::expectsConstConst, "waitCntTrigger");
  // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and fails the
  // test for values above 1.
  const auto c = static_cast<std::uint32_t>(a[0].value.toInt());
  if (c > 1) throw indexRefusal("waitCntTrigger", "either 0 or 1");
  const std::int32_t index = constantInt(s, "AWG_CNT_TRIGGER" + std::to_string(c) + "_INDEX");
  AsmEntry marker = asmCommands_->wtrigMarker(index);
  // The result keeps the marker's node as well as its instruction. The node is copied first
  // because the next line moves the entry away.
  result->node = marker.node;
  result->append(std::move(marker));
  return result;
}

// Emits a single write and does not clear the bits afterwards, unlike the readout starts, which
// follow with a second write. A program that wants a pulse has to call it twice.
EvalResultsPtr CustomFunctions::setTrigger(const Arguments& a, const ScopePtr&) {
  if (a.size() != 1) throw CustomFunctionsException(catalogueText(bmsg::setTriggerArgument));
  auto result = makeEvalResults(eVOID);
  const EvalResultValue& bits = a.front();
  // A var is already in a register and can be written directly; a constant needs a load first.
  if (bits.varType == eVAR) {
    result->append(asmCommands_->strig(bits.reg));
  } else if (isConstKind(bits)) {
    const std::int32_t r = loadConstant(*result, bits.value.toInt());
    result->append(asmCommands_->strig(r));
  } else {
    throw CustomFunctionsException(catalogueText(bmsg::setTriggerArgument));
  }
  return result;
}

// Returns the masked bits in place, not a 0 or 1: inputs 6 with mask 2 give 2. Use getDigTrigger
// or getAnaTrigger for a plain truth value.
EvalResultsPtr CustomFunctions::getTrigger(const Arguments& a, const ScopePtr&) {
  if (a.size() != 1 || !isConstKind(a[0])) throw refusal(bmsg::expectsConst, "getTrigger");
  auto result = EvalResults::make();
  const std::int32_t rt = GlobalResources::newRegister();
  const std::int32_t rm = loadConstant(*result, a[0].value.toInt());
  result->append(asmCommands_->ltrig(rt));
  // The result replaces the raw inputs in rt, so rt is the register handed back and rm serves only
  // as the mask.
  result->append(asmCommands_->andr(rt, rm));
  result->setRegisterValue(eVAR, rt);
  return result;
}

EvalResultsPtr CustomFunctions::getAnaTrigger(const Arguments& a, const ScopePtr& s) {
  checkDevice("getAnaTrigger", devset::velmarDrosik);
  return readTriggerBit(a, s, "getAnaTrigger", false);
}

// Carries no device check because readTriggerBit picks the valid range for the device by itself.
EvalResultsPtr CustomFunctions::getDigTrigger(const Arguments& a, const ScopePtr& s) {
  return readTriggerBit(a, s, "getDigTrigger", true);
}

// The selected trigger bit as a var of 0 or 1.
EvalResultsPtr CustomFunctions::readTriggerBit(const Arguments& a, const ScopePtr& s, const std::string& name,
                                               bool digital) {
  // The trigger number must be constant, since it selects the name of a predefined constant at
  // compile time.
  if (a.size() != 1 || !isConstKind(a[0])) throw refusal(bmsg::expectsConst, name);
  const std::int32_t t = a[0].value.toInt();
  std::int32_t mask = 0;
  const char* prefix = digital ? "AWG_DIG_TRIGGER" : "AWG_ANA_TRIGGER";
  if (digital && isKind(devset::morzan)) {
    // Triggers 3 to 8 of this kind have no trigger bit among the predefined
    // constants: they read as 0.
    if (t < 1 || t > 8) throw indexRefusal(name, "between 1 and 8");
    // For 3 to 8 the mask stays 0, so the AND below clears the register and the common path
    // returns 0 without a special case.
    if (t <= 2) mask = constantInt(s, prefix + std::to_string(t));
  } else {
    if (t != 1 && t != 2) throw indexRefusal(name, "1 or 2");
    mask = constantInt(s, prefix + std::to_string(t));
  }
  auto result = EvalResults::make();
  const std::int32_t rt = GlobalResources::newRegister();
  const std::int32_t rm = loadConstant(*result, mask);
  result->append(asmCommands_->ltrig(rt));
  result->append(asmCommands_->andr(rt, rm));
  // Every call asks for a new label, so several reads in one program do not jump to each other's
  // targets.
  const std::string label = GlobalResources::newLabel(digital ? "dtzero" : "atzero");
  // Reduces the masked bit to 0 or 1. If it is 0, the branch skips the next instruction and the
  // register keeps its 0; otherwise the register is set to 1. With mask 4 and inputs 5 the AND
  // leaves 4, and the result is 1.
  result->append(asmCommands_->brz(rt, label, false));
  result->append(asmCommands_->setRegisterToOne(rt));
  result->append(asmCommands_->label(label));
  result->setRegisterValue(eVAR, rt);
  return result;
}

}  // namespace vantrel
