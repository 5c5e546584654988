/*
 * Pins down the behaviour nodes share whatever their sample type: what the factory makes of a
 * value type code, what the base operations do on a double node and on the null node, and how
 * accept() reaches a visitor. Refusals are compared by their text, which messageOf extracts from
 * the exception, so rewording a message breaks these tests. Nodes built directly start without
 * chunks, while nodes from the factory come with one, and several expectations depend on that
 * difference.
 */
#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"
#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"

namespace vantrel {
namespace {

using test::DoubleNode;

// A call that returns normally yields a marker text, so a missing exception shows up as a failed
// comparison. Anything thrown that does not derive from std::exception passes through and fails
// the test.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(NodeFactoryTest, BuildsScalarNodesWithOneFreshChunk) {
  struct Case {
    std::uint32_t code;
    bool timestamped;
    int visitPosition;
  };
  // Node types without an override here leave `at` at -1, so a wrong dispatch cannot match an
  // expected position.
  struct Position : CoreNodeVisitor {
    int at = -1;
    void visit(vqData<CoreDouble>&) override { at = 8; }
    void visit(vqData<CoreInteger>&) override { at = 3; }
    void visit(vqData<CoreComplex>&) override { at = 9; }
  };
  // Codes 1 and 32 reach the same visit and differ only in being timestamped; 2 and 33 pair up
  // likewise for integers.
  for (const Case c : {Case{1, false, 8}, Case{32, true, 8}, Case{2, false, 3}, Case{33, true, 3}, Case{34, true, 9}}) {
    auto node = makeEmptyNode(c.code, 6);
    EXPECT_EQ(node->chunkCount(), 1u) << c.code;
    // empty() asks for chunks and allChunksEmpty() for samples, so one fresh chunk answers false
    // to the first and true to the second.
    EXPECT_FALSE(node->empty());
    EXPECT_TRUE(node->allChunksEmpty());
    EXPECT_EQ(node->isTimestamped(), c.timestamped) << c.code;
    EXPECT_DOUBLE_EQ(node->timeBase(), 1.0 / 210e6);
    EXPECT_TRUE(node->path().empty());
    EXPECT_FALSE(node->isMarked() || node->isEquisampled());
    Position visitor;
    node->accept(visitor);
    EXPECT_EQ(visitor.at, c.visitPosition) << c.code;
  }
  // The overload taking an event reads the code from it: 33 is the timestamped integer of the
  // table above.
  test::EventBuffer event = test::EventBuilder(33, "/dev1/x").build();
  EXPECT_TRUE(makeEmptyNode(*event, 6)->isTimestamped());
}

TEST(NodeFactoryTest, RejectsUnknownCodes) {
  EXPECT_EQ(messageOf([] { makeEmptyNode(64, 6); }), "Unknown node type (64). Consider to upgrade the Talvex API.");
  EXPECT_EQ(messageOf([] { makeEmptyNode(0, 6); }), "Unknown node type (0). Consider to upgrade the Talvex API.");
  EXPECT_EQ(messageOf([] { makeEmptyNode(9, 6); }), "Unknown node type (9). Consider to upgrade the Talvex API.");
}

TEST(NodeInterfaceTest, AppendOriginCheck) {
  DoubleNode node(true);
  // Without a path of its own the node accepts data from anywhere, even from an unnamed origin.
  EXPECT_NO_THROW(node.checkAppendOrigin(""));
  EXPECT_NO_THROW(node.checkAppendOrigin("/anything"));
  // The path is stored in lower case and the origin is compared regardless of case, hence the
  // match with SAMPLE below.
  node.setPath("/DEV1/Demods/0/Sample");
  EXPECT_EQ(node.path(), "/dev1/demods/0/sample");
  EXPECT_NO_THROW(node.checkAppendOrigin("/DEV1/Demods/0/SAMPLE"));
  EXPECT_EQ(messageOf([&] { node.checkAppendOrigin("/dev1/demods/1/sample"); }),
            "Attempting to append data from node `/dev1/demods/1/sample' to node '/dev1/demods/0/sample'.");
  // Once a path is set, an empty origin no longer passes and has its own message.
  EXPECT_EQ(messageOf([&] { node.checkAppendOrigin(""); }),
            "Attempting to append data to node '/dev1/demods/0/sample' from unspecified origin.");
}

TEST(NodeInterfaceTest, BaseOperationsFail) {
  DoubleNode node(false);
  // Even a plain double is refused by a double node.
  EXPECT_EQ(messageOf([&] { node.push_back(1.0); }), "Illegal mixing of types.");
  EXPECT_EQ(messageOf([&] { node.push_back(std::string("x")); }), "Illegal mixing of types.");
  std::uint64_t t = 5;
  // The node has no chunk here; trimming reports true instead of throwing.
  EXPECT_TRUE(node.trimLastChunkBefore(t));
  EXPECT_EQ(messageOf([] { throwExceptionIllegalIndex(42); }), "Illegal signal index 42.");
}

TEST(NodeInterfaceTest, NullNode) {
  VqNodeNone none;
  // Both settings are given recognisable values so that the clone below proves they were carried
  // over.
  none.setTimeBase(2.0);
  none.setMarked(true);
  // This clone is a null pointer, while cloneEmpty() and cloneLastChunk() return another null
  // node; callers have to cope with both.
  EXPECT_EQ(none.cloneChunksNewerThan(0), nullptr);
  auto clone = none.cloneEmpty();
  ASSERT_NE(dynamic_cast<VqNodeNone*>(clone.get()), nullptr);
  EXPECT_EQ(clone->timeBase(), 2.0);
  EXPECT_TRUE(clone->isMarked());
  EXPECT_NE(dynamic_cast<VqNodeNone*>(none.cloneLastChunk().get()), nullptr);
  // The node counts zero chunks, yet asking for index 7 gives a zeroed header and no exception.
  auto header = none.getChunkHeader(7);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->flags, 0u);
  EXPECT_EQ(header->systemtime, 0u);
  EXPECT_TRUE(none.empty() && none.allChunksEmpty());
  EXPECT_EQ(none.chunkCount(), 0u);
  EXPECT_TRUE(std::isnan(none.lastValueAsDouble()));
  EXPECT_EQ(messageOf([&] { none.growBy(1); }), "vqNodeNone cannot grow.");
  const std::string noChunks = "vqNodeNone does not contain data chunks.";
  GridBuffers grid;
  std::vector<VqNode::Ptr> out;
  // The refusal has to come before the arguments are used, since several of the sources passed
  // below are null.
  EXPECT_EQ(messageOf([&] { none.shiftBuffer(); }), noChunks);
  EXPECT_EQ(messageOf([&] { none.split(out, {}, ""); }), noChunks);
  EXPECT_EQ(messageOf([&] { none.transfer(nullptr, 1); }), noChunks);
  EXPECT_EQ(messageOf([&] { none.makeDataChunk(nullptr, 0, 1, 0, false); }), noChunks);
  EXPECT_EQ(messageOf([&] { none.makeDataChunkResampled(nullptr, grid, 0, 1, 0, 1, 0, false, false, 0, 1, 0); }),
            noChunks);
  EXPECT_EQ(messageOf([&] { none.appendData(*test::EventBuilder(1, "/x").build()); }), "Cannot assign data to VqNode.");
}

TEST(NodeVisitorTest, DispatchesToOwnPositionAndPassesTheNodeItself) {
  // Overrides nothing, which shows that the default visits leave a node as it is.
  struct Nothing : CoreNodeVisitor {};
  struct Recorder : CoreNodeVisitor {
    int none = 0;
    void visit(VqNodeNone&) override { ++none; }
    void visit(vqData<CoreDouble>& node) override { node.setMarked(true); }
  };
  DoubleNode node(true);
  VqNodeNone none;
  Nothing nothing;
  node.accept(nothing);
  none.accept(nothing);
  // Checked before the recorder runs, because that visitor sets the mark.
  EXPECT_FALSE(node.isMarked());
  Recorder recorder;
  none.accept(recorder);
  node.accept(recorder);
  EXPECT_EQ(recorder.none, 1);
  EXPECT_TRUE(node.isMarked());  // the visit changed the node itself
}

}  // namespace
}  // namespace vantrel
