/*
 * Checks that the node factory covers the value type codes: the wave and vector codes give nodes
 * of the right type, each known code gives some node, and codes outside the set are refused by
 * name. The type is established through accept(), since the factory hands out nodes through their
 * common interface.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"

namespace vantrel::test {
namespace {

// Records which visit position a node dispatches to.
class PositionVisitor final : public CoreNodeVisitor {
 public:
  // The numbers are labels shared with the table of cases below; two overrides with the same
  // number would hide a mix-up between their types.
  void visit(vqData<CorePwaWave>&) override { position = 10; }
  void visit(vqData<CoreScopeWave>&) override { position = 11; }
  void visit(vqData<CoreVectorData>&) override { position = 17; }
  void visit(vqData<XlsWaveformVectorData>&) override { position = 21; }
  void visit(vqData<XlsResultLoggerVectorData>&) override { position = 22; }
  void visit(vqData<XlsScopeVectorData>&) override { position = 23; }
  void visit(vqData<XlsDemodulatorVectorData>&) override { position = 24; }
  int position = -1;
};

TEST(NodeFactoryPayloads, MakesEveryWaveAndVectorNode) {
  struct Case {
    std::uint32_t code;
    int position;
    bool timestamped;
  };
  // Codes 4, 35 and 36 all give a scope node, and of these only 4 comes without timestamps.
  for (const Case& c :
       {Case{4, 11, false}, Case{35, 11, true}, Case{36, 11, true}, Case{8, 10, true}, Case{67, 17, true},
        Case{69, 21, true}, Case{70, 22, true}, Case{71, 23, true}, Case{72, 24, true}}) {
    auto node = makeEmptyNode(c.code, 6);
    ASSERT_NE(node, nullptr) << c.code;
    EXPECT_EQ(node->chunkCount(), 1u) << c.code;
    EXPECT_EQ(node->isTimestamped(), c.timestamped) << c.code;
    // Made anew for each case, so a node that reaches none of the overrides leaves -1 and not the
    // previous position.
    PositionVisitor visitor;
    node->accept(visitor);
    EXPECT_EQ(visitor.position, c.position) << c.code;
  }
}

TEST(NodeFactoryPayloads, EveryValueTypeCodeHasANode) {
  for (std::uint32_t code : {1u,  2u,  3u,  4u,  5u,  6u,  7u,  8u,  16u, 32u, 33u, 34u, 35u,
                             36u, 38u, 46u, 47u, 48u, 50u, 67u, 68u, 69u, 70u, 71u, 72u}) {
    EXPECT_NO_THROW((void)makeEmptyNode(code, 6)) << code;
  }
  // 64 to 66 lie directly below the valid 67, and 73 directly above the valid 72, so both edges of
  // that block are tested.
  for (std::uint32_t code : {0u, 64u, 65u, 66u, 73u}) {
    try {
      (void)makeEmptyNode(code, 6);
      // Reached only when the call returns; without it a missing exception would go unnoticed.
      ADD_FAILURE() << code;
    } catch (const VQException& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unknown node type (" + std::to_string(code) + "). Consider to upgrade the Talvex API.");
    }
  }
}

}  // namespace
}  // namespace vantrel::test
