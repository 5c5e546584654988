// Quantum-analyzer readout, command-table plays, the logger timestamp and
// the device's pseudo-random generator.
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"

namespace vantrel {

namespace {

// Trigger-register bits that start the integration and the monitor.
constexpr std::uint32_t kIntegrationBit = 16;
// Fifth bit up, the same position that startQA fills with monitor << 5, so both monitor starts
// raise the same bit of the trigger word.
constexpr std::uint32_t kMonitorBit = 32;
constexpr std::int32_t kPrngLimit = 65535;       // largest seed
// One below kPrngLimit because setPRNGRange stores a size of upper - lower + 1: the widest range,
// 0 to 65534, gives 65535.
constexpr std::int32_t kPrngBoundLimit = 65534;  // largest range bound

// Builds the exception but leaves the throw to the caller, so each check stays a single statement.
// It suits messages whose only parameter is the function name.
CustomFunctionsException readoutRefusal(std::int32_t id, const std::string& name) {
  return CustomFunctionsException(formatErrorMessage(id, name));
}

}  // namespace

// The loaded constant serves as both mask and expected value of the wtrig, which therefore waits
// for that bit to be set. The call yields no value; getQAResult does the reading.
EvalResultsPtr CustomFunctions::waitQAResultTrigger(const Arguments& a, const ScopePtr& s) {
  checkDevice("waitQAResultTrigger", devset::drosik);
  if (!a.empty()) throw readoutRefusal(bmsg::expectsNoArguments, "waitQAResultTrigger");
  auto result = makeEvalResults(eVOID);
  const std::int32_t r = loadConstant(*result, constantInt(s, "AWG_DEMOD_TRIGGER2"));
  result->append(asmCommands_->wtrig(r, r));
  return result;
}

// The result is a var living in a register of its own, so a later call does not overwrite a value
// read earlier. It emits only the load and does not wait; waitQAResultTrigger is the separate step
// for that.
EvalResultsPtr CustomFunctions::getQAResult(const Arguments& a, const ScopePtr&) {
  checkDevice("getQAResult", devset::drosik);
  if (!a.empty()) throw readoutRefusal(bmsg::expectsNoArguments, "getQAResult");
  auto result = EvalResults::make();
  const std::int32_t r = GlobalResources::newRegister();
  result->append(asmCommands_->ld(r, seqaddr::qaResult));
  result->setRegisterValue(eVAR, r);
  return result;
}

// Both arguments are optional: the mask falls back to QA_INT_ALL and the trigger to 0. Two writes
// to the trigger register follow, the first with the mask and the start bit, the second with the
// trigger value alone.
EvalResultsPtr CustomFunctions::startQAResult(const Arguments& a, const ScopePtr& s) {
  const std::string name = "startQAResult";
  checkDevice(name, devset::drosik);
  if (a.size() >= 3) throw CustomFunctionsException(formatErrorMessage(bmsg::atMostArguments, name, 2, a.size()));
  std::int32_t mask = constantInt(s, "QA_INT_ALL");
  std::int32_t trigger = 0;
  if (!a.empty()) {
    if (!isConstKind(a[0])) throw readoutRefusal(bmsg::expectsConst, name);
    mask = a[0].value.toInt();
  }
  if (a.size() == 2) {
    if (!isConstKind(a[1])) throw readoutRefusal(bmsg::expectsConst, name);
    trigger = a[1].value.toInt();
  }
  auto result = EvalResults::make();
  const std::int32_t r = GlobalResources::newRegister();
  // The mask occupies the upper 16 bits, the trigger value and the start bit the lower ones. Mask
  // 3 with trigger 2 gives 0x30000 + 2 + 16 = 0x30012.
  const std::uint32_t first =
      (static_cast<std::uint32_t>(mask) << 16) + static_cast<std::uint32_t>(trigger) + kIntegrationBit;
  result->append(asmCommands_->addi(r, 0, first));
  result->append(asmCommands_->strig(r));
  // The same register is reloaded, which is fine once the first strig has been emitted. Writing
  // only the trigger value takes the mask and start bit back while the caller's trigger bits stay
  // set; without it the start bit would remain raised.
  result->append(asmCommands_->addi(r, 0, static_cast<std::uint32_t>(trigger)));
  result->append(asmCommands_->strig(r));
  return result;
}

// Works like startQAResult without an integration mask: with trigger 3 it writes 35 and then 3, so
// the monitor bit is raised for the first write only.
EvalResultsPtr CustomFunctions::startQAMonitor(const Arguments& a, const ScopePtr&) {
  const std::string name = "startQAMonitor";
  checkDevice(name, devset::drosik);
  if (a.size() >= 2) throw CustomFunctionsException(formatErrorMessage(bmsg::atMostArguments, name, 1, a.size()));
  std::int32_t trigger = 0;
  if (a.size() == 1) {
    if (!isConstKind(a[0])) throw readoutRefusal(bmsg::expectsConst, name);
    trigger = a[0].value.toInt();
  }
  auto result = EvalResults::make();
  const std::int32_t r = GlobalResources::newRegister();
  result->append(asmCommands_->addi(r, 0, static_cast<std::uint32_t>(trigger) + kMonitorBit));
  result->append(asmCommands_->strig(r));
  result->append(asmCommands_->addi(r, 0, static_cast<std::uint32_t>(trigger)));
  result->append(asmCommands_->strig(r));
  return result;
}

// One parser serves two argument layouts. On the pantorQaOnly kind a generator mask comes first
// and n is 1; elsewhere n is 0 and the list starts with the integration mask. Every later argument
// is addressed relative to n, so a new argument must keep that offset. The accepted counts are 1
// to 5 or 0 to 4.
EvalResultsPtr CustomFunctions::startQA(const Arguments& a, const ScopePtr& s) {
  const std::string name = "startQA";
  checkDevice(name, devset::drosikPantorQa);
  const std::size_t n = isKind(devset::pantorQaOnly) ? 1 : 0;
  if (a.size() < n || a.size() > n + 4) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::expectsRange, name, n, n + 4, a.size()));
  }
  // Every argument is folded into an immediate further down, so none may be a run-time var.
  // Checking them all here lets the code below read the values without further kind tests.
  for (const EvalResultValue& v : a) {
    if (!isConstKind(v)) throw readoutRefusal(bmsg::expectsConst, name);
  }
  auto result = makeEvalResults(eVOID);
  // Positions in the message count from 1, while the exception carries an index counting from 0,
  // hence the subtraction.
  const auto refuse = [&name](std::size_t position) {
    return CustomFunctionsValueException(formatErrorMessage(bmsg::invalidArgumentValue, position, name), position - 1);
  };
  std::uint32_t generators = 0;
  if (n == 1) {
    const auto all = static_cast<std::uint32_t>(constantInt(s, "QA_GEN_ALL"));
    generators = static_cast<std::uint32_t>(a[0].value.toInt());
    // Any bit outside the predefined full mask is refused. The unsigned cast makes a negative
    // number show its high bits here as well.
    if ((generators & ~all) != 0) throw refuse(1);
  }
  const auto allIntegrations = static_cast<std::uint32_t>(constantInt(s, "QA_INT_ALL"));
  // An omitted mask selects all integrations, but an explicit 0 stays 0, and then neither branch
  // below sets the integration start bit.
  std::uint32_t mask = allIntegrations;
  std::uint32_t monitor = 0;
  std::int32_t c = 0;
  std::int32_t d = 0;
  if (a.size() > n) {
    mask = static_cast<std::uint32_t>(a[n].value.toInt());
    if ((mask & ~allIntegrations) != 0) throw refuse(n + 1);
  }
  // Any non-zero value counts as on and is reduced to 1, since the value is shifted into a single
  // bit of the word.
  if (a.size() > n + 1) monitor = a[n + 1].value.toInt() != 0 ? 1 : 0;
  if (a.size() > n + 2) {
    c = a[n + 2].value.toInt();
    if (c >= 32) throw refuse(n + 3);
  }
  if (a.size() > n + 3) {
    d = a[n + 3].value.toInt();
    if (d >= 256) throw refuse(n + 4);
  }
  const auto uc = static_cast<std::uint32_t>(c);
  const auto ud = static_cast<std::uint32_t>(d);
  if (n == 1) {
    const std::int32_t r1 = GlobalResources::newRegister();
    // The generator word goes out before the integration word. With d = 1 and generators 5 it is
    // 0x01000005.
    result->append(asmCommands_->addi(r1, 0, (ud << 24) | generators));
    result->append(asmCommands_->suser(r1, seqaddr::qaStartGenerators));
    const std::int32_t r2 = GlobalResources::newRegister();
    // Bit 31 is the monitor, bit 30 marks a non-empty mask, c starts at bit 22 and the mask sits
    // at the bottom. Mask 3, c = 2 and monitor on give 0xC0800003.
    const std::uint32_t word = mask | (mask != 0 ? (1u << 30) : 0u) | (uc << 22) | (monitor << 31);
    result->append(asmCommands_->addi(r2, 0, word));
    result->append(asmCommands_->suser(r2, seqaddr::qaStartIntegration));
  } else {
    const std::int32_t r = GlobalResources::newRegister();
    // The value c does not fit into the trigger word of this branch, so it is sent by sdi before
    // the strig that starts the readout.
    result->append(asmCommands_->addi(r, 0, uc));
    result->append(asmCommands_->sdi(r));
    // Mask 3, monitor on and d = 2 give 0x30000 + 16 + 32 + 2 = 0x30032. The second strig then
    // writes just 2, as in startQAResult.
    const std::uint32_t word = ((mask << 16) | (mask != 0 ? kIntegrationBit : 0u) | (monitor << 5)) + ud;
    result->append(asmCommands_->addi(r, 0, word));
    result->append(asmCommands_->strig(r));
    result->append(asmCommands_->addi(r, 0, ud));
    result->append(asmCommands_->strig(r));
  }
  return result;
}

// Turns the first argument into the register and immediate of one wvft. An immediate below 2^bits
// is a table index; larger ones select a data source instead. The optional second argument is
// handled by storeSecondArgument before the wvft is appended.
EvalResultsPtr CustomFunctions::executeTableEntry(const Arguments& a, const ScopePtr& s) {
  const std::string name = "executeTableEntry";
  checkDevice(name, devset::morzanPantorSg);
  if (a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 1, 0));
  auto result = storeSecondArgument(a, makeEvalResults(eVOID));
  const std::uint32_t bits = deviceConstants.qsyncDataShift;
  const EvalResultValue& x = a[0];
  std::int32_t reg = 0;
  std::uint32_t immediate = 0;
  // A cvar is always taken as an index, even if its number equals one of the data constants; only
  // a const is compared with them.
  bool isIndex = x.varType == eCVAR;
  if (x.varType == eCONST) {
    const std::int32_t v = x.value.toInt();
    if (v == constantInt(s, "QSYNC_DATA_RAW")) {
      immediate = 1u << bits;
    } else if (v == constantInt(s, "QSYNC_DATA_CQRT_REGISTER") || v == constantInt(s, "QSYNC_DATA_CQRT_DECODER")) {
      immediate = 9u << bits;
    } else if (isKind(awgkind::pantorQcSg) && v == constantInt(s, "QA_DATA_RAW")) {
      throw CustomFunctionsException(catalogueText(bmsg::tableEntryConstant));
    } else if (isKind(awgkind::pantorQcSg) && v == constantInt(s, "QA_DATA_PROCESSED")) {
      immediate = 16u << bits;
    } else {
      isIndex = true;
    }
  } else if (x.varType == eVAR) {
    // The index is known only at run time, so its register goes into the instruction and the range
    // test below does not apply.
    reg = x.reg;
    immediate = 1u << (bits + 1);
  } else if (x.varType != eCVAR) {
    throw CustomFunctionsException(catalogueText(bmsg::tableEntryArgument));
  }
  if (isIndex) {
    const std::int32_t v = x.value.toInt();
    // The index must stay below 2^bits, or it would run into the bits that select a data source.
    // With a shift of 10, 1023 is the last valid index and 1024 would already read as the raw-data
    // immediate.
    if (v < 0 || static_cast<std::uint32_t>(v) > (1u << bits) - 1) {
      throw CustomFunctionsException(catalogueText(bmsg::tableEntryIndex));
    }
    immediate = static_cast<std::uint32_t>(v);
  }
  result->append(asmCommands_->wvft(reg, static_cast<std::int32_t>(immediate)));
  return result;
}

EvalResultsPtr CustomFunctions::resetRTLoggerTimestamp(const Arguments& a, const ScopePtr&) {
  checkDevice("resetRTLoggerTimestamp", devset::loggers);
  if (!a.empty()) throw readoutRefusal(bmsg::expectsNoArguments, "resetRTLoggerTimestamp");
  auto result = makeEvalResults(eVOID);
  // Only the address depends on the device; the store itself takes register 0 on both.
  result->append(asmCommands_->st(0, isKind(devset::drosik) ? seqaddr::loggerResetDrosik : seqaddr::loggerReset));
  return result;
}

EvalResultsPtr CustomFunctions::setPRNGSeed(const Arguments& a, const ScopePtr&) {
  const std::string name = "setPRNGSeed";
  checkDevice(name, devset::morzanPantorSg);
  if (a.size() != 1) throw readoutRefusal(bmsg::expectsSingleValue, name);
  auto result = makeEvalResults(eVOID);
  const EvalResultValue& seed = a[0];
  // A run-time seed is passed on unchecked, because its value is unknown while compiling. The
  // limits below hold for constants only.
  if (seed.varType == eVAR) {
    result->append(asmCommands_->suser(seed.reg, seqaddr::prngSeed));
  } else if (isConstKind(seed)) {
    // The limits are tested on the double, so an oversized number is refused before it is narrowed
    // to an integer. Accepted constants run up to and including 65535.
    const double v = seed.value.toDouble();
    if (v < 0) throw CustomFunctionsValueException(catalogueText(bmsg::prngSeedNegative), 0);
    if (v == 0) throw CustomFunctionsValueException(catalogueText(bmsg::prngSeedZero), 0);
    if (v > kPrngLimit) throw CustomFunctionsValueException(catalogueText(bmsg::prngSeedTooLarge), 0);
    const std::int32_t r = loadConstant(*result, seed.value.toInt());
    result->append(asmCommands_->suser(r, seqaddr::prngSeed));
  } else {
    // A text, a wave or nothing is no seed.
    throw readoutRefusal(bmsg::expectsSingleValue, name);
  }
  return result;
}

// Both bounds are inclusive and must be known at compile time, since the size is computed here and
// not on the sequencer. Equal bounds are allowed and give a size of 1.
EvalResultsPtr CustomFunctions::setPRNGRange(const Arguments& a, const ScopePtr&) {
  checkDevice("setPRNGRange", devset::morzanPantorSg);
  const std::string& text = catalogueText(bmsg::prngRange);
  if (a.size() != 2) throw CustomFunctionsException(text);
  auto result = makeEvalResults(eVOID);
  if (a[0].varType == eVAR || a[1].varType == eVAR) throw CustomFunctionsException(text);
  const std::int32_t lower = a[0].value.toInt();
  const std::int32_t upper = a[1].value.toInt();
  if (lower < 0 || upper < 0 || lower > kPrngBoundLimit || upper > kPrngBoundLimit) {
    throw CustomFunctionsValueException(text, 0);
  }
  if (lower > upper) throw CustomFunctionsException(text);
  const std::int32_t r = loadConstant(*result, lower);
  result->append(asmCommands_->suser(r, seqaddr::prngLower));
  // The second word is a count, not the upper bound: the range 10 to 19 stores 10 and then 10. The
  // register can be reused because its first value has already been stored.
  result->append(asmCommands_->addi(r, 0, static_cast<std::uint32_t>(upper - lower + 1)));
  result->append(asmCommands_->suser(r, seqaddr::prngSize));
  return result;
}

// Each call emits its own read into a new register, so two calls in one expression yield two
// separate reads.
EvalResultsPtr CustomFunctions::getPRNGValue(const Arguments& a, const ScopePtr&) {
  checkDevice("getPRNGValue", devset::morzanPantorSg);
  if (!a.empty()) throw readoutRefusal(bmsg::expectsNoArguments, "getPRNGValue");
  auto result = EvalResults::make();
  const std::int32_t r = GlobalResources::newRegister();
  result->append(asmCommands_->luser(r, seqaddr::prngValue));
  result->setRegisterValue(eVAR, r);
  return result;
}

}  // namespace vantrel
