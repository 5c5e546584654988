// Scopes and symbols of the Zarmo compiler. One Resources object is one scope;
// a compilation builds a tree of them on top of the static scope of the
// predefined constants. Every refusal is a ResourcesException whose text is a
// filled-in catalogue message.
#pragma once

#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/ResourcesException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/EvalResultValue.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/VarKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/Expression.hpp"
#include "vqAWG/vqAWGUtils/Value.hpp"

namespace vantrel {

enum ScopeKind : std::int32_t {
  eSCOPE_NONE = 0,
  eSCOPE_LOOP = 1,           // a loop that runs on the device
  eSCOPE_BRANCH = 2,         // a branch whose condition is a var
  eSCOPE_LOOPED_BRANCH = 3,  // a scope that was given a kind twice
};

// What the predefined constants depend on: the target device type, the
// sample rate the caller configured (NaN when none) and the device's own
// sample rate and QSync data shift.
struct PredefinedConstantsInput {
  std::int32_t deviceType = 0;
  double configuredSampleRate = std::nan("");
  double deviceSampleRate = std::nan("");
  std::uint32_t qsyncDataShift = 0;
};

class Resources : public std::enable_shared_from_this<Resources> {
 public:
  struct Variable {
    std::int32_t varType = eNOTYPE;
    std::int32_t subkind = eSUBKIND_NONE;
    Value value;
    std::int32_t reg = -1;  // register number; -1 for none
    std::string name;
    bool assigned = false;
    bool lookaheadAccess = false;  // the last getVariable reached it through a lookahead scope
  };

  class Function;

  // Scopes must be owned by a shared pointer (make_shared): they hand out
  // shared pointers to themselves to children and functions.
  Resources(std::string scopeName, const std::shared_ptr<Resources>& parentScope);
  virtual ~Resources();
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  // --- scope tree -----------------------------------------------------------
  std::shared_ptr<Resources> newScope(const std::string& suffix);
  void setParent(const std::shared_ptr<Resources>& parentScope);
  void setScopeKind(std::int32_t scopeKind);

  // --- variables -----------------------------------------------------------
  // The record of the nearest declaration, or nullptr. Valid until the next
  // declaration in the scope that holds it.
  virtual Variable* getVariable(const std::string& varName);
  bool variableExists(const std::string& varName) const;
  bool definedInScope(const std::string& varName) const;
  bool crossesRuntimeScope(const std::string& varName) const;
  std::int32_t getVarType(const std::string& varName);
  std::int32_t getVarRegister(const std::string& varName);
  void markVarAssigned(const std::string& varName);
  void checkVarReadable(const std::string& varName);

  void declareVar(const std::string& varName, std::int32_t varSubkind);
  void declareString(const std::string& varName, std::int32_t varSubkind);
  void declareConst(const std::string& varName, std::int32_t varSubkind);
  void declareCvar(const std::string& varName, std::int32_t varSubkind);
  void declareWave(const std::string& varName, std::int32_t varSubkind);
  void declareWave(const std::string& varName, const std::string& waveName);
  void declareConstValue(const std::string& varName, std::int32_t varSubkind, double number);

  void setString(const std::string& varName, const std::string& text, std::int32_t varSubkind);
  void setWave(const std::string& varName, const std::string& waveName, std::int32_t varSubkind);
  void setConst(const std::string& varName, std::int32_t varSubkind, bool firstAssignment, double number);
  void setCvar(const std::string& varName, std::int32_t varSubkind, double number);

  // requireAssigned non-zero: an unassigned variable is refused like an
  // undeclared one.
  EvalResultValue getString(const std::string& varName, int requireAssigned);
  EvalResultValue getWave(const std::string& varName, int requireAssigned);
  EvalResultValue getConstValue(const std::string& varName, int requireAssigned);
  EvalResultValue getCvar(const std::string& varName, int requireAssigned);

  // --- user functions ------------------------------------------------------
  std::shared_ptr<Function> addFunction(const std::string& functionName, const std::string& signature,
                                        std::int32_t functionReturnType);
  bool functionDefinedHere(const std::string& functionName, const std::string& signature) const;
  std::shared_ptr<Function> findFunction(const std::string& functionName, const std::string& signature) const;
  bool functionExists(const std::string& functionName, const std::string& signature) const;
  std::vector<std::string> functionAlternatives(const std::string& functionName) const;
  bool findMain() const;

  // --- return bookkeeping of function bodies --------------------------------
  std::int32_t getReturnType();
  void setReturnValue(const Value& v);
  Value getReturnValue();
  void setReturnRegister(std::int32_t registerNumber);
  std::int32_t getReturnRegister();

  // --- predefined constants -----------------------------------------------
  void declarePredefinedConstants(const PredefinedConstantsInput& input);
  // Same, from a compiler configuration (deviceType, sampleRate) and the
  // device constants (sampleRate, qsyncDataShift).
  void declarePredefinedConstants(const AWGCompilerConfig& config, const DeviceConstants& constants);

  // --- debug output --------------------------------------------------------
  // Writes this scope and, depth first, its children.
  void dump() const;
  void dump(std::ostream& os) const;
  // The text of one scope: header, dashes, variables, functions, empty line.
  static std::string describe(const Resources& scope);

  // Fields, in the order of the scope record.
  std::shared_ptr<Resources> staticScope;
  std::string name;
  std::weak_ptr<Resources> parent;
  std::int32_t kind = eSCOPE_NONE;
  std::int32_t returnType = eNOTYPE;
  Value returnValue{std::int32_t{0}};
  std::int32_t returnRegister = 0;
  bool lookahead = false;
  bool caseMatched = false;
  // Grows by the declarations; lookups index it by name, so replace it as a
  // whole only (as a function's fresh body scope does), never rename an entry.
  std::vector<Variable> variables;
  std::vector<std::shared_ptr<Function>> functions;
  std::vector<std::shared_ptr<Resources>> children;

 protected:
  Variable* findOwn(const std::string& varName);
  const Variable* findOwn(const std::string& varName) const;

 private:
  // One slot of the name index: the position in `variables` plus one (0 for
  // an empty slot) and the hash of the name at that position.
  struct IndexSlot {
    std::uint32_t positionPlusOne = 0;
    std::uint32_t hash = 0;
  };

  // Position in `variables` of the first variable of the name, or -1: a
  // plain scan in small scopes, else the name index, brought up to date
  // with the declarations made since the last lookup (and rebuilt when the
  // vector was replaced as a whole).
  std::ptrdiff_t ownPosition(const std::string& varName) const;
  // Adds the variable at `position` unless an earlier one has its name.
  void indexPosition(std::size_t position) const;

  // Open addressing over positions: the names stay in `variables`, so the
  // index holds no strings of its own and survives the vector's growth.
  mutable std::vector<IndexSlot> indexSlots_;
  mutable std::size_t indexedNames_ = 0;  // occupied slots
  mutable std::size_t indexedCount_ = 0;  // variables seen by the index
  mutable const Variable* indexedData_ = nullptr;

  Resources* functionScope();
  Variable& appendVariable(const std::string& varName, std::int32_t varType, std::int32_t varSubkind, Value v,
                           std::int32_t registerNumber, bool isAssigned);
  Variable& checkedForWrite(const std::string& varName, std::int32_t ownKind);
  Variable& checkedForRead(const std::string& varName, int requireAssigned);
};

class Resources::Function : public std::enable_shared_from_this<Resources::Function> {
 public:
  Function(std::string functionName, std::string functionSignature, std::int32_t functionReturnType,
           const std::shared_ptr<Resources>& definingScope);

  // Declares one parameter in the body scope (subkind arg) and records it.
  void addParameter(const std::string& parameterName, std::int32_t parameterKind);
  // A parameter list node declares each child in order; any other node
  // declares itself; an empty pointer declares nothing.
  void addParameters(const ExpressionPtr& node);
  // Gives the next call a clean body scope holding only the parameters.
  void renewScope();
  // var, const and cvar parameters are interchangeable; string and wave are not.
  bool matches(const std::string& otherSignature) const;
  // Keeps a deep copy of the body.
  void setBody(const ExpressionPtr& node);

  std::string name;
  std::string signature;
  std::int32_t returnType = eVOID;
  std::vector<Variable> parameters;
  std::shared_ptr<Resources> scope;
  ExpressionPtr body;
};

}  // namespace vantrel
