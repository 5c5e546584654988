// The syntax tree of a Zarmo program: one node type for statements,
// declarations, expressions and the program itself, told apart by a kind and,
// for statements and operators, by a sub-code.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/zarmo/VarType.hpp"

namespace vantrel {

enum ExpressionKind : std::int32_t {
  eCOMMAND = 0,
  eFUNCTION = 1,
  eFUNCTIONCALL = 2,
  eVARIABLE = 3,
  eOPERATOR = 4,
  eARRAY = 5,
  eARGLIST = 6,
  eDECLLIST = 7,
  ePARAMLIST = 8,
  eSTMTLIST = 9,
  eLABEL = 10,
  eVARIABLETYPE = 11,
  eVALUE = 12,
};

enum CommandKind : std::int32_t {
  eIF = 0,
  eIFELSE = 1,
  eSWITCH = 2,
  eCASE = 3,
  eFOR = 4,
  eWHILE = 5,
  eDOWHILE = 6,
  eREPEAT = 7,
  eCONDEXPR = 8,
  eCONTINUE = 9,
  eBREAK = 10,
  eRETURN = 11,
  eNEG = 12,
  ePOS = 13,
  eINV = 14,
  eNOT = 15,
  eNOCMD = 16,
};

enum OperatorKind : std::int32_t {
  eOP_ADD = 0,      // + and +=
  eOP_SUB = 1,      // - (two operands) and -=
  eOP_MUL = 2,      // * and *=
  eOP_DIV = 3,      // / and /=
  eOP_MOD = 4,      // % and %=
  eOP_SHR = 5,      // >> and >>=
  eOP_SHL = 6,      // << and <<=
  eOP_GT = 7,       // >
  eOP_LT = 8,       // <
  eOP_LE = 9,       // <=
  eOP_GE = 10,      // >=
  eOP_EQ = 11,      // ==
  eOP_NE = 12,      // !=
  eOP_INC = 13,     // ++ (prefix or postfix)
  eOP_DEC = 14,     // -- (prefix or postfix)
  eOP_BITAND = 15,  // & and &=
  eOP_BITOR = 16,   // | and |=
  eOP_BITXOR = 17,  // ^ and ^=
  eOP_AND = 18,     // &&
  eOP_OR = 19,      // ||
  eOP_ASSIGN = 20,  // =, outer node of compound assignments and initialisers
  eOP_NONE = 21,
};

// Values of Expression::access.
inline constexpr std::int32_t kAccessAssignTarget = 0;  // dumped as [IN]
inline constexpr std::int32_t kAccessOut = 1;           // dumped as [OUT]
inline constexpr std::int32_t kAccessDefault = 2;       // dumped as [INOUT]

struct Expression;
using ExpressionPtr = std::shared_ptr<Expression>;

struct Expression {
  std::int32_t kind = eVALUE;
  std::int32_t line = 0;
  double value = 0.0;
  std::string name;
  std::vector<ExpressionPtr> children;  // an entry may be empty
  std::int32_t operatorKind = eOP_NONE;
  std::int32_t commandKind = eNOCMD;
  std::int32_t varType = eNOTYPE;
  std::int32_t access = kAccessDefault;

  Expression() = default;
  Expression(std::int32_t k, std::int32_t l) : kind(k), line(l) {}
  Expression(const Expression&) = default;  // shallow: children are shared
  Expression& operator=(const Expression&) = default;
  // Tears the subtree down without recursion, so that very long operator
  // chains (a+a+a+...) cannot exhaust the stack when they are released, and
  // without allocating.
  ~Expression();

  // Deep copy: every field, every child cloned in turn, empty children kept.
  static ExpressionPtr clone(const ExpressionPtr& node);

 private:
  // The next node of a teardown's work list; empty outside ~Expression.
  ExpressionPtr teardownNext_;
};

// Names of the codes as the dump prints them; other codes give "".
std::string kindName(std::int32_t kind);
std::string operatorName(std::int32_t op);
std::string commandName(std::int32_t command);

// Writes the tree dump of node (lines prefixed for nested children).
void printAst(std::ostream& os, const ExpressionPtr& node, const std::string& prefix = "");
std::string astToString(const ExpressionPtr& node);

}  // namespace vantrel
