// Tree edits of the prefetch planner: links, swaps, removals and copies keep
// every parent link naming its holder.
#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchTree.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {
namespace {

using NodePtr = std::shared_ptr<Node>;

// Builds small node trees by hand, applies planner edits and compares the next, body and arms
// links with the expected shape. Tree sets its forward links first and calls linkParents last,
// because the parent links are derived from them. Parents are weak links, so the members of Tree
// keep the nodes alive while a test moves them about. parentLinksConsistent, run from the root,
// then tells whether an edit carried the parent links along.
NodePtr node(std::int32_t kind, std::int32_t id) { return Node::create(kind, id); }

// root -> a -> loop(body: b -> c) -> d
struct Tree {
  NodePtr root = node(nodekind::load, 1);
  NodePtr a = node(nodekind::play, 2);
  NodePtr loop = node(nodekind::loop, 3);
  NodePtr b = node(nodekind::load, 4);
  NodePtr c = node(nodekind::play, 5);
  NodePtr d = node(nodekind::play, 6);
  Tree() {
    root->next = a;
    a->next = loop;
    loop->body = b;
    b->next = c;
    loop->next = d;
    linkParents(root);
  }
};

TEST(PrefetchTree, LinkParentsAndTheirCheck) {
  Tree t;
  EXPECT_EQ(t.c->parent.lock(), t.b);
  EXPECT_EQ(t.b->parent.lock(), t.loop);
  EXPECT_TRUE(parentLinksConsistent(t.root));
  // c hangs on b->next, so naming root, a live node of the same tree, must still fail: the check
  // is about the actual holder.
  t.c->parent = t.root;
  EXPECT_FALSE(parentLinksConsistent(t.root));
#ifndef NDEBUG
  EXPECT_THROW(checkParentLinks(t.root), std::logic_error);
#endif
}

TEST(PrefetchTree, ReplaceLinkPrefersTheSuccessorAndErasesEmptiedArms) {
  auto branch = node(nodekind::branch, 1);
  auto x = node(nodekind::play, 2);
  auto y = node(nodekind::play, 3);
  branch->next = x;
  branch->arms = {x, y};
  auto z = node(nodekind::play, 4);
  // x is both the successor and arm 0; one call changes the successor alone, so arm 0 still holds
  // x.
  branch->replaceLink(x, z);
  EXPECT_EQ(branch->next, z);
  EXPECT_EQ(branch->arms[0], x);
  branch->replaceLink(y, nullptr);
  EXPECT_EQ(branch->arms.size(), 1u);
  EXPECT_EQ(z->parent.lock(), branch);
}

TEST(PrefetchTree, InsertBeforeTakesTheNodesPlace) {
  Tree t;
  auto load = node(nodekind::load, 9);
  // b is the body of the loop, so the link to rewrite is loop->body and not a next link.
  t.b->insertBefore(load);
  EXPECT_EQ(t.loop->body, load);
  EXPECT_EQ(load->next, t.b);
  EXPECT_TRUE(parentLinksConsistent(t.root));
}

TEST(PrefetchTree, SwapMovesTheChildInFront) {
  Tree t;
  // root -> a -> loop -> d turns into root -> loop -> a -> d.
  swapNodes(t.a, t.loop);
  EXPECT_EQ(t.root->next, t.loop);
  EXPECT_EQ(t.loop->next, t.a);
  EXPECT_EQ(t.a->next, t.d);
  EXPECT_EQ(t.loop->asmId, 2);  // the id of a
  EXPECT_TRUE(parentLinksConsistent(t.root));

  // The first node of a loop body moves in front of the loop.
  Tree u;
  // a -> loop(b -> c) -> d turns into a -> b -> loop(c) -> d.
  swapNodes(u.loop, u.b);
  EXPECT_EQ(u.a->next, u.b);
  EXPECT_EQ(u.b->next, u.loop);
  EXPECT_EQ(u.loop->body, u.c);
  EXPECT_EQ(u.loop->next, u.d);
  EXPECT_EQ(u.b->asmId, 2);  // the loop's own parent, a
  EXPECT_TRUE(parentLinksConsistent(u.root));

  try {
    // b and the loop now stand between a and d, so the swap is refused, and the parent links must
    // still be whole afterwards.
    swapNodes(u.a, u.d);
    FAIL();
  } catch (const VQAWGCompilerException& e) {
    EXPECT_NE(std::string(e.what()).find("prefetch Error: tried to swap two not connected nodes"), std::string::npos);
  }
  EXPECT_TRUE(parentLinksConsistent(u.root));
}

TEST(PrefetchTree, RemoveNodeLetsTheSuccessorTakeItsPlace) {
  Tree t;
  // removeNode empties the pointer it is given, so it gets a copy and t.b keeps its node.
  NodePtr first = t.b;
  removeNode(first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(t.loop->body, t.c);
  EXPECT_EQ(t.loop->next, t.d);
  EXPECT_TRUE(parentLinksConsistent(t.root));

  auto branch = node(nodekind::branch, 7);
  auto only = node(nodekind::play, 8);
  auto other = node(nodekind::play, 9);
  branch->arms = {only, other};
  t.d->next = branch;
  linkParents(t.root);
  NodePtr arm = only;
  removeNode(arm);
  ASSERT_EQ(branch->arms.size(), 1u);  // the emptied arm is erased at once
  EXPECT_EQ(branch->arms[0], other);
  EXPECT_EQ(branch->pruned, 0);

  NodePtr loop = t.loop;
  // c is still the loop's body here and goes with it: a is linked straight to d.
  removeNode(loop);
  EXPECT_EQ(t.a->next, t.d);
  EXPECT_TRUE(parentLinksConsistent(t.root));
}

TEST(PrefetchTree, CloneAndByteLength) {
  const DeviceConstants constants = getDeviceConstants(awgkind::morzan);
  auto w = std::make_shared<Waveform>("w", WaveformKind::generated, &constants);
  w->signal = Signal({0.5}, 1);
  EXPECT_EQ(waveformByteLength(*w), 64u);  // one sample: 32 at 16 bits
  w->signal = Signal(std::vector<double>(100, 0.0), 2);
  // 100 values on 2 channels are 50 per channel, padded to 64; at 2 bytes each that makes 256.
  EXPECT_EQ(waveformByteLength(*w), 2u * 64 * 2);

  auto load = node(nodekind::load, 5);
  load->waveform = w;
  load->splitCount = 3;
  load->secondRegister = 7;
  auto play = node(nodekind::play, 6);
  play->config.rate = 4;
  load->plays.push_back(play);
  const auto copy = cloneNode(*load);
  EXPECT_EQ(copy->asmId, 5);
  EXPECT_EQ(copy->waveform, w);
  EXPECT_EQ(copy->splitCount, 3u);
  EXPECT_EQ(copy->secondRegister, 7);
  ASSERT_EQ(copy->plays.size(), 1u);
  // The copy refers to the same play, not to a clone of it.
  EXPECT_EQ(copy->plays[0].lock(), play);
  EXPECT_EQ(copy->config.rate, 0);
}

}  // namespace
}  // namespace vantrel
