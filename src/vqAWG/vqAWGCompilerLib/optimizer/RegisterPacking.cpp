// Dead register writes, register packing and the constant re-load that makes
// room when packing fails.
#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/optimizer/Optimizer.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kOutOfRegisters = 168;  // "run out of free registers, please reduce complexity"
// Instructions between a constant load and a use beyond which the use gets
// its own copy of the load.
constexpr std::size_t kReloadDistance = 10;
constexpr std::int32_t kPlaceholderSlot = -2;

bool isInstruction(const AsmEntry& e) {
  return e.instruction.opcode != opcodes::empty && e.instruction.opcode != opcodes::label;
}

bool writes(const Assembler& r, std::int32_t reg) {
  const int usage = registerUsage(r.opcode);
  return (r.regA == reg && (usage & regusage::write) != 0) || (r.regB == reg && usage == regusage::readModify);
}

bool reads(const Assembler& r, std::int32_t reg) {
  const int usage = registerUsage(r.opcode);
  return (r.regC == reg && (usage & regusage::read) != 0) ||
         (r.regB == reg && (usage == regusage::read || usage == regusage::readModify));
}

void renameRegister(Assembler& r, std::int32_t from, std::int32_t to) {
  if (r.regC == from) r.regC = to;
  if (r.regA == from) r.regA = to;
  if (r.regB == from) r.regB = to;
}

// The live range of one register during packing: its positions, and the
// gaps between merged ranges where another register may still fit. The
// positions stay ascending, so at most one gap can hold a range.
struct LiveRange {
  std::vector<std::size_t> positions;
  std::map<std::size_t, std::size_t> gaps;  // position before a gap -> position after it

  bool empty() const { return positions.empty(); }
  std::size_t first() const { return positions.empty() ? 0 : positions.front(); }
  std::size_t last() const { return positions.empty() ? 0 : positions.back(); }
};

// The positions at which each register 1..b is named (once per entry).
std::vector<LiveRange> packingLiveRanges(const AsmList& work, std::size_t b) {
  std::vector<LiveRange> ranges(b + 1);
  for (std::size_t p = 0; p < work.size(); ++p) {
    if (!isInstruction(work[p])) continue;
    const Assembler& r = work[p].instruction;
    const std::array<std::int32_t, 3> slots{r.regA, r.regC, r.regB};
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const std::int32_t reg = slots[k];
      if (reg < 1 || static_cast<std::size_t>(reg) > b) continue;
      if (std::find(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(k), reg) !=
          slots.begin() + static_cast<std::ptrdiff_t>(k)) {
        continue;  // once per entry
      }
      ranges[static_cast<std::size_t>(reg)].positions.push_back(p);
    }
  }
  return ranges;
}

// A register live somewhere inside a loop stays live over the whole loop:
// a label inside its range whose branch lies outside widens the range to
// that branch.
void widenPackingRangesOverLoops(const AsmList& work, std::vector<LiveRange>& ranges) {
  std::vector<std::size_t> labelPositions;
  std::unordered_map<std::string, std::vector<std::size_t>> branchesTo;  // ascending positions
  std::unordered_map<std::string, std::size_t> firstCarrier;
  for (std::size_t p = 0; p < work.size(); ++p) {
    const AsmEntry& e = work[p];
    if (e.instruction.opcode == opcodes::label) labelPositions.push_back(p);
    if (!isInstruction(e) || e.instruction.label.empty()) continue;
    firstCarrier.emplace(e.instruction.label, p);
    if (isBranch(e.instruction)) branchesTo[e.instruction.label].push_back(p);
  }
  for (std::size_t d = 1; d < ranges.size(); ++d) {
    LiveRange& range = ranges[d];
    if (range.empty()) continue;
    const std::size_t from = range.first();
    const std::size_t to = range.last();
    std::vector<std::string> texts;
    for (auto it = std::lower_bound(labelPositions.begin(), labelPositions.end(), from);
         it != labelPositions.end() && *it < to; ++it) {
      const std::string& text = work[*it].instruction.label;
      if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
      const auto branches = branchesTo.find(text);
      if (branches != branchesTo.end()) {
        const auto inside = std::lower_bound(branches->second.begin(), branches->second.end(), from);
        if (inside != branches->second.end() && *inside < to) continue;
      }
      texts.push_back(text);
    }
    for (const std::string& text : texts) {
      const auto carrier = firstCarrier.find(text);
      if (carrier == firstCarrier.end()) continue;
      if (carrier->second < range.first()) {
        range.positions.insert(range.positions.begin(), carrier->second);
      } else if (carrier->second > range.last()) {
        range.positions.push_back(carrier->second);
      }
    }
  }
}

// Moves the candidate's positions into the target when they fit before it,
// after it or into one of its gaps; false when they overlap.
bool mergePackingRange(LiveRange& target, const LiveRange& candidate) {
  const std::size_t s = candidate.first();
  const std::size_t t = candidate.last();
  if (target.last() < s) {
    if (!target.empty()) target.gaps.emplace(target.last(), s);
    target.positions.insert(target.positions.end(), candidate.positions.begin(), candidate.positions.end());
    return true;
  }
  if (t < target.first()) {
    target.gaps.emplace(t, target.first());
    target.positions.insert(target.positions.begin(), candidate.positions.begin(), candidate.positions.end());
    return true;
  }
  auto gap = target.gaps.lower_bound(s);
  if (gap == target.gaps.begin()) return false;
  --gap;
  const std::size_t x = gap->first;
  const std::size_t y = gap->second;
  if (!(x < s && t < y)) return false;
  gap->second = s;
  target.gaps.emplace(t, y);
  const auto at = std::upper_bound(target.positions.begin(), target.positions.end(), x);
  target.positions.insert(at, candidate.positions.begin(), candidate.positions.end());
  return true;
}

// The constant re-load over one instruction list: where each register is
// written and read, the copies to put in front of each entry, and how many
// copies went in front of each position so far.
class ConstantReload {
 public:
  explicit ConstantReload(AsmList& work)
      : work_(work), n_(work.size()), copiesBefore_(n_), instructionsBefore_(n_ + 1, 0), inserted_(n_ + 1, 0) {
    for (std::size_t p = 0; p < n_; ++p) {
      const AsmEntry& e = work_[p];
      instructionsBefore_[p + 1] = instructionsBefore_[p] + (isInstruction(e) ? 1 : 0);
      if (!isInstruction(e)) continue;
      const Assembler& r = e.instruction;
      for (const std::int32_t reg : {r.regA, r.regB}) {
        if (reg > 0 && writes(r, reg)) writers_[reg].push_back(p);
      }
      for (const std::int32_t reg : {r.regC, r.regB}) {
        if (reg > 0 && reads(r, reg) && !writes(r, reg)) {
          auto& list = readers_[reg];
          if (list.empty() || list.back() != p) list.push_back(p);
        }
      }
    }
  }

  // The entry at q, if it is a constant load that nothing writes over.
  void visit(std::size_t q) {
    Assembler& load = work_[q].instruction;
    const bool constantLoad = load.opcode == opcodes::addi && load.regC == 0;
    const bool emptiedClear = load.opcode == opcodes::empty && load.regC == 0;
    if (!constantLoad && !emptiedClear) return;
    const std::int32_t c = load.regA;
    if (c <= 0) return;
    std::size_t r = q + 1;
    while (r < n_ && work_[r].instruction.opcode == opcodes::empty) ++r;
    const bool partner = r < n_ && work_[r].instruction.opcode == opcodes::addiu && work_[r].instruction.regA == c &&
                         work_[r].instruction.regC == (constantLoad ? c : 0);
    if (!partner && emptiedClear) return;
    // Written again later: the uses behind may see another value.
    const auto written = writers_.find(c);
    if (written != writers_.end() &&
        std::any_of(std::upper_bound(written->second.begin(), written->second.end(), q), written->second.end(),
                    [&](std::size_t w) { return !(partner && w == r); })) {
      return;
    }
    const bool kept = copyToFarUses(q, r, partner, constantLoad);
    if (!kept || q + 1 == n_) {
      load.opcode = opcodes::empty;
      if (partner) work_[r].instruction.opcode = opcodes::empty;
    }
  }

  // The entries with the copies in front of them.
  AsmList rebuilt() {
    AsmList out;
    out.reserve(n_ + static_cast<std::size_t>(insertedUpTo(n_ - 1)));
    for (std::size_t p = 0; p < n_; ++p) {
      std::move(copiesBefore_[p].begin(), copiesBefore_[p].end(), std::back_inserter(out));
      out.push_back(std::move(work_[p]));
    }
    return out;
  }

 private:
  // Gives each use of the load at q (with its add-upper at r) that lies
  // kReloadDistance or more instructions away a copy in a fresh register;
  // true when a nearer use still needs the load itself.
  bool copyToFarUses(std::size_t q, std::size_t r, bool partner, bool constantLoad) {
    const Assembler& load = work_[q].instruction;
    const std::int32_t c = load.regA;
    bool kept = false;
    const auto used = readers_.find(c);
    if (used == readers_.end()) return false;
    for (auto it = std::upper_bound(used->second.begin(), used->second.end(), q); it != used->second.end(); ++it) {
      const std::size_t u = *it;
      const std::size_t between =
          instructionsBefore_[u] - instructionsBefore_[q + 1] + insertedUpTo(u) - insertedUpTo(q);
      if (between < kReloadDistance) {
        kept = true;
        continue;
      }
      const std::int32_t g = GlobalResources::newRegister();
      AsmEntry copy(load, work_[u].line);
      copy.instruction.regA = g;
      copiesBefore_[u].push_back(std::move(copy));
      if (partner) {
        AsmEntry upper(work_[r].instruction, work_[u].line);
        upper.instruction.regA = g;
        upper.instruction.regC = constantLoad ? g : 0;
        copiesBefore_[u].push_back(std::move(upper));
      }
      addInserted(u, partner ? 2 : 1);
      Assembler& use = work_[u].instruction;
      if (use.regC == c) use.regC = g;
      if (use.regB == c) use.regB = g;
    }
    return kept;
  }

  // Copies inserted so far in front of positions up to p (Fenwick tree), so
  // that they count as instructions between a later load and its uses.
  void addInserted(std::size_t position, std::size_t count) {
    for (std::size_t k = position + 1; k <= n_; k += k & (~k + 1)) inserted_[k] += count;
  }
  std::size_t insertedUpTo(std::size_t position) const {  // in front of positions 0..position
    std::size_t sum = 0;
    for (std::size_t k = position + 1; k > 0; k -= k & (~k + 1)) sum += inserted_[k];
    return sum;
  }

  AsmList& work_;
  std::size_t n_;
  // Copies to put in front of an entry. An instruction may read two
  // re-loaded constants, so each entry has room for any number of pairs.
  std::vector<AsmList> copiesBefore_;
  // Positions of the writes and reads of each register, and the number of
  // instructions in front of each position.
  std::unordered_map<std::int32_t, std::vector<std::size_t>> writers_;
  std::unordered_map<std::int32_t, std::vector<std::size_t>> readers_;
  std::vector<std::size_t> instructionsBefore_;
  std::vector<std::size_t> inserted_;
};

}  // namespace

std::int32_t Optimizer::highestRegister() const {
  std::int32_t highest = 0;
  for (const AsmEntry& e : work_) {
    if (!isInstruction(e)) continue;
    highest = std::max({highest, e.instruction.regA, e.instruction.regB, e.instruction.regC});
  }
  return highest;
}

std::int32_t Optimizer::scanRegisters() {
  if (flags_ & optflags::registerWrites) {
    // Where each register stands in any slot: the walks below only need
    // those entries, and the scan never changes a slot behind the entry it
    // examines.
    std::unordered_map<std::int32_t, std::vector<std::size_t>> mentions;
    for (std::size_t p = 0; p < work_.size(); ++p) {
      const Assembler& r = work_[p].instruction;
      for (const std::int32_t reg : {r.regA, r.regB, r.regC}) {
        if (reg <= 0) continue;
        auto& list = mentions[reg];
        if (list.empty() || list.back() != p) list.push_back(p);
      }
    }
    const auto after = [&](std::int32_t reg, std::size_t position) {
      static const auto& none = *new const std::vector<std::size_t>();
      const auto found = mentions.find(reg);
      const std::vector<std::size_t>& list = found == mentions.end() ? none : found->second;
      return std::make_pair(std::upper_bound(list.begin(), list.end(), position), list.end());
    };
    std::unordered_set<std::int32_t> examined;
    for (std::size_t i = 0; i < work_.size(); ++i) {
      AsmEntry& e = work_[i];
      if (!isInstruction(e)) continue;
      if (cancelled()) break;
      Assembler& w = e.instruction;
      if ((registerUsage(w.opcode) & regusage::write) == 0) continue;
      const std::int32_t h = w.regA > 0 ? w.regA : w.regB;
      // Writes to register 0 (or to no register) have nothing to remove.
      if (h <= 0 || !examined.insert(h).second) continue;
      if (i + 1 == work_.size()) {
        w.opcode = opcodes::empty;
        w.regA = -1;
        continue;
      }
      bool read = false;
      bool rewritten = false;
      bool keep = false;
      for (auto [it, end] = after(h, i); it != end && !keep; ++it) {
        const Assembler& r = work_[*it].instruction;
        if ((r.regC == h && isBranch(r)) || r.regB == h) {
          keep = true;
          break;
        }
        if (r.regC == h) read = true;
        if (r.regA == h) rewritten = true;
        keep = read && rewritten;
      }
      if (keep) continue;
      if (!read) {
        w.opcode = opcodes::empty;
        w.regA = -1;
        continue;
      }
      // Written and then only copied by the next entry: write the copy's
      // register directly.
      Assembler& move = work_[i + 1].instruction;
      const bool isMove =
          move.opcode == opcodes::addi && !move.immediates.empty() && move.immediates[0] == 0 && move.regC == w.regA;
      if (!isMove) continue;
      const auto [from, to] = after(w.regA, i + 1);
      const bool usedLater = std::any_of(from, to, [&](std::size_t later) {
        return work_[later].instruction.regC == w.regA || work_[later].instruction.regB == w.regA;
      });
      if (usedLater) continue;
      w.regA = move.regA;
      move.opcode = opcodes::empty;
    }
  }
  return highestRegister();
}

void Optimizer::packRegisters(std::int32_t bound) {
  if (bound <= 0) return;
  const auto b = static_cast<std::size_t>(bound);
  std::vector<LiveRange> ranges = packingLiveRanges(work_, b);
  widenPackingRangesOverLoops(work_, ranges);

  const std::size_t physical = static_cast<std::size_t>(constants_.registerCount);
  for (std::size_t h = 1; h <= b; ++h) {
    if (cancelled()) return;
    LiveRange& target = ranges[h];
    if (h >= physical) {
      // No physical register left for h or anything above it.
      const auto pending = std::find_if(ranges.begin() + static_cast<std::ptrdiff_t>(h), ranges.end(),
                                        [](const LiveRange& r) { return !r.empty(); });
      if (pending == ranges.end()) return;
      throw OptimizeException(catalogueText(kOutOfRegisters), work_[pending->first()].line);
    }
    for (std::size_t i = h + 1; i <= b; ++i) {
      LiveRange& candidate = ranges[i];
      if (candidate.empty() || !mergePackingRange(target, candidate)) continue;
      for (const std::size_t p : candidate.positions) {
        renameRegister(work_[p].instruction, static_cast<std::int32_t>(i), static_cast<std::int32_t>(h));
      }
      candidate.positions.clear();
      candidate.gaps.clear();
    }
  }
}

// Every constant load (addi from R0, or a clear emptied by the pair merge
// with its add-upper) whose register is not written again gets a private
// copy in front of each use that lies 10 or more instructions away; a load
// that no near use needs goes.
void Optimizer::reloadConstants() {
  // Every instruction stood behind two placeholder entries with ids of their own.
  for (const AsmEntry& e : work_) {
    if (isInstruction(e)) asmIdCounter += 2;
  }
  ConstantReload reload(work_);
  for (std::size_t q = 0; q < work_.size(); ++q) reload.visit(q);
  work_ = reload.rebuilt();
}

}  // namespace vantrel
