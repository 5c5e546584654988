// Set tasks: a value for a module parameter that comes from outside the
// module (the C API's module set calls) arrives with a static type while the
// parameter's kind is known only at run time. The module's set operation
// wraps parameter and value into a task, queues it on the module's set queue
// and the module thread runs it: the task converts the value and calls the
// parameter's own set (silent false), or throws VQTypeMismatchException
// "Cannot set a <value> to a <type> module parameter for the node <path>.".
//
// Accepted pairs: integer and double values for double and integer
// parameters; text for text parameters; vector data for vector parameters
// (elements converted to the parameter's element type; complex or unknown
// element types give an empty vector). Everything else is refused, complex
// values by every kind.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "threading/TaskQueue.hpp"

namespace vantrel {

class ModuleParam;
class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;
class ModuleParamCoreAdvisorWave;
template <class T>
class ModuleParamVector;
struct CoreVectorData;

namespace detail {

// Double dispatch on the parameter kind: ModuleParam::accept calls the
// operation for its kind. The generic operation is reached only by a kind
// that does not override accept.
class ModuleParamVisitor {
 public:
  virtual void visit(ModuleParam& param) = 0;
  virtual void visit(ModuleParamDouble& param) = 0;
  virtual void visit(ModuleParamInt& param) = 0;
  virtual void visit(ModuleParamString& param) = 0;
  virtual void visit(ModuleParamCoreAdvisorWave& param) = 0;
  virtual void visit(ModuleParamVector<std::uint8_t>& param) = 0;
  virtual void visit(ModuleParamVector<std::uint16_t>& param) = 0;
  virtual void visit(ModuleParamVector<std::uint32_t>& param) = 0;
  virtual void visit(ModuleParamVector<std::uint64_t>& param) = 0;
  virtual void visit(ModuleParamVector<float>& param) = 0;
  virtual void visit(ModuleParamVector<double>& param) = 0;

 protected:
  ~ModuleParamVisitor() = default;
};

// The task for one value. It owns its parameter pointer and its value until
// it has run; destroying it unrun touches nothing. The text is moved in; the
// vector data copy shares the caller's element buffer (it is only read).
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, std::int64_t value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, double value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, std::complex<double> value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, std::string value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, const CoreVectorData& value);

}  // namespace detail

// The elements of vector data read as elementType (usually the data's own),
// one double each, in order: unsigned integers as unsigned, text bytes as
// signed characters. Complex and unknown element types and data without a
// buffer give an empty vector; trailing bytes that fill no element are ignored.
std::vector<double> vectorDataToDoubles(std::uint32_t elementType, const CoreVectorData& data);

}  // namespace vantrel
