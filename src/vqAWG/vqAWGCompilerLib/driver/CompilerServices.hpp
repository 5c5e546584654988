// What the evaluator needs of the libraries that sit beside it: the built-in
// function library, the waveform function library and the caller's cancel
// query, with the exceptions through which they refuse. The libraries
// implement these interfaces; the compiler holds them by shared_ptr.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/compiler/CompileCancelCallback.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/EvalResultValue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/EvalResults.hpp"
#include "vqAWG/vqAWGUtils/Value.hpp"

namespace vantrel {

class AsmCommands;
class Resources;
class StaticResources;

// A failed compilation; the messages recorded up to then stay readable.
class CompilerException : public std::exception {
 public:
  explicit CompilerException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "Compiler Exception" : message_.c_str(); }

 private:
  std::string message_;
};

// A built-in refused its arguments (count or kinds).
class CustomFunctionsException : public std::exception {
 public:
  explicit CustomFunctionsException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override {
    return message_.empty() ? "CustomFunctions Exception" : message_.c_str();
  }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A built-in refused the value of one argument. `position` is the argument's
// place in the built-in's argument values; `name` is empty when raised and
// filled by the call evaluator with the caller's variable name.
class CustomFunctionsValueException : public CustomFunctionsException {
 public:
  CustomFunctionsValueException(std::string message, std::uint64_t argumentPosition)
      : CustomFunctionsException(std::move(message)), position(argumentPosition) {}
  std::uint64_t position;
  std::string name;
};

class WaveformGeneratorException : public std::exception {
 public:
  explicit WaveformGeneratorException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override {
    return message_.empty() ? "WaveformGenerator Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// A waveform function refused the value of one argument. `argumentNumber` is
// the argument's 1-based position, 0 when no single argument is at fault.
class WaveformGeneratorValueException : public std::exception {
 public:
  explicit WaveformGeneratorValueException(std::string message = {}, std::int64_t argument = 0)
      : argumentNumber(argument), message_(std::move(message)) {}
  const char* what() const noexcept override {
    return message_.empty() ? "WaveformGenerator Value Exception" : message_.c_str();
  }

  std::int64_t argumentNumber;

 private:
  std::string message_;
};

// The built-in functions of the language (device commands, compile-time math
// and the waveform functions reached by name).
class BuiltinFunctions {
 public:
  virtual ~BuiltinFunctions() = default;
  // Whether the name is a built-in. Never fails.
  virtual bool exists(const std::string& name) const = 0;
  // Runs the built-in: its instructions, result values, prefetch node and
  // waveform. Raises CustomFunctionsException, CustomFunctionsValueException
  // or WavetableException.
  virtual EvalResultsPtr call(const std::string& name, const std::vector<EvalResultValue>& arguments,
                              const std::shared_ptr<Resources>& scope) = 0;
  // The static scope of the compilation, set before evaluation.
  virtual void setStaticResources(const std::shared_ptr<StaticResources>& resources) = 0;
  // The device nodes the program writes: pairs (register address, number of
  // 32-bit words of the value), once per node, in order of first write.
  virtual std::vector<std::uint32_t> nodeAddresses() const = 0;
  // Called once by the Compiler's constructor: the instruction builders it
  // keeps at the current source line, and its warning channel (a warning at
  // the current line). Both stay valid as long as the Compiler lives.
  virtual void attach(std::shared_ptr<AsmCommands> /*commands*/, std::function<void(const std::string&)> /*warning*/) {}
};

// The waveform functions used by the wave operators ("add", "multiply",
// "scale", "rect"): the result holds one wave value naming the (possibly
// reused) waveform. Raises WaveformGeneratorException or
// WaveformGeneratorValueException.
class WaveformFunctions {
 public:
  virtual ~WaveformFunctions() = default;
  // Whether the name is a waveform function. Never fails.
  virtual bool exists(const std::string& /*function*/) const { return false; }
  virtual EvalResultsPtr generateResult(const std::string& function, const std::vector<Value>& arguments) = 0;
};

}  // namespace vantrel
