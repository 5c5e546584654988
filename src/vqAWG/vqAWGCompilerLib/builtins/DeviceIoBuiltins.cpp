// The DIO port, QSync data and feedback reads, user registers, the sweep
// count registers and the pulse counters.
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"

namespace vantrel {

namespace {

// User registers a program may address. The registers above them are the
// trap mailbox (16 to 20) and further sequencer addresses (the core sync at
// 110 among them), which a user-register call must not reach.
constexpr std::int64_t kUserRegisterLimit = 16;

// The register number passes when it is a documented user register, or when
// it is a parameter of a function whose body is being defined.
bool userRegisterPasses(const EvalResultValue& argument, std::int32_t n) {
  // The upper limit is exclusive: 15 passes, while 16 and -1 fail. For a function parameter the
  // number is not checked at all.
  return argument.subkind == eSUBKIND_ARG || (n >= 0 && n < kUserRegisterLimit);
}

}  // namespace

// The triggering mode is claimed before the arguments are checked, so even a call that then fails
// has fixed the mode. getDIO and getDIOTriggered do the same.
EvalResultsPtr CustomFunctions::setDIO(const Arguments& a, const ScopePtr&) {
  claimTriggering(ExternalTriggering::dio);
  // One message serves both a wrong argument count and an argument of an unusable kind.
  const auto refuse = [] { return CustomFunctionsException(formatErrorMessage(bmsg::expectsSingleValue, "setDIO")); };
  if (a.size() != 1) throw refuse();
  auto result = makeEvalResults(eVOID);
  const EvalResultValue& v = a.front();
  if (v.varType == eVAR) {
    // A variable is written straight from its own register; a constant must first be loaded into a
    // new one, because sdio takes a register.
    result->append(asmCommands_->sdio(v.reg));
  } else if (isConstKind(v)) {
    const std::int32_t r = loadConstant(*result, v.value.toInt());
    result->append(asmCommands_->sdio(r));
  } else {
    throw refuse();
  }
  // Only the families that drive the port through a node have its key.
  if (isKind(devset::velmarMorzan)) noteNodeWrite("__setDIO/dios/0/output");
  return result;
}

// The value is known only at run time, so the result is a variable bound to the new register and
// not a constant.
EvalResultsPtr CustomFunctions::getDIO(const Arguments& a, const ScopePtr&) {
  claimTriggering(ExternalTriggering::dio);
  if (!a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsNoArguments, "getDIO"));
  auto result = EvalResults::make();
  const std::int32_t r = GlobalResources::newRegister();
  result->append(asmCommands_->ldio(r));
  result->setRegisterValue(eVAR, r);
  return result;
}

EvalResultsPtr CustomFunctions::getDIOTriggered(const Arguments& a, const ScopePtr&) {
  claimTriggering(ExternalTriggering::dio);
  if (!a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsNoArguments, "getDIOTriggered"));
  auto result = EvalResults::make();
  const std::int32_t r = GlobalResources::newRegister();
  // Apart from its name in the message, this instruction is the only difference from getDIO.
  // readQSync uses the same one for raw data, but under the qsync mode.
  result->append(asmCommands_->ldiotrig(r));
  result->setRegisterValue(eVAR, r);
  return result;
}

EvalResultsPtr CustomFunctions::getQSyncData(const Arguments& a, const ScopePtr& s) {
  return readQSync(a, s, "getQSyncData", false);
}

// The true flag admits the two QA data types on pantorQcSg and selects the feedback wording of the
// error.
EvalResultsPtr CustomFunctions::getFeedback(const Arguments& a, const ScopePtr& s) {
  return readQSync(a, s, "getFeedback", true);
}

// Checks the device, claims the qsync mode, maps the data type constant to a source and emits one
// read into a new register. The device check comes first, so an unsupported device does not change
// the triggering mode.
EvalResultsPtr CustomFunctions::readQSync(const Arguments& a, const ScopePtr& s, const std::string& name,
                                          bool feedback) {
  checkDevice(name, devset::allButVelmar);
  claimTriggering(ExternalTriggering::qsync);
  // With velmar already excluded, drosik is the one remaining kind outside indexedTriggers.
  // storeSecondArgument would ignore a second argument there, so it is refused here.
  if (isKind(devset::drosik)) {
    if (a.size() != 1) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsCount, name, 1, a.size()));
  } else if (a.size() != 1 && a.size() != 2) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::expectsOneOfCounts, name, 1, 2, a.size()));
  }
  // Stricter than the user register calls in what it reports as constant: only eCONST passes and
  // an eCVAR is refused. The count checks above guarantee that a[0] exists.
  if (a[0].varType != eCONST) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsConst, name));

  enum class Kind { raw, cqrtRegister, cqrtDecoder, qaRaw, qaProcessed, none };
  const std::int32_t d = a[0].value.toInt();
  Kind kind = Kind::none;
  const bool cqrt = isKind(devset::morzanPantorSg);
  // The type is compared with the program's predefined constants and the first match wins. The
  // device test stands before each kind-specific comparison, so those constants are looked up only
  // on kinds that offer them.
  if (d == constantInt(s, "QSYNC_DATA_RAW")) {
    kind = Kind::raw;
  } else if (cqrt && d == constantInt(s, "QSYNC_DATA_CQRT_REGISTER")) {
    kind = Kind::cqrtRegister;
  } else if (cqrt && d == constantInt(s, "QSYNC_DATA_CQRT_DECODER")) {
    kind = Kind::cqrtDecoder;
  } else if (feedback && isKind(awgkind::pantorQcSg) && d == constantInt(s, "QA_DATA_RAW")) {
    kind = Kind::qaRaw;
  } else if (feedback && isKind(awgkind::pantorQcSg) && d == constantInt(s, "QA_DATA_PROCESSED")) {
    kind = Kind::qaProcessed;
  } else {
    throw CustomFunctionsException(
        catalogueText(feedback ? bmsg::invalidFeedbackDataType : bmsg::invalidQSyncDataType));
  }

  // The second argument is stored before the read is appended, so address 111 is already written
  // when the read executes.
  auto result = storeSecondArgument(a, EvalResults::make());
  const std::int32_t i = GlobalResources::newRegister();
  // On this kind the checks above let only QSYNC_DATA_RAW through, and it is read from an address
  // of its own instead of with ldiotrig.
  if (isKind(devset::pantorQaOnly)) {
    result->append(asmCommands_->ld(i, seqaddr::qsyncPantorQa));
  } else {
    switch (kind) {
      case Kind::raw: result->append(asmCommands_->ldiotrig(i)); break;
      case Kind::cqrtRegister: result->append(asmCommands_->ld(i, seqaddr::cqrtRegister)); break;
      case Kind::cqrtDecoder: result->append(asmCommands_->ld(i, seqaddr::cqrtDecoder)); break;
      case Kind::qaRaw: result->append(asmCommands_->ld(i, seqaddr::qaRaw)); break;
      case Kind::qaProcessed: result->append(asmCommands_->ld(i, seqaddr::qaProcessed)); break;
      // Not reached, since an unmatched type has already thrown; it completes the switch over the
      // enum.
      case Kind::none: break;
    }
  }
  result->setRegisterValue(eVAR, i);
  return result;
}

// Writes the register, then announces the write through the trap mailbox. For setUserReg(3, 7) the
// sequence is: load 7, store to 3, load the notice code, store to trapRequest, load 3, store to
// trapNode, trap.
EvalResultsPtr CustomFunctions::setUserReg(const Arguments& a, const ScopePtr&) {
  checkDevice("setUserReg", devset::all);
  if (a.size() != 2) throw CustomFunctionsException(catalogueText(bmsg::setUserRegCount));
  if (!isConstKind(a[0])) throw CustomFunctionsException(catalogueText(bmsg::setUserRegFirst));
  const std::int32_t n = a[0].value.toInt();
  if (!userRegisterPasses(a[0], n)) throw CustomFunctionsValueException(catalogueText(bmsg::setUserRegRange), 1);
  auto result = makeEvalResults(eVOID);
  // Needed even when the value is a variable, because the mailbox writes below go through this
  // register.
  const std::int32_t rt = GlobalResources::newRegister();
  const auto address = static_cast<std::uint32_t>(n);
  if (a[1].varType == eVAR) {
    result->append(asmCommands_->suser(a[1].reg, address));
  } else if (isConstKind(a[1])) {
    result->append(asmCommands_->addi(rt, 0, static_cast<std::uint32_t>(a[1].value.toInt())));
    result->append(asmCommands_->suser(rt, address));
  } else {
    throw CustomFunctionsException(catalogueText(bmsg::setUserRegSecond));
  }
  // rt can be reused here because the user value has already been stored. Using a variable's own
  // register instead would overwrite the program's value.
  result->append(asmCommands_->addi(rt, 0, kUserRegisterNotice));
  result->append(asmCommands_->suser(rt, seqaddr::trapRequest));
  result->append(asmCommands_->addi(rt, 0, address));
  result->append(asmCommands_->suser(rt, seqaddr::trapNode));
  // On morzan, user register 0 is read and written back unchanged between the mailbox writes and
  // the trap. A separate register is used for it.
  if (isKind(devset::morzan)) {
    const std::int32_t rk = GlobalResources::newRegister();
    result->append(asmCommands_->luser(rk, 0));
    result->append(asmCommands_->suser(rk, 0));
  }
  // The trap must follow both mailbox writes, so that the request code and the register number are
  // in place when it is raised.
  result->append(asmCommands_->trap());
  // Concerns groups of two or more devices; a single device gets no synchronisation entry.
  if (config.deviceCount >= 2) appendCoreSync(*result);
  return result;
}

// Reads with luser into a new register and returns it as a variable. Unlike setUserReg it raises
// no trap.
EvalResultsPtr CustomFunctions::getUserReg(const Arguments& a, const ScopePtr&) {
  checkDevice("getUserReg", devset::all);
  if (a.size() != 1) throw CustomFunctionsException(catalogueText(bmsg::getUserRegCount));
  auto result = EvalResults::make();
  if (!isConstKind(a[0])) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsConst, "getUserReg"));
  const std::int32_t n = a[0].value.toInt();
  if (!userRegisterPasses(a[0], n)) throw CustomFunctionsValueException(catalogueText(bmsg::getUserRegRange), 1);
  const std::int32_t rv = GlobalResources::newRegister();
  result->append(asmCommands_->luser(rv, static_cast<std::uint32_t>(n)));
  result->setRegisterValue(eVAR, rv);
  if (isKind(devset::morzan)) {
    // A second register carries the command, because rv holds the value just read and is what the
    // caller receives.
    const std::int32_t rw = GlobalResources::newRegister();
    result->append(asmCommands_->addi(rw, 0, deviceConstants.userRegReadCommand));
    result->append(asmCommands_->suser(rw, seqaddr::waitCycles));
  }
  if (config.deviceCount >= 2) appendCoreSync(*result);
  return result;
}

EvalResultsPtr CustomFunctions::getSweeperLength(const Arguments& a, const ScopePtr& s) {
  checkDevice("getSweeperLength", devset::velmarDrosik);
  if (a.size() != 1) throw CustomFunctionsException(catalogueText(bmsg::sweeperLengthCount));
  if (!isConstKind(a[0])) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsConst, "getSweeperLength"));
  const std::int32_t k = a[0].value.toInt();
  if (k != 1 && a[0].subkind != eSUBKIND_ARG) {
    throw CustomFunctionsValueException(catalogueText(bmsg::sweeperLengthValue), 1);
  }
  const std::int32_t address = constantInt(s, k == 2 ? "AWG_USERREG_SWEEP_COUNT1" : "AWG_USERREG_SWEEP_COUNT0");
  const std::int32_t rn = GlobalResources::newRegister();
  auto result = EvalResults::make();
  // The register address comes from a predefined constant read through the scope, not from a
  // number fixed in this code.
  result->append(asmCommands_->luser(rn, static_cast<std::uint32_t>(address)));
  result->setRegisterValue(eVAR, rn);
  return result;
}

// The counter number must be known at compile time because it is part of the lcnt instruction; the
// count itself is read at run time.
EvalResultsPtr CustomFunctions::getCnt(const Arguments& a, const ScopePtr&) {
  checkDevice("getCnt", devset::morzan);
  if (a.size() != 1) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsSingleValue, "getCnt"));
  auto result = EvalResults::make();
  if (!isConstKind(a[0])) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsConst, "getCnt"));
  const std::int32_t n = a[0].value.toInt();
  // The unsigned comparison covers both ends of the range: -1 turns into 18446744073709551615 and
  // fails like any number that is too large. With a counterCount of 2, only 0 and 1 pass. A
  // function parameter skips the range check.
  const bool passes = a[0].subkind == eSUBKIND_ARG ||
                      static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) < deviceConstants.counterCount;
  if (!passes) throw CustomFunctionsValueException(catalogueText(bmsg::getCntRange), 1);
  const std::int32_t rn = GlobalResources::newRegister();
  result->append(asmCommands_->lcnt(rn, static_cast<std::uint32_t>(n)));
  result->setRegisterValue(eVAR, rn);
  return result;
}

}  // namespace vantrel
