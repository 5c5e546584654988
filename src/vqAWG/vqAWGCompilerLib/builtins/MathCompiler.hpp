// The compile-time math functions of the sequencer language (abs to sum):
// they take constant arguments and fold to a constant, never to code. One
// MathCompiler belongs to each built-in library; it is read-only after
// construction.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

// A math function refused its argument(s); the text is a catalogue message.
class MathCompilerException : public std::exception {
 public:
  explicit MathCompilerException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "MathCompiler Exception" : message_.c_str(); }

 private:
  std::string message_;
};

class MathCompiler {
 public:
  using Single = double (*)(double);
  using ListFunction = double (*)(const std::vector<double>&);

  // One single-argument function: the computation and the test that refuses
  // an argument outside its domain (null when every argument is accepted).
  struct SingleEntry {
    Single compute;
    bool (*refuses)(double);
  };

  MathCompiler();

  // Whether `name` is a math function callable with `argumentCount`
  // arguments: a single-argument function with exactly one, a list function
  // with at least one. With `anyCount` set the name alone decides.
  bool exists(const std::string& name, std::size_t argumentCount, bool anyCount) const;

  // The value of the function for the arguments. Raises MathCompilerException
  // with message 131 (domain), 132 (a single-argument function with another
  // count), 133 (pow without exactly two values) or 210 (unknown name).
  double call(const std::string& name, const std::vector<double>& arguments) const;

 private:
  std::map<std::string, SingleEntry> single_;
  std::map<std::string, ListFunction> lists_;
};

}  // namespace vantrel
