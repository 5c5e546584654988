/*
 * Pins the shape of the trees that the parser builds, mostly by comparing the text of astToString
 * for a short source. Where the dump leaves out a field, such as the type of a list or the side of
 * an operand, the tests walk the nodes instead. Child positions carry meaning, so absent parts
 * stay as null children and are expected as such. The remaining tests cover deep copies, the name
 * tables and nodes built by hand.
 */
#include <gtest/gtest.h>

#include "ZarmoTestSupport.hpp"

namespace vantrel::test {
namespace {

// Parses source and returns only the dump; the tree and its context end here. A message is a
// nonfatal failure, so the caller still compares the text, which is "NULL" and a line feed if no
// tree came back.
std::string dumpOf(const std::string& source) {
  RecordingContext rc;
  ExpressionPtr root = rc.parse(source);
  EXPECT_TRUE(rc.messages.empty()) << source << ": " << (rc.messages.empty() ? "" : rc.messages[0].text);
  return astToString(root);
}

// A compound assignment has no node kind of its own: x += 1 becomes x = x + 1. The target is
// marked INOUT and the x that is read on the right is marked IN.
TEST(ZarmoSyntaxTreeDump, CompoundAssignment) {
  EXPECT_EQ(dumpOf("x += 1;"),
            "eOPERATOR (=)  (line: 1)\n"
            "|-eVARIABLE = x [INOUT]  (line: 1)\n"
            "`-eOPERATOR (+)  (line: 1)\n"
            "  |-eVARIABLE = x [IN]  (line: 1)\n"
            "  `-eVALUE = 1 (VALUE)  (line: 1)\n");
}

// The plain item a shows its type, while b, which has an initial value, sits under an assignment
// and shows none. Strings keep their quotes and backslashes in the tree.
TEST(ZarmoSyntaxTreeDump, DeclarationsStringsAndCommands) {
  EXPECT_EQ(dumpOf("var a, b = 2;\nstring s = \"q\\\"x\";\nbreak;"),
            // The list is made when the second item is reduced, before the
            // third is read.
            "eSTMTLIST  (line: 2)\n"
            "|-eDECLLIST  (line: 1)\n"
            "| |-eVARIABLE = a (var) [INOUT]  (line: 1)\n"
            "| `-eOPERATOR (=)  (line: 1)\n"
            "|   |-eVARIABLE = b [IN]  (line: 1)\n"
            "|   `-eVALUE = 2 (VALUE)  (line: 1)\n"
            "|-eOPERATOR (=)  (line: 2)\n"
            "| |-eVARIABLE = s [IN]  (line: 2)\n"
            "| `-eVALUE = \"q\\\"x\" (STRING)  (line: 2)\n"
            "`-eCOMMAND (eBREAK)????  (line: 3)\n");
}

// Arguments come in three shapes, and code that walks a call must handle them all: none is a null
// second child, a single one is that child itself, and several are wrapped in an eARGLIST.
TEST(ZarmoSyntaxTreeDump, CallsAndEmptyChildren) {
  EXPECT_EQ(dumpOf("f(); g(1); h(1, 2.5, 'a');"),
            "eSTMTLIST  (line: 1)\n"
            "|-eFUNCTIONCALL  (line: 1)\n"
            "| |-eVARIABLE = f [INOUT]  (line: 1)\n"
            "| `-NULL\n"
            "|-eFUNCTIONCALL  (line: 1)\n"
            "| |-eVARIABLE = g [INOUT]  (line: 1)\n"
            "| `-eVALUE = 1 (VALUE)  (line: 1)\n"
            "`-eFUNCTIONCALL  (line: 1)\n"
            "  |-eVARIABLE = h [INOUT]  (line: 1)\n"
            "  `-eARGLIST  (line: 1)\n"
            "    |-eVALUE = 1 (VALUE)  (line: 1)\n"
            "    |-eVALUE = 2.5 (VALUE)  (line: 1)\n"
            "    `-eVALUE = 'a' (STRING)  (line: 1)\n");
}

// The header is an eFUNCTIONCALL with the name as its only child, whereas a call such as f() has a
// second, null child. A parameter given as a bare type becomes an eVARIABLETYPE, a body of one
// statement stands without a list around it, and the return type comes last.
TEST(ZarmoSyntaxTreeDump, FunctionDefinition) {
  EXPECT_EQ(dumpOf("var f(var a, const) { return a; }"),
            "eFUNCTION  (line: 1)\n"
            "|-eFUNCTIONCALL  (line: 1)\n"
            "| `-eVARIABLE = f [INOUT]  (line: 1)\n"
            "|-ePARAMLIST  (line: 1)\n"
            "| |-eVARIABLE = a (var) [INOUT]  (line: 1)\n"
            "| `-eVARIABLETYPE = const  (line: 1)\n"
            "|-eCOMMAND (eRETURN)  (line: 1)\n"
            "| `-eVARIABLE = a [INOUT]  (line: 1)\n"
            "`-eVARIABLETYPE = var  (line: 1)\n");
}

// The else belongs to the nearer if, so the outer one stays an eIF with two children. Empty parts
// of a for header keep their places, which leaves the body at index 3. A case without a statement
// has a null body, and default is an eCASE with a null label.
TEST(ZarmoSyntaxTreeDump, ControlFlow) {
  EXPECT_EQ(dumpOf("if (a) if (b) x; else y;\nfor (;;) z;\nswitch (c) { case 1: case 2: x; default: }"),
            // The outer if needs the next token (an else?) before it is built.
            "eSTMTLIST  (line: 2)\n"
            "|-eCOMMAND (eIF)  (line: 2)\n"
            "| |-eVARIABLE = a [INOUT]  (line: 1)\n"
            "| `-eCOMMAND (eIFELSE)  (line: 1)\n"
            "|   |-eVARIABLE = b [INOUT]  (line: 1)\n"
            "|   |-eVARIABLE = x [INOUT]  (line: 1)\n"
            "|   `-eVARIABLE = y [INOUT]  (line: 1)\n"
            "|-eCOMMAND (eFOR)  (line: 2)\n"
            "| |-NULL\n"
            "| |-NULL\n"
            "| |-NULL\n"
            "| `-eVARIABLE = z [INOUT]  (line: 2)\n"
            "`-eCOMMAND (eSWITCH)  (line: 3)\n"
            "  |-eVARIABLE = c [INOUT]  (line: 3)\n"
            "  `-eSTMTLIST  (line: 3)\n"
            "    |-eCOMMAND (eCASE)  (line: 3)\n"
            "    | |-eVALUE = 1 (VALUE)  (line: 3)\n"
            "    | `-NULL\n"
            "    |-eCOMMAND (eCASE)  (line: 3)\n"
            "    | |-eVALUE = 2 (VALUE)  (line: 3)\n"
            "    | `-eVARIABLE = x [INOUT]  (line: 3)\n"
            "    `-eCOMMAND (eCASE)  (line: 3)\n"
            "      |-NULL\n"
            "      `-NULL\n");
}

// Two sources that must give the same dump. Line numbers are part of the dump, so both need the
// same line layout.
struct ShapeCase {
  const char* a;
  const char* b;
};

class ZarmoSameTree : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ZarmoSameTree, BothSourcesGiveOneTree) { EXPECT_EQ(dumpOf(GetParam().a), dumpOf(GetParam().b)); }

// Parentheses and nested braces leave no nodes behind, which lets a bracketed source spell out the
// expected grouping. Subtraction groups to the left: 10 - 3 - 2 has to mean 5 and not 9. In the
// long chain each operator binds tighter than the one before it, so == binds tighter than &.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ZarmoSameTree,
    ::testing::Values(ShapeCase{"{ a; b; } c;", "a; b; c;"}, ShapeCase{"a = b = 1;", "a = (b = 1);"},
                      ShapeCase{"a - b - c;", "(a - b) - c;"},
                      ShapeCase{"a || b && c | d ^ e & f == g < h << i + j * -k;",
                                "a || (b && (c | (d ^ (e & (f == (g < (h << (i + (j * (-k))))))))));"}));

TEST(ZarmoSyntaxTreeShape, OperatorsAndUnaryCommands) {
  RecordingContext rc;
  ExpressionPtr root = rc.parse("x++; ++x; -x; a - b; a >> b; a << b; x[1][2]; f(1)(2); var v[3][];");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->kind, eSTMTLIST);
  const auto& s = root->children;
  // Fatal on purpose: the checks below index up to s[8].
  ASSERT_EQ(s.size(), 9u);
  // Postfix and prefix share one operator kind and differ only in the null side: x++ has its
  // operand in child 0, ++x in child 1. A unary minus is a command, not an operator.
  EXPECT_EQ(s[0]->operatorKind, eOP_INC);
  EXPECT_EQ(s[0]->children[0]->name, "x");
  EXPECT_EQ(s[0]->children[1], nullptr);
  EXPECT_EQ(s[1]->children[0], nullptr);
  EXPECT_EQ(s[1]->children[1]->name, "x");
  EXPECT_EQ(s[2]->kind, eCOMMAND);
  EXPECT_EQ(s[2]->commandKind, eNEG);
  EXPECT_EQ(s[3]->kind, eOPERATOR);
  EXPECT_EQ(s[3]->operatorKind, eOP_SUB);
  EXPECT_EQ(operatorName(s[4]->operatorKind), ">>");
  EXPECT_EQ(operatorName(s[5]->operatorKind), "<<");
  // Repeated indexes and calls nest to the left. The outer node of x[1][2] holds the last index,
  // and its child 0 is x[1].
  EXPECT_EQ(s[6]->kind, eARRAY);
  EXPECT_EQ(s[6]->children[0]->kind, eARRAY);
  EXPECT_EQ(s[7]->kind, eFUNCTIONCALL);
  EXPECT_EQ(s[7]->children[0]->kind, eFUNCTIONCALL);
  EXPECT_EQ(s[8]->kind, eARRAY);
  // For var v[3][] the outermost node carries the type. Its index is null for the empty brackets,
  // and the 3 sits one level further in.
  EXPECT_EQ(s[8]->varType, eVAR);
  EXPECT_EQ(s[8]->children[1], nullptr);
  EXPECT_EQ(s[8]->children[0]->children[1]->value, 3.0);
}

TEST(ZarmoSyntaxTreeShape, DeclarationLineIsTheLineAtItsEnd) {
  RecordingContext rc;
  ExpressionPtr root = rc.parse("var a,\n b,\n c\n\n;");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->kind, eDECLLIST);
  EXPECT_EQ(root->line, 2);  // made when the second comma was read
  EXPECT_EQ(root->varType, eNOTYPE);
  ASSERT_EQ(root->children.size(), 3u);
  for (const auto& d : root->children) {
    EXPECT_EQ(d->line, 5);
    EXPECT_EQ(d->varType, eVAR);
  }
}

TEST(ZarmoSyntaxTreeShape, ForWithDeclarationAndCaseBodies) {
  RecordingContext rc;
  // A case takes just the first statement after its colon, so y becomes a sibling and the root has
  // four children. The parser accepts a case outside a switch and an assignment to a constant, so
  // code working on the tree can't assume either is ruled out.
  ExpressionPtr root = rc.parse("for (var i = 0; i < 3; i++) x; case 1: x; y; 1 = 2;");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.size(), 4u);
  const ExpressionPtr& loop = root->children[0];
  EXPECT_EQ(loop->commandKind, eFOR);
  // The type of var i = 0 is found on the loop's first child, the node for the whole declaration
  // with its initial value.
  EXPECT_EQ(loop->children[0]->varType, eVAR);
  EXPECT_EQ(loop->children[2]->operatorKind, eOP_INC);
  EXPECT_EQ(root->children[1]->commandKind, eCASE);
  EXPECT_EQ(root->children[1]->children[1]->name, "x");
  EXPECT_EQ(root->children[2]->name, "y");
  EXPECT_EQ(root->children[3]->operatorKind, eOP_ASSIGN);
}

TEST(ZarmoSyntaxTreeClone, DeepCopyKeepsFieldsAndEmptyChildren) {
  RecordingContext rc;
  ExpressionPtr root = rc.parse("f(); x += 1; for (;;) { }");
  ASSERT_NE(root, nullptr);
  ExpressionPtr copy = Expression::clone(root);
  // Equal dumps show the same shape and printed fields. They can't show that the nodes are
  // separate, hence the pointer checks and the rename below, which must not reach the original.
  EXPECT_EQ(astToString(copy), astToString(root));
  EXPECT_NE(copy.get(), root.get());
  EXPECT_NE(copy->children[0].get(), root->children[0].get());
  EXPECT_EQ(copy->children[0]->children[1], nullptr);
  copy->children[1]->children[0]->name = "changed";
  EXPECT_EQ(root->children[1]->children[0]->name, "x");
  EXPECT_EQ(Expression::clone(nullptr), nullptr);
}

// The tables differ at their edges. Codes outside the range give empty text for kinds, commands
// and operators, but varTypeName falls back to "notype", the same text as for 0. The "none" values
// differ too: eNOCMD has a name, eOP_NONE has not.
TEST(ZarmoSyntaxTreeNames, UnknownCodesGiveEmptyText) {
  EXPECT_EQ(kindName(eVALUE), "eVALUE");
  EXPECT_EQ(kindName(13), "");
  EXPECT_EQ(kindName(-1), "");
  EXPECT_EQ(commandName(eNOCMD), "eNOCMD");
  EXPECT_EQ(commandName(17), "");
  EXPECT_EQ(operatorName(eOP_NONE), "");
  EXPECT_EQ(operatorName(eOP_OR), "||");
  EXPECT_EQ(operatorName(22), "");
  EXPECT_EQ(varTypeName(0), "notype");
  EXPECT_EQ(varTypeName(7), "notype");
  EXPECT_EQ(varTypeName(eCVAR), "cvar");
}

TEST(ZarmoSyntaxTreeDump, AccessMarksAndUnknownKinds) {
  auto node = std::make_shared<Expression>(eVARIABLE, 4);
  node->name = "v";
  node->access = kAccessOut;
  EXPECT_EQ(astToString(node), "eVARIABLE = v [OUT]  (line: 4)\n");
  auto label = std::make_shared<Expression>(eLABEL, 2);
  EXPECT_EQ(astToString(label), "eLABEL????  (line: 2)\n");
  EXPECT_EQ(astToString(nullptr), "NULL\n");
}

}  // namespace
}  // namespace vantrel::test
