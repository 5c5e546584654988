#include "vqAWG/vqAWGCompilerLib/zarmo/Expression.hpp"

#include <array>
#include <locale>
#include <sstream>
#include <utility>

namespace vantrel {

std::string varTypeName(std::int32_t type) {
  static const std::array<const char*, 7> names = {"notype", "void", "var", "string", "const", "wave", "cvar"};
  if (type < 1 || type > 6) return names[0];
  return names[static_cast<std::size_t>(type)];
}

Expression::~Expression() {
  // Children that only this node holds are detached onto a work list; their
  // own children follow the same way, so destruction never recurses deeper
  // than one level. Nodes still shared elsewhere keep their children. The
  // list runs through the nodes' own teardown links: a destructor takes no
  // memory (it may run while a failed allocation unwinds).
  ExpressionPtr pending;
  const auto detach = [&pending](std::vector<ExpressionPtr>& nodes) noexcept {
    for (auto& child : nodes) {
      if (child && child.use_count() == 1) {
        child->teardownNext_ = std::move(pending);
        pending = std::move(child);
      }
    }
  };
  detach(children);
  while (pending) {
    const ExpressionPtr node = std::move(pending);
    pending = std::move(node->teardownNext_);
    detach(node->children);
  }
}

ExpressionPtr Expression::clone(const ExpressionPtr& node) {
  if (!node) return nullptr;
  // Iterative deep copy: each work item is a source node and the place in the
  // copy that receives its clone.
  auto copyFields = [](const Expression& src) {
    auto out = std::make_shared<Expression>();
    out->kind = src.kind;
    out->line = src.line;
    out->value = src.value;
    out->name = src.name;
    out->operatorKind = src.operatorKind;
    out->commandKind = src.commandKind;
    out->varType = src.varType;
    out->access = src.access;
    out->children.resize(src.children.size());
    return out;
  };
  ExpressionPtr root = copyFields(*node);
  std::vector<std::pair<const Expression*, Expression*>> work{{node.get(), root.get()}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    for (std::size_t i = 0; i < src->children.size(); ++i) {
      const ExpressionPtr& child = src->children[i];
      if (!child) continue;
      dst->children[i] = copyFields(*child);
      work.emplace_back(child.get(), dst->children[i].get());
    }
  }
  return root;
}

std::string kindName(std::int32_t kind) {
  static const std::array<const char*, 13> names = {
      "eCOMMAND",  "eFUNCTION",  "eFUNCTIONCALL", "eVARIABLE", "eOPERATOR",     "eARRAY", "eARGLIST",
      "eDECLLIST", "ePARAMLIST", "eSTMTLIST",     "eLABEL",    "eVARIABLETYPE", "eVALUE"};
  if (kind < 0 || kind >= static_cast<std::int32_t>(names.size())) return {};
  return names[static_cast<std::size_t>(kind)];
}

std::string operatorName(std::int32_t op) {
  static const std::array<const char*, 22> names = {"+",  "-",  "*",  "/",  "%", ">>", "<<", ">",  "<",  "<=", ">=",
                                                    "==", "!=", "++", "--", "&", "|",  "^",  "&&", "||", "=",  ""};
  if (op < 0 || op >= static_cast<std::int32_t>(names.size())) return {};
  return names[static_cast<std::size_t>(op)];
}

std::string commandName(std::int32_t command) {
  static const std::array<const char*, 17> names = {
      "eIF",       "eIFELSE", "eSWITCH", "eCASE", "eFOR", "eWHILE", "eDOWHILE", "eREPEAT", "eCONDEXPR",
      "eCONTINUE", "eBREAK",  "eRETURN", "eNEG",  "ePOS", "eINV",   "eNOT",     "eNOCMD"};
  if (command < 0 || command >= static_cast<std::int32_t>(names.size())) return {};
  return names[static_cast<std::size_t>(command)];
}

namespace {

void printNodeLine(std::ostream& os, const Expression& node) {
  os << kindName(node.kind);
  if (node.kind == eOPERATOR) os << " (" << operatorName(node.operatorKind) << ")";
  if (node.kind == eCOMMAND) os << " (" << commandName(node.commandKind) << ")";
  if (node.children.empty()) {
    switch (node.kind) {
      case eVARIABLE:
        os << " = " << node.name;
        if (node.varType != eNOTYPE) os << " (" << varTypeName(node.varType) << ")";
        if (node.access == kAccessOut) {
          os << " [OUT]";
        } else if (node.access == kAccessAssignTarget) {
          os << " [IN]";
        } else {
          os << " [INOUT]";
        }
        break;
      case eVARIABLETYPE: os << " = " << varTypeName(node.varType); break;
      case eVALUE:
        if (node.varType == eSTRING) {
          os << " = " << node.name << " (STRING)";
        } else {
          os << " = " << node.value << " (VALUE)";
        }
        break;
      default: os << "????"; break;
    }
  }
  os << "  (line: " << node.line << ")\n";
}

}  // namespace

void printAst(std::ostream& os, const ExpressionPtr& node, const std::string& prefix) {
  // Depth-first with an explicit stack; each item is a node and the prefix
  // its own children get.
  struct Item {
    const Expression* node;
    std::string prefix;
  };
  if (!node) {
    os << "NULL\n";
    return;
  }
  std::vector<Item> stack{{node.get(), prefix}};
  // Branch lines ("|-" / "`-") are written just before the child they lead to.
  std::vector<std::string> leads{""};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    std::string lead = std::move(leads.back());
    leads.pop_back();
    os << lead;
    if (item.node == nullptr) {
      os << "NULL\n";
      continue;
    }
    printNodeLine(os, *item.node);
    const auto& children = item.node->children;
    for (std::size_t i = children.size(); i-- > 0;) {
      const bool last = i + 1 == children.size();
      stack.push_back({children[i].get(), item.prefix + (last ? "  " : "| ")});
      leads.push_back(item.prefix + (last ? "`-" : "|-"));
    }
  }
}

std::string astToString(const ExpressionPtr& node) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  printAst(os, node);
  return os.str();
}

}  // namespace vantrel
