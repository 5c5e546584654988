/*
 * Merges node paths into a tree that grows on demand, then builds the MAT element from it
 * recursively. nodeMapToMat runs the two phases strictly in that order, because the size of a
 * structure array is known only once every path has been merged. Each tree node owns its children
 * through fields_, while a leaf shares ownership of the history node it will convert.
 */
#include "vqInterface/vqCore/mat/MATTree.hpp"

#include <algorithm>
#include <stdexcept>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/mat/MATMatrix.hpp"
#include "vqInterface/vqCore/mat/MATVisitor.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t parseIndex(const std::string& digits) {
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a next digit 5 still fits (exactly UINT64_MAX) and a 6 throws.
    if (v > (UINT64_MAX - d) / 10) throw std::out_of_range("Path index " + digits + " exceeds 64 bits");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// With indexElements, "/dev1/demods/2/sample" gives (dev1, 0), (demods, 0), (sample, 2): the
// number belongs to the name after it, not the one before. Of several numbers in a row the last
// one counts. An empty path gives an empty branch, which followBranch resolves to the starting
// node itself.
Branch pathToBranch(const std::string& path, bool indexElements, bool replaceDots) {
  Branch branch;
  std::uint64_t pendingIndex = 0;
  bool pending = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty()) continue;
    if (indexElements && allDigits(element)) {
      pendingIndex = parseIndex(element);
      if (pendingIndex > kMATMaxPathIndex) {
        VQ_THROW(VQAPIException("The index " + element + " in node path '" + path +
                                "' is too large for a MAT structure array."));
      }
      pending = true;
      continue;
    }
    // Done after the digit test, so "1.5" is a name and becomes "1_5", never an index.
    if (replaceDots) std::replace(element.begin(), element.end(), '.', '_');
    branch.push_back({std::move(element), pendingIndex});
    pendingIndex = 0;
    pending = false;
  }
  // No name followed the last number, so "a/3" ends as (a, 0), (value, 3).
  if (pending) branch.push_back({"value", pendingIndex});
  return branch;
}

void MATTree::createField(const std::string& name, std::uint64_t count) {
  auto& list = fields_[name];
  list.clear();
  growField(name, count);
}

void MATTree::growField(const std::string& name, std::uint64_t count) {
  auto& list = fields_[name];
  while (list.size() < count) list.push_back(std::make_unique<MATTree>());
}

MATTree& MATTree::operator()(const std::string& name, std::uint64_t index) {
  if (index >= kMATMaxPathIndex + 1) {
    VQ_THROW(VQAPIException("The index " + std::to_string(index) + " is too large for a MAT structure array."));
  }
  const auto it = fields_.find(name);
  if (it == fields_.end() || it->second.empty()) {
    createField(name, index + 1);
  } else if (it->second.size() < index + 1) {
    growField(it->first, index + 1);
  }
  // The list holds pointers, so this reference stays valid when the field grows later.
  return *fields_.find(name)->second[static_cast<std::size_t>(index)];
}

std::vector<std::pair<std::string, std::uint64_t>> MATTree::children() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(fields_.size());
  for (const auto& [name, list] : fields_) out.emplace_back(name, list.size());
  return out;
}

MATTree& followBranch(MATTree& node, const Branch& branch) {
  MATTree* at = &node;
  for (const auto& e : branch) at = &(*at)(e.name, e.index);
  return *at;
}

MATBase::Ptr treeToMat(MATTree& node) {
  const auto fields = node.children();
  if (!fields.empty()) {
    // The longest field sets the length: with counts 3 and 1 the structure is 1 x 3, and the
    // shorter field gets only its element 0 set here.
    std::uint64_t n = 1;
    for (const auto& f : fields) n = std::max(n, f.second);
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.first);
    auto s = std::make_shared<MATStruct>(std::string(), 1, n, names);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (std::uint64_t j = 0; j < fields[i].second; ++j) {
        // j is below the field's count, so this lookup finds an existing element and never grows
        // the tree.
        s->setField(0, j, i, treeToMat(node(fields[i].first, j)));
      }
    }
    return s;
  }
  const auto& value = node.get_value();
  if (!value || value->empty()) return std::make_shared<MATArray<std::uint8_t>>();
  MATVisitor visitor;
  value->accept(visitor);
  // Payloads without a MAT layout are saved as the empty matrix.
  if (!visitor.result) return std::make_shared<MATArray<std::uint8_t>>();
  return visitor.result;
}

MATBase::Ptr nodeMapToMat(const CoreNodeTree& nodes) {
  MATTree root;
  // Paths that yield the same branch meet in one tree node, where the later value replaces the
  // earlier.
  for (const auto& [path, node] : nodes) followBranch(root, pathToBranch(path, true, true)).set_value(node);
  return treeToMat(root);
}

}  // namespace vantrel
