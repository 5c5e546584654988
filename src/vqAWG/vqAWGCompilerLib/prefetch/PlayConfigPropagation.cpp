// The play configuration, global rate and precompensation state in effect at
// every node, and the planner's record of the configurations the program uses.
#include <algorithm>
#include <vector>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/Prefetch.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchMessages.hpp"

namespace vantrel {

// The node's global rate matters only while the play's own rate is -1, so it has to be stored on
// the node before this is asked; prepareFirstNode and propagatePlayConfig both do so.
bool Prefetch::isSilentZeroPlay(const Node& play) const {
  const PlayConfig& c = play.config;
  return constants_.prefetchFlag && (c.noWaveform || c.hold) && (c.rate == 0 || (c.rate == -1 && play.globalRate <= 0));
}

// Called by propagatePlayConfig once the rate and the precompensation flags are filled in, so
// resolved values are compared. A later play is held against the first one, not against its
// predecessor, and tables are passed over.
void Prefetch::trackPlayConfiguration(const NodePtr& play) {
  if (!play || play->kind != nodekind::play || isSilentZeroPlay(*play)) return;
  if (currentConfig_.channelMask == -1) {
    currentConfig_ = play->config;
    firstPlay_ = play;
    singleConfig_ = true;
  } else if (PlayConfig::differs(play->config, currentConfig_)) {
    singleConfig_ = false;
  }
}

std::uint32_t Prefetch::combinedMask() const {
  std::uint32_t mask = 0;
  // The complement covers all 32 bits: a select of 0x3FFE adds 0xFFFFC001, so the bits above the
  // 14 select bits are set too.
  for (const PlayConfig& c : recordedConfigs_) mask |= ~c.channelSelect;
  return mask;
}

bool Prefetch::hasFlaggedEntry() const {
  return std::any_of(recordedConfigs_.begin(), recordedConfigs_.end(), [](const PlayConfig& c) { return c.aux; });
}

// The first node of a branch arm or loop body starts from the state in
// front of the branch or loop.
void Prefetch::prepareFirstNode(Node& first, const PlayConfig& current, std::int32_t rate, std::int32_t precomp) const {
  // A rate or setPrecomp node carries its new value in the same field that other nodes inherit, so
  // overwriting it would lose the program's setting.
  if (first.kind != nodekind::rate) first.globalRate = rate;
  if (first.kind != nodekind::setPrecomp) first.precompState = precomp;
  // A table statement keeps its own play parameters, as a play does.
  const bool playLike = first.kind == nodekind::play || first.kind == nodekind::table;
  if (!playLike) first.config = current;
  // propagatePlayConfig takes its starting configuration from this field, so a leading silent play
  // has to pass on the outer one instead of its own.
  first.configAfter = !playLike || isSilentZeroPlay(first) ? current : first.config;
}

// The start node's own fields seed the walk, which is why prepareFirstNode must fill them before a
// loop body or an arm is entered.
void Prefetch::propagatePlayConfig(const NodePtr& start) {
  if (!start) return;
  PlayConfig current = start->configAfter;
  std::int32_t rate = start->globalRate;
  std::int32_t precomp = start->precompState;

  for (NodePtr x = start; x; x = x->next) {
    switch (x->kind) {
      case nodekind::play:
      case nodekind::table:
        x->globalRate = rate;
        // An own rate wins; -1 takes the rate in effect and stays -1 when that is unset as well.
        if (x->config.rate == -1) x->config.rate = rate;
        x->precompState = precomp;
        x->config.precompFlags = static_cast<std::uint32_t>(precomp);
        trackPlayConfiguration(x);
        if (!isSilentZeroPlay(*x)) current = x->config;
        break;
      case nodekind::rate:
        x->config = current;
        x->precompState = precomp;
        rate = x->globalRate;
        break;
      case nodekind::setPrecomp:
        x->config = current;
        x->globalRate = rate;
        precomp = x->precompState;
        break;
      case nodekind::loop: {
        x->config = current;
        x->configAfter = current;
        x->globalRate = rate;
        x->precompState = precomp;
        if (!x->body) break;
        prepareFirstNode(*x->body, current, rate, precomp);
        propagatePlayConfig(x->body);
        const NodePtr last = lastInChain(x->body);
        x->config = last->config;
        current = last->config;
        rate = last->globalRate;
        // A body that changes the state starts its second pass differently from its first, so both
        // the body's start and the chain behind the loop have to pass the check.
        if (last->precompState != precomp) {
          if (!precompClearedBeforeNextPlay(x->body) || !precompClearedBeforeNextPlay(x->next)) {
            VQ_THROW(VQAWGCompilerException(catalogueText(pmsg::precompLoop)));
          }
          precomp = last->precompState;
        }
        break;
      }
      case nodekind::branch: {
        const PlayConfig before = current;
        const std::int32_t precompBefore = precomp;
        std::vector<NodePtr> ends;
        for (const NodePtr& arm : x->arms) {
          if (!arm) continue;
          // Every arm starts from the state in front of the branch, since current, rate and
          // precomp stay untouched in this loop.
          prepareFirstNode(*arm, current, rate, precomp);
          propagatePlayConfig(arm);
          ends.push_back(lastInChain(arm));
        }
        PlayConfig reference = before;
        std::int32_t referencePrecomp = precompBefore;
        // A pruned branch has a path without any arm, on which the state in front stays in effect,
        // so the arms are compared with that; otherwise the first arm's end is the yardstick.
        if (!x->pruned && !ends.empty()) {
          reference = ends.front()->configAfter;
          referencePrecomp = ends.front()->precompState;
        }
        const bool same = std::none_of(ends.begin(), ends.end(), [&](const NodePtr& end) {
          return PlayConfig::differs(end->configAfter, reference);
        });
        // Arms ending at rates 2 and 3 have no configuration in common, so the default one with
        // channel mask -1 goes on from here.
        current = same ? reference : PlayConfig{};
        precomp = referencePrecomp;
        x->config = current;
        const bool precompDiffers = std::any_of(
            ends.begin(), ends.end(), [&](const NodePtr& end) { return end->precompState != referencePrecomp; });
        if (precompDiffers && !precompClearedBeforeNextPlay(x->next)) {
          VQ_THROW(VQAWGCompilerException(catalogueText(pmsg::precompBranches)));
        }
        x->precompState = precomp;
        break;
      }
      default:
        x->config = current;
        x->globalRate = rate;
        x->precompState = precomp;
        break;
    }
    x->configAfter = current;
  }
}

}  // namespace vantrel
