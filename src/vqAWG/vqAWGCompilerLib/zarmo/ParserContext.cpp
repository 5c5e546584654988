#include "vqAWG/vqAWGCompilerLib/zarmo/ParserContext.hpp"

#include <array>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "logging/Logging.hpp"

namespace vantrel {

namespace {

using Owned = std::unique_ptr<Expression>;

// Appends adopted children; the node is still owned by a unique_ptr, so a
// failure on the way frees it and every child not yet attached.
void attach(Expression& node, std::vector<Owned>& owned) {
  node.children.reserve(node.children.size() + owned.size());
  for (auto& child : owned) node.children.emplace_back(std::move(child));
}

}  // namespace

void ParserContext::reset() {
  skip_ = false;
  lineComment_ = false;
  blockComment_ = false;
  failed_ = false;
  outOfMemory_ = false;
  line_ = 1;
}

void ParserContext::report(const std::string& text) {
  if (hook_) {
    hook_(line_, text);
    return;
  }
  LogRecord(logging::warning) << "Line " << line_ << ": Warning not tracked: " << text;
}

void ParserContext::syntaxError(const std::string& text) {
  // The flag first: a hook that fails must not leave the parse looking good.
  failed_ = true;
  report(text);
}

void ParserContext::beginLineComment() {
  if (blockComment_) return;
  skip_ = true;
  lineComment_ = true;
}

void ParserContext::endLineComment() {
  if (blockComment_) return;
  skip_ = false;
  lineComment_ = false;
}

void ParserContext::beginBlockComment() {
  if (lineComment_) return;
  skip_ = true;
  blockComment_ = true;
}

void ParserContext::endBlockComment() {
  if (lineComment_) return;
  skip_ = false;
  blockComment_ = false;
}

Expression* ParserContext::newValueNode(double value) {
  auto node = std::make_unique<Expression>(eVALUE, line_);
  node->value = value;
  return node.release();
}

Expression* ParserContext::newStringNode(std::string_view text) {
  auto node = std::make_unique<Expression>(eVALUE, line_);
  node->name.assign(text);
  node->varType = eSTRING;
  return node.release();
}

Expression* ParserContext::newVariableNode(std::string_view name) {
  auto node = std::make_unique<Expression>(eVARIABLE, line_);
  node->name.assign(name);
  return node.release();
}

Expression* ParserContext::newTypeNode(VarType type) {
  auto node = std::make_unique<Expression>(eVARIABLETYPE, line_);
  node->varType = type;
  return node.release();
}

Expression* ParserContext::newOperatorNode(Expression* left, Expression* right, std::int32_t op) {
  std::vector<Owned> owned;
  Owned l(left), r(right);
  owned.reserve(2);
  owned.push_back(std::move(l));
  owned.push_back(std::move(r));
  auto node = std::make_unique<Expression>(eOPERATOR, line_);
  node->operatorKind = op;
  attach(*node, owned);
  return node.release();
}

Expression* ParserContext::newCompoundAssignment(Expression* target, Expression* operand, std::int32_t op) {
  Owned t(target), o(operand);
  // The copy shares target's children and keeps its marks; the grammar then
  // marks target itself (the inner left operand) as the assignment target.
  Owned copy = t ? std::make_unique<Expression>(*t) : nullptr;
  Owned inner(newOperatorNode(t.release(), o.release(), op));
  return newOperatorNode(copy.release(), inner.release(), eOP_ASSIGN);
}

Expression* ParserContext::newPairNode(std::int32_t kind, Expression* a, Expression* b) {
  std::vector<Owned> owned;
  Owned oa(a), ob(b);
  owned.reserve(2);
  owned.push_back(std::move(oa));
  owned.push_back(std::move(ob));
  auto node = std::make_unique<Expression>(kind, line_);
  attach(*node, owned);
  return node.release();
}

Expression* ParserContext::newArrayNode(Expression* array, Expression* index) {
  return newPairNode(eARRAY, array, index);
}

Expression* ParserContext::append(std::int32_t listKind, Expression* list, Expression* item) {
  if (list != nullptr && list->kind == listKind) {
    Owned l(list), adopted(item);  // both freed if the list cannot grow
    l->children.emplace_back(std::move(adopted));
    return l.release();
  }
  return newPairNode(listKind, list, item);
}

Expression* ParserContext::appendArgument(Expression* list, Expression* item) { return append(eARGLIST, list, item); }
Expression* ParserContext::appendDeclarator(Expression* list, Expression* item) {
  return append(eDECLLIST, list, item);
}
Expression* ParserContext::appendParameter(Expression* list, Expression* item) {
  return append(ePARAMLIST, list, item);
}
Expression* ParserContext::appendStatement(Expression* list, Expression* item) { return append(eSTMTLIST, list, item); }

Expression* ParserContext::newFunctionCallNode(Expression* callee, Expression* arguments) {
  return newPairNode(eFUNCTIONCALL, callee, arguments);
}

Expression* ParserContext::newFunctionNode(Expression* declarator, Expression* body, Expression* type) {
  Owned d(declarator), b(body), t(type);
  auto node = std::make_unique<Expression>(eFUNCTION, line_);
  const std::size_t moved = d && d->children.size() > 1 ? d->children.size() - 1 : 0;
  node->children.reserve(3 + moved);
  Expression* decl = d.get();
  node->children.emplace_back(std::move(d));
  if (moved > 0) {
    for (std::size_t i = 1; i < decl->children.size(); ++i) {
      node->children.push_back(std::move(decl->children[i]));
    }
    decl->children.resize(1);
  }
  node->children.emplace_back(std::move(b));
  node->children.emplace_back(std::move(t));
  return node.release();
}

Expression* ParserContext::newCommand(CommandKind command, std::initializer_list<Expression*> operands) {
  std::array<Owned, 4> owned;  // adopted before anything can fail
  std::size_t count = 0;
  for (Expression* e : operands) owned[count++].reset(e);
  auto node = std::make_unique<Expression>(eCOMMAND, line_);
  node->commandKind = command;
  node->children.reserve(count);
  for (std::size_t i = 0; i < count; ++i) node->children.emplace_back(std::move(owned[i]));
  return node.release();
}

Expression* ParserContext::newCommandNode(CommandKind command, Expression* operand) {
  if (operand == nullptr) return newCommand(command, {});
  return newCommand(command, {operand});
}

Expression* ParserContext::newIfNode(Expression* e, Expression* s) { return newCommand(eIF, {e, s}); }
Expression* ParserContext::newIfElseNode(Expression* e, Expression* s, Expression* t) {
  return newCommand(eIFELSE, {e, s, t});
}
Expression* ParserContext::newSwitchNode(Expression* e, Expression* body) { return newCommand(eSWITCH, {e, body}); }
Expression* ParserContext::newCaseNode(Expression* v, Expression* s) { return newCommand(eCASE, {v, s}); }
Expression* ParserContext::newConditionalNode(Expression* e, Expression* a, Expression* b) {
  return newCommand(eCONDEXPR, {e, a, b});
}
Expression* ParserContext::newForNode(Expression* init, Expression* cond, Expression* step, Expression* body) {
  return newCommand(eFOR, {init, cond, step, body});
}
Expression* ParserContext::newWhileNode(Expression* e, Expression* s) { return newCommand(eWHILE, {e, s}); }
Expression* ParserContext::newRepeatNode(Expression* n, Expression* s) { return newCommand(eREPEAT, {n, s}); }
Expression* ParserContext::newDoWhileNode(Expression* s, Expression* e) { return newCommand(eDOWHILE, {s, e}); }

Expression* ParserContext::applyDeclarationType(Expression* target, Expression* type, bool keep) {
  Owned typeOwner(keep ? nullptr : type);
  if (target == nullptr || type == nullptr) return target;
  if (target->kind == eDECLLIST) {
    for (auto& child : target->children) {
      if (child) applyDeclarationType(child.get(), type, true);
    }
    return target;
  }
  target->varType = type->varType;
  target->line = line_;
  return target;
}

}  // namespace vantrel
