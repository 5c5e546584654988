// A node map as one nested MAT element: every node path becomes a branch of
// (field name, element index) pairs, the branches are merged into a tree of
// structures whose fields sort in natural order (dev9 before dev10), and the
// tree is converted bottom-up, each leaf by a MATVisitor.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/NaturalOrder.hpp"
#include "vqInterface/vqCore/mat/MATElements.hpp"

namespace vantrel {

class VqNode;
class CoreNodeTree;

struct BranchElement {
  std::string name;
  std::uint64_t index = 0;
  friend bool operator==(const BranchElement&, const BranchElement&) = default;
};
using Branch = std::deque<BranchElement>;

// Largest element index a numeric path element may select; larger ones are
// refused (each index up to it becomes a structure element).
inline constexpr std::uint64_t kMATMaxPathIndex = 1'000'000;

// Splits a node path at "/" (empty elements dropped). A numeric element sets
// the index of the next name (a trailing one selects the field "value");
// with replaceDots every "." of a name becomes "_". Throws std::out_of_range
// for a number beyond 64 bits and VQAPIException beyond kMATMaxPathIndex.
Branch pathToBranch(const std::string& path, bool indexElements, bool replaceDots);

class MATTree {
 public:
  MATTree() = default;
  MATTree(const MATTree&) = delete;
  MATTree& operator=(const MATTree&) = delete;

  // Element index of field name, created (with the elements before it) on demand.
  MATTree& operator()(const std::string& name, std::uint64_t index);
  // (field name, element count) in natural order of the names.
  std::vector<std::pair<std::string, std::uint64_t>> children() const;
  const std::shared_ptr<VqNode>& get_value() const noexcept { return value_; }
  void set_value(std::shared_ptr<VqNode> value) { value_ = std::move(value); }

 private:
  void createField(const std::string& name, std::uint64_t count);
  void growField(const std::string& name, std::uint64_t count);

  std::map<std::string, std::vector<std::unique_ptr<MATTree>>, NaturalLess> fields_;
  std::shared_ptr<VqNode> value_;
};

MATTree& followBranch(MATTree& node, const Branch& branch);
MATBase::Ptr treeToMat(MATTree& node);
// The root element of a whole node map.
MATBase::Ptr nodeMapToMat(const CoreNodeTree& nodes);

}  // namespace vantrel
