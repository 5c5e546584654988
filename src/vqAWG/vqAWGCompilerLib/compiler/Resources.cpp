#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"

#include <algorithm>
#include <iostream>
#include <locale>
#include <sstream>
#include <string_view>
#include <utility>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kInvalidArgumentType = 67;
constexpr std::int32_t kConstModified = 32;
constexpr std::int32_t kVarArgumentWithReturn = 166;
constexpr std::int32_t kAlreadyDefined = 167;
constexpr std::int32_t kReturnOutsideFunction = 169;
constexpr std::int32_t kCanNotRead = 170;
constexpr std::int32_t kCanNotWrite = 171;
constexpr std::int32_t kUninitializedVariable = 172;
constexpr std::int32_t kUnknownVariable = 173;
constexpr std::int32_t kRuntimeDependentWrite = 222;
// Scopes with fewer variables are scanned; larger ones looked up by name.
constexpr std::size_t kIndexedScopeVariables = 16;

// The hash the name index files a name under.
std::uint32_t nameHash(const std::string& varName) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(varName));
}

// Every refusal of the symbol table carries the filled-in catalogue text. The
// argument count is checked so that no user ever sees a bare "%1%".
template <class... Args>
[[noreturn]] void refuse(std::int32_t id, const Args&... args) {
  if (catalogueArgumentCount(id) != static_cast<int>(sizeof...(Args))) {
    throw std::logic_error("message " + std::to_string(id) + " raised with a wrong number of arguments");
  }
  VQ_THROW(ResourcesException(formatErrorMessage(id, args...)));
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

const char* scopeKindWord(std::int32_t scopeKind) {
  switch (scopeKind) {
    case eSCOPE_LOOP: return "Loop";
    case eSCOPE_BRANCH: return "Branch";
    case eSCOPE_LOOPED_BRANCH: return "LoopedBranch";
    default: return "";
  }
}

}  // namespace

// ----------------------------------------------------------------------------
// Scope tree

Resources::Resources(std::string scopeName, const std::shared_ptr<Resources>& parentScope)
    : name(std::move(scopeName)), parent(parentScope) {
  if (parentScope) staticScope = parentScope->staticScope;
}

Resources::~Resources() = default;

std::shared_ptr<Resources> Resources::newScope(const std::string& suffix) {
  auto child = std::make_shared<Resources>(name + ":" + suffix, shared_from_this());
  children.push_back(child);
  return child;
}

void Resources::setParent(const std::shared_ptr<Resources>& parentScope) { parent = parentScope; }

void Resources::setScopeKind(std::int32_t scopeKind) {
  kind = (kind == eSCOPE_NONE) ? scopeKind : eSCOPE_LOOPED_BRANCH;
}

// ----------------------------------------------------------------------------
// Variables

std::ptrdiff_t Resources::ownPosition(const std::string& varName) const {
  if (variables.size() < kIndexedScopeVariables) {
    for (std::size_t i = 0; i < variables.size(); ++i) {
      if (variables[i].name == varName) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  if (indexedData_ != variables.data() || indexedCount_ > variables.size()) {
    indexSlots_.clear();
    indexedNames_ = 0;
    indexedCount_ = 0;
  }
  for (; indexedCount_ < variables.size(); ++indexedCount_) indexPosition(indexedCount_);
  indexedData_ = variables.data();
  const std::uint32_t hash = nameHash(varName);
  const std::size_t mask = indexSlots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexSlot& slot = indexSlots_[i];
    if (slot.positionPlusOne == 0) return -1;
    if (slot.hash == hash && variables[slot.positionPlusOne - 1].name == varName) {
      return static_cast<std::ptrdiff_t>(slot.positionPlusOne - 1);
    }
  }
}

void Resources::indexPosition(std::size_t position) const {
  // At most half the slots in use, so every probe ends at an empty slot.
  if (2 * (indexedNames_ + 1) > indexSlots_.size()) {
    std::vector<IndexSlot> old(std::max<std::size_t>(2 * indexSlots_.size(), 4 * kIndexedScopeVariables));
    old.swap(indexSlots_);
    const std::size_t mask = indexSlots_.size() - 1;
    for (const IndexSlot& slot : old) {
      if (slot.positionPlusOne == 0) continue;
      std::size_t i = slot.hash & mask;
      while (indexSlots_[i].positionPlusOne != 0) i = (i + 1) & mask;
      indexSlots_[i] = slot;
    }
  }
  const std::string& varName = variables[position].name;
  const std::uint32_t hash = nameHash(varName);
  const std::size_t mask = indexSlots_.size() - 1;
  std::size_t i = hash & mask;
  for (; indexSlots_[i].positionPlusOne != 0; i = (i + 1) & mask) {
    const IndexSlot& slot = indexSlots_[i];
    // The first variable of a name wins, as in the scan.
    if (slot.hash == hash && variables[slot.positionPlusOne - 1].name == varName) return;
  }
  indexSlots_[i] = IndexSlot{static_cast<std::uint32_t>(position + 1), hash};
  ++indexedNames_;
}

Resources::Variable* Resources::findOwn(const std::string& varName) {
  const std::ptrdiff_t at = ownPosition(varName);
  return at < 0 ? nullptr : &variables[static_cast<std::size_t>(at)];
}

const Resources::Variable* Resources::findOwn(const std::string& varName) const {
  const std::ptrdiff_t at = ownPosition(varName);
  return at < 0 ? nullptr : &variables[static_cast<std::size_t>(at)];
}

Resources::Variable* Resources::getVariable(const std::string& varName) {
  if (Variable* own = findOwn(varName)) {
    own->lookaheadAccess = lookahead;
    return own;
  }
  if (auto up = parent.lock()) {
    Variable* found = up->getVariable(varName);
    if (found && lookahead) found->lookaheadAccess = true;
    return found;
  }
  return staticScope ? staticScope->getVariable(varName) : nullptr;
}

bool Resources::variableExists(const std::string& varName) const {
  if (findOwn(varName)) return true;
  if (auto up = parent.lock()) return up->variableExists(varName);
  return staticScope && staticScope->variableExists(varName);
}

bool Resources::definedInScope(const std::string& varName) const {
  if (findOwn(varName)) return true;
  return staticScope && staticScope->variableExists(varName);
}

bool Resources::crossesRuntimeScope(const std::string& varName) const {
  if (findOwn(varName)) return kind != eSCOPE_NONE;
  if (auto up = parent.lock()) return up->crossesRuntimeScope(varName) || kind != eSCOPE_NONE;
  return false;
}

std::int32_t Resources::getVarType(const std::string& varName) {
  const Variable* v = getVariable(varName);
  if (!v) refuse(kUnknownVariable, varName);
  return v->varType;
}

std::int32_t Resources::getVarRegister(const std::string& varName) {
  Variable* v = getVariable(varName);
  if (!v) refuse(kUninitializedVariable, varName);
  if (v->reg < 1) v->reg = GlobalResources::newRegister();
  return v->reg;
}

void Resources::markVarAssigned(const std::string& varName) {
  Variable* v = getVariable(varName);
  if (!v) refuse(kUninitializedVariable, varName);
  if (v->varType != eVAR) refuse(kCanNotWrite, "var", varTypeName(v->varType));
  v->assigned = true;
}

void Resources::checkVarReadable(const std::string& varName) {
  const Variable* v = getVariable(varName);
  if (!v || !v->assigned) refuse(kUninitializedVariable, varName);
  if (v->varType == eSTRING) refuse(kCanNotRead, "string", "var");
}

Resources::Variable& Resources::appendVariable(const std::string& varName, std::int32_t varType,
                                               std::int32_t varSubkind, Value v, std::int32_t registerNumber,
                                               bool isAssigned) {
  if (definedInScope(varName)) refuse(kAlreadyDefined, varName);
  Variable record;
  record.varType = varType;
  record.subkind = varSubkind;
  record.value = std::move(v);
  record.reg = registerNumber;
  record.name = varName;
  record.assigned = isAssigned;
  record.lookaheadAccess = false;
  // Growth moves the records but not their positions: an index that was up
  // to date stays valid.
  const bool indexCurrent = indexedData_ != nullptr && indexedData_ == variables.data();
  variables.push_back(std::move(record));
  if (indexCurrent) indexedData_ = variables.data();
  return variables.back();
}

void Resources::declareVar(const std::string& varName, std::int32_t varSubkind) {
  // The register is taken only once the name is known to be free.
  if (definedInScope(varName)) refuse(kAlreadyDefined, varName);
  appendVariable(varName, eVAR, eSUBKIND_NONE, Value(std::int32_t{0}), GlobalResources::newRegister(),
                 varSubkind == eSUBKIND_ARG);
}

void Resources::declareString(const std::string& varName, std::int32_t varSubkind) {
  appendVariable(varName, eSTRING, varSubkind, Value(std::string()), -1, varSubkind == eSUBKIND_ARG);
}

void Resources::declareConst(const std::string& varName, std::int32_t varSubkind) {
  appendVariable(varName, eCONST, varSubkind, Value(std::int32_t{0}), -1, varSubkind == eSUBKIND_ARG);
}

void Resources::declareCvar(const std::string& varName, std::int32_t varSubkind) {
  appendVariable(varName, eCVAR, varSubkind, Value(std::int32_t{0}), -1, varSubkind == eSUBKIND_ARG);
}

void Resources::declareWave(const std::string& varName, std::int32_t varSubkind) {
  appendVariable(varName, eWAVE, varSubkind, Value(std::string()), -1, true);
}

void Resources::declareWave(const std::string& varName, const std::string& waveName) {
  appendVariable(varName, eWAVE, eSUBKIND_NONE, Value(waveName), -1, true);
}

void Resources::declareConstValue(const std::string& varName, std::int32_t varSubkind, double number) {
  appendVariable(varName, eCONST, varSubkind, Value(number), -1, true);
}

Resources::Variable& Resources::checkedForWrite(const std::string& varName, std::int32_t ownKind) {
  Variable* v = getVariable(varName);
  if (!v) refuse(kUninitializedVariable, varName);
  if (v->varType != ownKind) refuse(kCanNotWrite, varTypeName(ownKind), varTypeName(v->varType));
  if (crossesRuntimeScope(varName)) refuse(kRuntimeDependentWrite, varTypeName(ownKind));
  return *v;
}

void Resources::setString(const std::string& varName, const std::string& text, std::int32_t varSubkind) {
  Variable& v = checkedForWrite(varName, eSTRING);
  if (!v.lookaheadAccess) {
    v.value = Value(text);
    v.subkind = varSubkind;
  }
  v.assigned = true;
}

void Resources::setWave(const std::string& varName, const std::string& waveName, std::int32_t varSubkind) {
  Variable& v = checkedForWrite(varName, eWAVE);
  if (!v.lookaheadAccess) {
    v.value = Value(waveName);
    v.subkind = varSubkind;
  }
  v.assigned = true;
}

// g++ 12 cannot tell that moving a Value holding a double never reads the
// string alternative of its variant and reports -Wmaybe-uninitialized on the
// two numeric assignments below; the warning is false, so it is muted here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void Resources::setConst(const std::string& varName, std::int32_t varSubkind, bool firstAssignment, double number) {
  Variable& v = checkedForWrite(varName, eCONST);
  if (v.assigned && !firstAssignment) refuse(kConstModified);
  if (!v.lookaheadAccess) {
    v.value = Value(number);
    v.subkind = varSubkind;
  }
  v.assigned = true;
}

void Resources::setCvar(const std::string& varName, std::int32_t varSubkind, double number) {
  Variable& v = checkedForWrite(varName, eCVAR);
  if (!v.lookaheadAccess) {
    v.value = Value(number);
    v.subkind = varSubkind;
  }
  v.assigned = true;
}

#pragma GCC diagnostic pop

Resources::Variable& Resources::checkedForRead(const std::string& varName, int requireAssigned) {
  Variable* v = getVariable(varName);
  if (!v || (requireAssigned != 0 && !v->assigned)) refuse(kUninitializedVariable, varName);
  return *v;
}

EvalResultValue Resources::getString(const std::string& varName, int requireAssigned) {
  const Variable& v = checkedForRead(varName, requireAssigned);
  if (v.varType != eSTRING) refuse(kCanNotRead, "var", varTypeName(v.varType));
  return EvalResultValue{v.varType, v.subkind, Value(v.value.toString()), -1};
}

EvalResultValue Resources::getWave(const std::string& varName, int requireAssigned) {
  const Variable& v = checkedForRead(varName, requireAssigned);
  if (v.varType != eWAVE) refuse(kCanNotRead, varTypeName(v.varType), "wave");
  return EvalResultValue{v.varType, v.subkind, Value(v.value.toString()), -1};
}

EvalResultValue Resources::getConstValue(const std::string& varName, int requireAssigned) {
  const Variable& v = checkedForRead(varName, requireAssigned);
  if (v.varType != eCONST) refuse(kCanNotWrite, "const", varTypeName(v.varType));
  return EvalResultValue{v.varType, v.subkind, v.value, -1};
}

EvalResultValue Resources::getCvar(const std::string& varName, int requireAssigned) {
  const Variable& v = checkedForRead(varName, requireAssigned);
  if (v.varType != eCVAR) refuse(kCanNotWrite, "CVAR", varTypeName(v.varType));
  return EvalResultValue{v.varType, v.subkind, v.value, -1};
}

// ----------------------------------------------------------------------------
// User functions

std::shared_ptr<Resources::Function> Resources::addFunction(const std::string& functionName,
                                                            const std::string& signature,
                                                            std::int32_t functionReturnType) {
  if (functionDefinedHere(functionName, signature)) refuse(kAlreadyDefined, functionName);
  auto function = std::make_shared<Function>(functionName, signature, functionReturnType, shared_from_this());
  functions.push_back(function);
  return function;
}

bool Resources::functionDefinedHere(const std::string& functionName, const std::string& signature) const {
  return std::any_of(functions.begin(), functions.end(), [&](const std::shared_ptr<Function>& f) {
    return f->name == functionName && f->matches(signature);
  });
}

std::shared_ptr<Resources::Function> Resources::findFunction(const std::string& functionName,
                                                             const std::string& signature) const {
  for (const auto& f : functions) {
    if (f->name == functionName && f->matches(signature)) return f;
  }
  if (auto up = parent.lock()) return up->findFunction(functionName, signature);
  return nullptr;
}

bool Resources::functionExists(const std::string& functionName, const std::string& signature) const {
  if (!signature.empty()) return findFunction(functionName, signature) != nullptr;
  for (const auto& f : functions) {
    if (f->name == functionName) return true;
  }
  if (auto up = parent.lock()) return up->functionExists(functionName, signature);
  return false;
}

std::vector<std::string> Resources::functionAlternatives(const std::string& functionName) const {
  std::vector<std::string> out;
  for (const Resources* s = this; s != nullptr;) {
    for (const auto& f : s->functions) {
      if (f->name == functionName) out.push_back(f->name + f->signature);
    }
    auto up = s->parent.lock();
    s = up.get();  // the tree keeps every ancestor alive while this scope lives
  }
  return out;
}

bool Resources::findMain() const {
  return std::any_of(functions.begin(), functions.end(),
                     [](const std::shared_ptr<Function>& f) { return f->name == "main"; });
}

// ----------------------------------------------------------------------------
// Return bookkeeping

Resources* Resources::functionScope() {
  Resources* s = this;
  std::shared_ptr<Resources> hold;  // keeps the scope being inspected alive
  while (s->returnType == eNOTYPE) {
    hold = s->parent.lock();
    if (!hold) refuse(kReturnOutsideFunction);
    s = hold.get();
  }
  return s;
}

std::int32_t Resources::getReturnType() { return functionScope()->returnType; }

void Resources::setReturnValue(const Value& v) {
  if (lookahead) return;
  if (returnType != eNOTYPE) {
    returnValue = v;
    return;
  }
  if (auto up = parent.lock()) {
    up->setReturnValue(v);
    return;
  }
  refuse(kReturnOutsideFunction);
}

Value Resources::getReturnValue() { return functionScope()->returnValue; }

void Resources::setReturnRegister(std::int32_t registerNumber) {
  Resources* target = functionScope();  // refuses before anything is changed
  std::shared_ptr<Resources> hold;
  for (Resources* s = this;; s = hold.get()) {
    s->returnRegister = registerNumber;
    if (s == target) break;
    hold = s->parent.lock();
  }
}

std::int32_t Resources::getReturnRegister() { return functionScope()->returnRegister; }

// ----------------------------------------------------------------------------
// Debug output

std::string Resources::describe(const Resources& scope) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << "scope " << scope.name << " (" << static_cast<const void*>(&scope) << ", " << scopeKindWord(scope.kind)
     << (scope.lookahead ? " L" : "") << ")\n";
  os << "------------------------------------\n";
  // A record without a usable value (a parameter before its first call) must
  // not abort the dump.
  auto asText = [](const Value& v) -> std::string {
    try {
      return v.toString();
    } catch (const std::exception&) {
      return "?";
    }
  };
  auto asDouble = [](std::ostream& out, const Value& v) {
    try {
      out << v.toDouble();
    } catch (const std::exception&) {
      out << "?";
    }
  };
  for (const Variable& v : scope.variables) {
    switch (v.varType) {
      case eVAR: os << "v: " << v.name << "(Reg: " << v.reg << ")\n"; break;
      case eSTRING: os << "s: " << v.name << " -> " << asText(v.value) << "\n"; break;
      case eCONST:
        os << "c: " << v.name << " -> ";
        asDouble(os, v.value);
        os << "\n";
        break;
      case eWAVE: os << "w: " << v.name << " -> " << asText(v.value) << "\n"; break;
      case eCVAR:
        os << "cv:" << v.name << " -> ";
        asDouble(os, v.value);
        os << "\n";
        break;
      default: os << "?: " << v.name << "\n"; break;
    }
  }
  for (const auto& f : scope.functions) os << "f: " << f->name << f->signature << "\n";
  os << "\n";
  return os.str();
}

void Resources::dump() const { dump(std::cout); }

void Resources::dump(std::ostream& os) const {
  // Iterative depth-first walk: deeply nested programs must not exhaust the stack.
  std::vector<const Resources*> pending{this};
  while (!pending.empty()) {
    const Resources* s = pending.back();
    pending.pop_back();
    os << describe(*s);
    for (auto it = s->children.rbegin(); it != s->children.rend(); ++it) pending.push_back(it->get());
  }
}

// ----------------------------------------------------------------------------
// Function

Resources::Function::Function(std::string functionName, std::string functionSignature, std::int32_t functionReturnType,
                              const std::shared_ptr<Resources>& definingScope)
    : name(std::move(functionName)), signature(std::move(functionSignature)), returnType(functionReturnType) {
  scope = std::make_shared<Resources>(name, definingScope);
  scope->returnType = returnType;
}

void Resources::Function::addParameter(const std::string& parameterName, std::int32_t parameterKind) {
  switch (parameterKind) {
    case eVAR:
      if (returnType != eVOID && returnType != eVAR) refuse(kVarArgumentWithReturn, name, varTypeName(returnType));
      scope->declareVar(parameterName, eSUBKIND_ARG);
      break;
    case eSTRING: scope->declareString(parameterName, eSUBKIND_ARG); break;
    case eCONST: scope->declareConst(parameterName, eSUBKIND_ARG); break;
    case eWAVE: scope->declareWave(parameterName, std::int32_t{eSUBKIND_ARG}); break;
    case eCVAR: scope->declareCvar(parameterName, eSUBKIND_ARG); break;
    default:
      refuse(kInvalidArgumentType, varTypeName(parameterKind), name, parameterName, "const, cvar, string, wave or var");
  }
  Variable record;
  record.varType = parameterKind;
  record.subkind = eSUBKIND_NONE;
  record.value = Value();
  record.reg = -1;
  record.name = parameterName;
  record.assigned = true;
  record.lookaheadAccess = false;
  parameters.push_back(std::move(record));
}

void Resources::Function::addParameters(const ExpressionPtr& node) {
  if (!node) return;
  if (node->kind == ePARAMLIST) {
    for (const ExpressionPtr& child : node->children) {
      if (child) addParameter(child->name, child->varType);
    }
    return;
  }
  addParameter(node->name, node->varType);
}

void Resources::Function::renewScope() {
  const std::int32_t oldReturnType = scope->returnType;
  const Value oldReturnValue = scope->returnValue;
  const std::int32_t oldReturnRegister = scope->returnRegister;
  const std::shared_ptr<Resources> oldParent = scope->parent.lock();
  std::shared_ptr<Resources> oldStatic = scope->staticScope;

  auto fresh = std::make_shared<Resources>(name + signature, oldParent);
  fresh->staticScope = std::move(oldStatic);
  fresh->variables = parameters;
  fresh->returnType = oldReturnType;
  fresh->returnValue = oldReturnValue;
  fresh->returnRegister = oldReturnRegister;
  scope = std::move(fresh);
}

bool Resources::Function::matches(const std::string& otherSignature) const {
  if (otherSignature.size() < 3 && signature.size() < 3) return true;
  auto normalise = [](const std::string& s) { return replaceAll(replaceAll(s, "cvar", "const"), "const", "var"); };
  return normalise(signature) == normalise(otherSignature);
}

void Resources::Function::setBody(const ExpressionPtr& node) { body = Expression::clone(node); }

}  // namespace vantrel
