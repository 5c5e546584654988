// State shared by the Zarmo scanner, the parser and the syntax-tree builders:
// the current line, the comment state, the failed flag and the hook through
// which lexical and syntax errors reach the compiler's message list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vqAWG/vqAWGCompilerLib/zarmo/Expression.hpp"

namespace vantrel {

class ParserContext {
 public:
  using ReportHook = std::function<void(int line, const std::string& text)>;

  ParserContext() = default;

  // Clears the flags and sets the line to 1 (the hook stays).
  void reset();
  void setReportHook(ReportHook hook) { hook_ = std::move(hook); }

  // Hands text to the hook with the current line; without a hook the text is
  // logged as a warning that nobody tracks.
  void report(const std::string& text);
  // report(text), then the failed flag.
  void syntaxError(const std::string& text);

  std::int32_t line() const { return line_; }
  void nextLine() { ++line_; }
  bool failed() const { return failed_; }
  void setFailed() { failed_ = true; }
  // Memory ran out in the scanner, the parser or a builder: the parse ended
  // and failed, and the failure is the process's, not the program's (the
  // parse step raises std::bad_alloc for it).
  bool outOfMemory() const { return outOfMemory_; }
  void setOutOfMemory() noexcept {
    outOfMemory_ = true;
    failed_ = true;
  }

  // Comment state machine. Each operation does nothing when the other kind of
  // comment is open.
  bool isSkipping() const { return skip_; }
  bool inLineComment() const { return lineComment_; }
  bool inBlockComment() const { return blockComment_; }
  void beginLineComment();
  void endLineComment();
  void beginBlockComment();
  void endBlockComment();

  // --- Syntax-tree builders ------------------------------------------------
  // Nodes travel as raw owning pointers because they live on the parser's
  // value stack between reductions. Every node argument is adopted as a child
  // as soon as a builder is called, also when the builder then fails (for
  // lack of memory): the caller never frees an argument it passed in. A
  // null argument becomes an empty child. The result is owned by the caller,
  // unless the builder returns one of its arguments.
  Expression* newValueNode(double value);
  Expression* newStringNode(std::string_view text);
  Expression* newVariableNode(std::string_view name);
  Expression* newTypeNode(VarType type);
  Expression* newOperatorNode(Expression* left, Expression* right, std::int32_t op);
  Expression* newCompoundAssignment(Expression* target, Expression* operand, std::int32_t op);
  Expression* newPairNode(std::int32_t kind, Expression* a, Expression* b);
  Expression* newArrayNode(Expression* array, Expression* index);
  Expression* appendArgument(Expression* list, Expression* item);
  Expression* appendDeclarator(Expression* list, Expression* item);
  Expression* appendParameter(Expression* list, Expression* item);
  Expression* appendStatement(Expression* list, Expression* item);
  Expression* newFunctionCallNode(Expression* callee, Expression* arguments);
  Expression* newFunctionNode(Expression* declarator, Expression* body, Expression* type);
  // A null operand gives a command without children.
  Expression* newCommandNode(CommandKind command, Expression* operand = nullptr);
  Expression* newIfNode(Expression* e, Expression* s);
  Expression* newIfElseNode(Expression* e, Expression* s, Expression* t);
  Expression* newSwitchNode(Expression* e, Expression* body);
  Expression* newCaseNode(Expression* v, Expression* s);
  Expression* newConditionalNode(Expression* e, Expression* a, Expression* b);
  Expression* newForNode(Expression* init, Expression* cond, Expression* step, Expression* body);
  Expression* newWhileNode(Expression* e, Expression* s);
  Expression* newRepeatNode(Expression* n, Expression* s);
  Expression* newDoWhileNode(Expression* s, Expression* e);
  // Copies the type node's kind into the declarator (or every declarator of
  // an eDECLLIST), stamps the current line on them and frees the type node
  // unless keep is set.
  Expression* applyDeclarationType(Expression* target, Expression* type, bool keep = false);

 private:
  Expression* newCommand(CommandKind command, std::initializer_list<Expression*> operands);
  Expression* append(std::int32_t listKind, Expression* list, Expression* item);

  ReportHook hook_;
  bool skip_ = false;
  bool lineComment_ = false;
  bool blockComment_ = false;
  bool failed_ = false;
  bool outOfMemory_ = false;
  std::int32_t line_ = 1;
};

}  // namespace vantrel
