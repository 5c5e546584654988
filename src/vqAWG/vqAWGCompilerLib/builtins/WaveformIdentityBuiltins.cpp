// setID (and its other names), generate (the body of every waveform function
// called by name) and randomSeed.
#include <limits>
#include <random>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

// The distribution spans the full 64-bit range, so it joins several of the device's 32-bit words
// into one seed. std::random_device throws if the source cannot be opened.
void seedRandomEngineFromDevice(std::mt19937_64& engine) {
  std::random_device device("/dev/urandom");
  std::uniform_int_distribution<std::uint64_t> anyWord(0, std::numeric_limits<std::uint64_t>::max());
  engine.seed(anyWord(device));
}

// A var already sits in a register, which sdi takes directly. A const or cvar must first be loaded
// into one, and that load has to go into the result ahead of the sdi that reads it.
EvalResultsPtr CustomFunctions::setID(const Arguments& a, const ScopePtr&) {
  checkDevice("setID", devset::allButPantorQa);
  const auto refuse = [] { return CustomFunctionsException(formatErrorMessage(bmsg::expectsSingleValue, "setID")); };
  if (a.size() != 1) throw refuse();
  auto result = EvalResults::make();
  const EvalResultValue& id = a.front();
  if (id.varType == eVAR) {
    result->append(asmCommands_->sdi(id.reg));
  } else if (id.varType == eCONST || id.varType == eCVAR) {
    const std::int32_t t = loadConstant(*result, id.value.toInt());
    result->append(asmCommands_->sdi(t));
  } else {
    throw refuse();
  }
  return result;
}

// The first argument names the waveform function and the rest are its parameters, which must be
// known at compile time.
EvalResultsPtr CustomFunctions::generate(const Arguments& a, const ScopePtr&) {
  if (a.empty() || a[0].varType != eSTRING) {
    throw CustomFunctionsException(catalogueText(bmsg::generateNeedsString));
  }
  const std::string name = a[0].value.toString();
  if (a.size() == 1) throw CustomFunctionsException(formatErrorMessage(bmsg::withoutArguments, name));
  auto result = EvalResults::make();
  std::vector<Value> values;
  values.reserve(a.size() - 1);
  for (std::size_t i = 1; i < a.size(); ++i) {
    const EvalResultValue& v = a[i];
    if (v.varType == eVAR) throw CustomFunctionsException(formatErrorMessage(bmsg::noVarArguments, name));
    // Stops at the first such parameter, so later arguments are not checked in this pass. The
    // returned wave carries eSUBKIND_ARG too, which lets a play call around it see it as
    // unresolved and skip the lookup.
    if (v.subkind == eSUBKIND_ARG) {
      // A parameter of a user function whose body is being defined: nothing
      // to generate yet.
      result->setValue(EvalResultValue{eWAVE, eSUBKIND_ARG, Value(std::string()), -1});
      return result;
    }
    values.push_back(v.value);
  }
  if (!waveformGenerator_) throw CustomFunctionsValueException(formatErrorMessage(bmsg::unknownFunction, name), 0);
  try {
    return waveformGenerator_->generateResult(name, values);
  } catch (const WaveformGeneratorException& e) {
    throw CustomFunctionsException(e.what());
  } catch (const WaveformGeneratorValueException& e) {
    // Converts a number counted from 1 to an index counted from 0: 3 becomes 2, while zero or a
    // negative number falls back to 0.
    throw CustomFunctionsValueException(e.what(),
                                        e.argumentNumber > 0 ? static_cast<std::uint64_t>(e.argumentNumber - 1) : 0);
  }
}

// Acts during compilation and adds no instructions to its result. The new seed holds for this
// thread until the next GlobalResources is constructed, which restores the fixed one.
EvalResultsPtr CustomFunctions::randomSeed(const Arguments& a, const ScopePtr&) {
  checkDevice("randomSeed", devset::allButPantorQa);
  if (!a.empty())
    throw CustomFunctionsException(formatErrorMessage(bmsg::argumentCountGiven, "randomSeed", 0, a.size()));
  seedRandomEngineFromDevice(GlobalResources::initRandomEngine());
  return EvalResults::make();
}

}  // namespace vantrel
