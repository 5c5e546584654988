// Built-ins that steer the compilation rather than compute: rate and
// precompensation markers, the time trigger, compile-time messages, waveform
// locks and core synchronisation.
#include <cmath>
#include <new>

#include <locale>

#include <boost/format.hpp>

#include "utils/Statistics.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {

namespace {}  // namespace

// The rate ends up inside a marker and not in a register, so its value must be known during
// compilation and a variable is refused.
EvalResultsPtr CustomFunctions::setRate(const Arguments& a, const ScopePtr&) {
  checkDevice("setRate", devset::allButPantorQa);
  if (a.size() != 1) throw CustomFunctionsException(catalogueText(bmsg::setRateOneConst));
  if (!isConstKind(a[0])) throw CustomFunctionsException(catalogueText(bmsg::setRateNotConst));
  auto result = EvalResults::make();
  appendMarker(*result, asmCommands_->rateMarker(a[0].value.toInt()));
  return result;
}

EvalResultsPtr CustomFunctions::setPrecompClear(const Arguments& a, const ScopePtr&) {
  checkDevice("setPrecompClear", devset::morzan);
  if (a.size() != 1) throw CustomFunctionsException(catalogueText(bmsg::precompOneConst));
  if (!isConstKind(a[0])) throw CustomFunctionsException(catalogueText(bmsg::precompNotConst));
  auto result = EvalResults::make();
  // Any value that converts to a nonzero integer is reduced to 1, so 5 and 1 have the same effect.
  appendMarker(*result, asmCommands_->setPrecompMarker(a[0].value.toInt() != 0 ? 1 : 0));
  return result;
}

EvalResultsPtr CustomFunctions::now(const Arguments& a, const ScopePtr&) {
  checkDevice("now", devset::velmarDrosik);
  if (!a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsNoArguments, "now"));
  auto result = EvalResults::make();
  // Register 0 serves as the operand, so no constant has to be loaded first.
  result->append(asmCommands_->suser(0, seqaddr::timeReset));
  return result;
}

// Writes the cycle count to the timeTarget address and then waits for the time trigger. The target
// has to be written before the wait, which would otherwise run against an earlier one.
EvalResultsPtr CustomFunctions::at(const Arguments& a, const ScopePtr& s) {
  checkDevice("at", devset::velmarDrosik);
  if (a.size() != 1) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsSingleValue, "at"));
  const EvalResultValue& count = a.front();
  // A logical value only draws a warning; it is still used as the count.
  if (count.subkind == eSUBKIND_BOOL) warn(formatErrorMessage(bmsg::logicalCycleCount, "at"));
  auto result = EvalResults::make();
  if (count.varType == eVAR) {
    // A variable already lives in a register and is written from there, while a constant needs a
    // register loaded first.
    result->append(asmCommands_->suser(count.reg, seqaddr::timeTarget));
  } else if (isConstKind(count)) {
    const std::int32_t rn = loadConstant(*result, count.value.toInt());
    result->append(asmCommands_->suser(rn, seqaddr::timeTarget));
  } else {
    throw CustomFunctionsException(formatErrorMessage(bmsg::expectsSingleValue, "at"));
  }
  // The trigger constant is looked up in the scope of the call, and the one register holding it
  // serves as both operands of wtrig.
  const std::int32_t rt = loadConstant(*result, constantInt(s, "AWG_TIME_TRIGGER"));
  result->append(asmCommands_->wtrig(rt, rt));
  return result;
}

// The message is reported later, when the message entries are taken out of
// the program; it belongs to the line of the call, not to line 0.
AsmEntry CustomFunctions::messageEntry(const std::string& text, bool isError) const {
  AsmEntry entry = asmCommands_->message(text, isError);
  entry.line = asmCommands_->line;
  return entry;
}

// The user's message does not throw; it becomes an entry in the program. Exceptions leave this
// call only when the arguments or the format text are unusable.
EvalResultsPtr CustomFunctions::error(const Arguments& a, const ScopePtr&) {
  auto result = EvalResults::make();
  result->append(messageEntry(formatMessageText(a, "error"), true));
  return result;
}

EvalResultsPtr CustomFunctions::info(const Arguments& a, const ScopePtr&) {
  auto result = EvalResults::make();
  result->append(messageEntry(formatMessageText(a, "info"), false));
  return result;
}

// Fills the placeholders of the first argument with the remaining ones, in order. All values must
// be known during compilation, because the finished text is stored in the message entry.
std::string CustomFunctions::formatMessageText(const Arguments& a, const std::string& name) const {
  if (a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::singleArgument, name));
  if (a[0].varType != eSTRING) {
    throw CustomFunctionsException(
        formatErrorMessage(bmsg::invalidArgumentType, varTypeName(a[0].varType), name, 1, "string"));
  }
  const auto uninterpretable = [&name] {
    return CustomFunctionsValueException(formatErrorMessage(bmsg::formatUninterpretable, name), 0);
  };
  // Built without a text so that parsing happens inside the try block below, where its errors can
  // be translated. The classic locale keeps number output, such as the decimal point, independent
  // of the global locale.
  boost::format format(static_cast<const char*>(nullptr), std::locale::classic());
  try {
    format.parse(a[0].value.toString());
  } catch (const boost::io::format_error&) {
    // A format text the engine cannot parse is the user's text that cannot
    // be interpreted.
    throw uninterpretable();
  }
  for (std::size_t i = 1; i < a.size(); ++i) {
    const EvalResultValue& v = a[i];
    // Variables are refused, as they have no value yet. The message counts from 1, with the format
    // text as argument 1, so index 1 is reported as 2.
    if (v.varType != eSTRING && !isConstKind(v)) {
      throw CustomFunctionsException(
          formatErrorMessage(bmsg::invalidArgumentType, varTypeName(v.varType), name, i + 1, "string"));
    }
    try {
      if (v.varType == eSTRING) {
        format % v.value.toString();
      } else {
        const double d = v.value.toDouble();
        // Whole numbers are passed as integers, so 3.0 is formatted as an integer 3 while 2.5
        // stays a double.
        if (doubleEqual(d, std::round(d))) {
          format % v.value.toInt();
        } else {
          format % d;
        }
      }
    } catch (const boost::io::too_many_args&) {
      throw CustomFunctionsException(formatErrorMessage(bmsg::formatFewerArguments, name));
    } catch (const std::bad_alloc&) {
      throw;  // memory, not the text
    } catch (const std::exception&) {
      throw uninterpretable();
    }
  }
  try {
    // Missing arguments show up only here, when the text is assembled: "%d %d" with one value
    // passes the loop above and fails now.
    return format.str();
  } catch (const boost::io::too_few_args&) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::formatMoreArguments, name));
  } catch (const std::bad_alloc&) {
    throw;  // memory, not the text
  } catch (const std::exception&) {
    throw uninterpretable();
  }
}

EvalResultsPtr CustomFunctions::lock(const Arguments& a, const ScopePtr&) {
  checkDevice("lock", devset::velmarDrosik);
  return lockOrUnlock(a, true);
}

EvalResultsPtr CustomFunctions::unlock(const Arguments& a, const ScopePtr&) {
  checkDevice("unlock", devset::velmarDrosik);
  return lockOrUnlock(a, false);
}

// Shared body of lock and unlock; the flag selects the error texts and the kind of marker, while
// the checks are the same.
EvalResultsPtr CustomFunctions::lockOrUnlock(const Arguments& a, bool locking) {
  if (a.size() != 1) {
    throw CustomFunctionsException(catalogueText(locking ? bmsg::lockArgumentCount : bmsg::unlockArgumentCount));
  }
  if (a[0].varType != eWAVE) {
    throw CustomFunctionsException(catalogueText(locking ? bmsg::lockNeedsWave : bmsg::unlockNeedsWave));
  }
  const std::string waveName = a[0].value.toString();
  const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(waveName);
  // The lookup can come back empty for an unknown name, so this is tested before the waveform is
  // put into a marker.
  if (!waveform) {
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::waveformDoesNotExist, waveName), 0);
  }
  auto result = EvalResults::make();
  appendMarker(*result, locking ? asmCommands_->lockMarker(waveform) : asmCommands_->unlockMarker(waveform));
  return result;
}

EvalResultsPtr CustomFunctions::sync(const Arguments& a, const ScopePtr&) {
  checkDevice("sync", devset::allButPantorQa);
  auto result = makeEvalResults(eVOID);
  if (!a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsNoArguments, "sync"));
  // The synchronisation code is written straight into the result, which therefore has to exist
  // before this call.
  appendCoreSync(*result);
  return result;
}

}  // namespace vantrel
