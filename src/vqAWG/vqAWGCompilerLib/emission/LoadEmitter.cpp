#include "vqAWG/vqAWGCompilerLib/emission/LoadEmitter.hpp"

#include <algorithm>
#include <iterator>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

constexpr std::uint32_t kNoConfiguration = 0x4fffc0;  // no rate, no output, nothing set
constexpr std::uint32_t kShortImmediateLimit = 0x1000000;
constexpr std::uint32_t kPlayLengthLimit = 0x100000;
constexpr std::uint32_t kLongestImmediateLength = 0xfffff;
constexpr std::uint32_t kSmallRegion = 4095;  // a region up to this size is prefetched at once
constexpr std::uint32_t kAwgReadyAddress = 146;
constexpr std::uint32_t kTableConfigOffset = 1024;
constexpr std::uint32_t kTableLengthOffset = 2048;
// Timing id of generated entries: the marker's, unless marked to keep none.
constexpr std::int32_t kMarkerTiming = -1;
constexpr std::int32_t kNoTiming = -2;

void append(AsmList& to, AsmList&& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); }

std::uint64_t ceilTo(std::uint64_t value, std::uint64_t granule) {
  return granule == 0 ? value : (value + granule - 1) / granule * granule;
}

}  // namespace

LoadEmitter::LoadEmitter(Prefetch& prefetch, AsmCommands& commands, std::uint8_t memoryMode)
    : prefetch_(prefetch), commands_(commands), memoryMode_(memoryMode) {}

AsmList LoadEmitter::emitLoads(const AsmList& list) {
  input_ = &list;
  markers_.clear();
  inserted_.clear();
  leading_.clear();
  for (std::size_t i = 0; i < list.size(); ++i) markers_.emplace(list[i].asmId, i);
  if (prefetch_.root()) emitChain(prefetch_.root());

  // Every generated sequence goes in front of its marker in one pass.
  AsmList out;
  std::size_t extra = leading_.size();
  for (const auto& [id, code] : inserted_) extra += code.size();
  out.reserve(list.size() + extra);
  append(out, std::move(leading_));
  for (const AsmEntry& entry : list) {
    const auto code = inserted_.find(entry.asmId);
    if (code != inserted_.end() && markers_.at(entry.asmId) == static_cast<std::size_t>(&entry - list.data())) {
      append(out, std::move(code->second));
    }
    out.push_back(entry);
  }
  input_ = nullptr;
  return out;
}

bool LoadEmitter::emitChain(const NodePtr& first) {
  if (first == prefetch_.root() && !prefetch_.singleConfiguration()) {
    leading_.push_back(commands_.cwvf(kNoConfiguration));
  }
  const std::shared_ptr<CompileCancelCallback> cancel = prefetch_.callback().lock();
  for (NodePtr node = first; node; node = node->next) {
    emitNode(node);
    if (cancel && cancel->cancel()) return false;
  }
  return true;
}

void LoadEmitter::emitNode(const NodePtr& node) {
  const auto marker = markers_.find(node->asmId);
  if (marker == markers_.end()) VQ_THROW(VQAWGCompilerException(catalogueText(pmsg::invalidIdentifier)));
  const AsmEntry& entry = (*input_)[marker->second];
  commands_.line = entry.line;
  timingId_ = entry.timingId;

  const AWGCompilerConfig& config = prefetch_.config();
  AsmList code;
  switch (node->kind) {
    case nodekind::branch:
      for (const NodePtr& arm : node->arms) {
        if (arm) emitChain(arm);
      }
      return;
    case nodekind::loop:
      if (node->body) emitChain(node->body);
      return;
    case nodekind::load: code = emitLoad(*node); break;
    case nodekind::plainload: code = emitPlainLoad(*node); break;
    case nodekind::play: code = emitPlay(node); break;
    case nodekind::table: code = emitTable(node); break;
    case nodekind::syncVelmar:
      if (multiCore()) {
        const std::int32_t a = GlobalResources::newRegister();
        const std::int32_t b = GlobalResources::newRegister();
        code = commands_.syncHandshake(a, b, config.deviceIndex == 0);
      }
      break;
    case nodekind::syncMorzan:
      if (multiCore() && kpgen()) code.push_back(commands_.storeZeroAt110());
      break;
    case nodekind::dummyPlay:
      if (!prefetch_.direct() && !prefetch_.allFit() && multiCore() && kpgen()) {
        code.push_back(commands_.storeZeroAt110());
      }
      break;
    case nodekind::wtrig:
      if (config.deviceCount != 0) code.push_back(commands_.wtrigi(static_cast<std::uint32_t>(node->wtrigValue)));
      break;
    case nodekind::awgReady: code.push_back(commands_.st(0, kAwgReadyAddress)); break;
    default: return;  // setvar, rate, lock, unlock, setPrecomp
  }
  if (code.empty()) return;
  for (AsmEntry& e : code) {
    if (e.timingId == kMarkerTiming) e.timingId = timingId_;
    if (e.timingId == kNoTiming) e.timingId = -1;
  }
  append(inserted_[node->asmId], std::move(code));
}

AsmList LoadEmitter::configurationCommand(const PlayConfig& config, std::int32_t globalRate,
                                          std::int32_t timingId) const {
  AsmList code;
  const std::uint32_t word = configurationWord(config, globalRate);
  if (word < kShortImmediateLimit) {
    code.push_back(commands_.cwvf(word));
  } else {
    const std::int32_t t = GlobalResources::newRegister();
    code = commands_.addi(t, 0, word);
    for (AsmEntry& e : code) e.timingId = timingId;
    code.push_back(commands_.cwvfr(t));
  }
  return code;
}

AsmList LoadEmitter::emitLoad(Node& load) {
  AsmList code;
  if (!load.waveform) {
    if (!prefetch_.singleConfiguration() || !prefetch_.firstPlay()) return code;
    prefetch_.currentConfiguration() = prefetch_.firstPlay()->config;
    prefetch_.recordConfiguration(prefetch_.currentConfiguration());
    // Only the configuration command belongs to the marker's timing element.
    return configurationCommand(prefetch_.currentConfiguration(), load.globalRate, kNoTiming);
  }
  const std::shared_ptr<CachePointer>& cp = load.cachePointer;
  if (!cp || cp->size == 0) return code;
  const Waveform& w = *load.waveform;
  const bool direct = prefetch_.direct();
  if (load.firstRegister < 0) load.firstRegister = GlobalResources::newRegister();
  const std::int32_t r1 = load.firstRegister;
  const std::int32_t r2 = load.secondRegister;
  append(code, commands_.addi(r1, 0, w.address));
  if (!direct && load.next) append(code, commands_.addi(r2, 0, cp->start));
  const std::uint32_t half = cp->size / 2;
  if (load.indexRegister > 0) {
    if (cp->chunkCount >= 2) code.push_back(commands_.wwvf());
    append(code, indexOffset(r1, load.indexRegister, w.signal.channels));
    if (cp->size > kSmallRegion) {
      code.push_back(commands_.prf(r1, r2, clampPrefetchLength(half)));
    } else {
      code.push_back(commands_.wwvf());
      code.push_back(commands_.prf(r1, r2, clampPrefetchLength(cp->size)));
    }
  } else if (direct) {
    if (load.forcePrefetch != 0) code.push_back(commands_.prf(r1, 0, clampPrefetchLength(cp->size)));
  } else if (cp->chunkCount >= 2) {
    code.push_back(commands_.prf(r1, r2, half));
  } else if (cp->size == prefetch_.constants().waveMemorySize) {
    // The whole cache: two halves, the second once the first has arrived.
    code.push_back(commands_.prf(r1, r2, half));
    const std::int32_t a = GlobalResources::newRegister();
    const std::int32_t b = GlobalResources::newRegister();
    append(code, commands_.addi(a, r2, half));
    append(code, commands_.addi(b, r1, half));
    code.push_back(commands_.wprf());
    code.push_back(commands_.prf(b, a, half));
  } else {
    code.push_back(commands_.prf(r1, r2, cp->size));
  }
  if (!direct) code.push_back(commands_.wprf());
  return code;
}

// target += index register shifted left once per channel.
AsmList LoadEmitter::indexOffset(std::int32_t target, std::int32_t indexRegister, std::uint32_t channels) const {
  const std::int32_t o = GlobalResources::newRegister();
  AsmList code = commands_.addi(o, indexRegister, 0);
  for (std::uint32_t c = 0; c < channels; ++c) code.push_back(commands_.ssl(o));
  code.push_back(commands_.addr(target, o));
  return code;
}

AsmList LoadEmitter::emitPlainLoad(Node& load) {
  AsmList code;
  if (!load.waveform) return code;
  const Waveform& w = *load.waveform;
  if (load.firstRegister < 0) load.firstRegister = GlobalResources::newRegister();
  append(code, commands_.addi(load.firstRegister, 0, w.address));
  std::uint64_t length = 0;
  if (load.indexRegister > 0) {
    append(code, indexOffset(load.firstRegister, load.indexRegister, w.signal.channels));
    length = static_cast<std::uint64_t>(w.signal.channels) * load.explicitLength * 2;
  } else {
    length = waveformByteLength(w);
  }
  code.push_back(commands_.prf(load.firstRegister, 0, clampPrefetchLength(length)));
  return code;
}

// Register and byte length a play reads its waveform from (code to compute
// the register of an indexed play goes into the result).
AsmList LoadEmitter::playAddressAndLength(const Node& play, const Node& load, std::int32_t& address,
                                          std::uint64_t& length) const {
  AsmList code;
  const bool direct = prefetch_.direct();
  const std::uint32_t channels = play.waveform ? play.waveform->signal.channels : 0;
  if (play.indexRegister <= 0) {
    length = play.waveform ? waveformByteLength(*play.waveform) : 0;
    if (direct) {
      address = play.firstRegister;
    } else {
      length /= std::max<std::uint32_t>(play.splitCount, 1);
      address = play.secondRegister;
    }
  } else if (prefetch_.allFit()) {
    address = GlobalResources::newRegister();
    code = commands_.addi(address, play.indexRegister, 0);
    for (std::uint32_t c = 0; c < channels; ++c) code.push_back(commands_.ssl(address));
    code.push_back(commands_.addr(address, direct ? play.firstRegister : play.secondRegister));
    length = static_cast<std::uint64_t>(channels) * play.explicitLength * 2;
  } else {
    address = play.secondRegister;
    length = static_cast<std::uint64_t>(channels) * play.explicitLength;
    if (load.cachePointer && load.cachePointer->size <= kSmallRegion) length *= 2;
  }
  return code;
}

AsmList LoadEmitter::emitPlay(const NodePtr& play) {
  AsmList code;
  const NodePtr load = play->load.lock();
  const bool loaded = load && load->cachePointer;
  if (!loaded && !play->config.noWaveform) return code;
  const bool direct = prefetch_.direct();
  const bool playNow = play->config.playNow;
  if (!direct && !prefetch_.allFit() && multiCore() && kpgen()) code.push_back(commands_.storeZeroAt110());
  if (!prefetch_.singleConfiguration() && needsConfiguration(play)) {
    prefetch_.recordConfiguration(play->config);
    append(code, configurationCommand(play->config, play->globalRate, kMarkerTiming));
  }
  if (loaded && load->cachePointer->size != 0) {
    const CachePointer& cp = *load->cachePointer;
    if (!direct && cp.chunkCount >= 2) {
      append(code, emitStreamedPlay(play));
      return code;
    }
    std::int32_t u = -1;
    std::uint64_t t = 0;
    append(code, playAddressAndLength(*play, *load, u, t));
    if (kpgen() || t != prefetch_.constants().waveMemorySize) {
      append(code, playCommand(u, t, playNow));
    } else {
      append(code, playCommand(u, t / 2, playNow));
      const std::int32_t v = GlobalResources::newRegister();
      append(code, commands_.addi(v, u, static_cast<std::uint32_t>(t / 2)));
      append(code, playCommand(v, t / 2, false));
    }
    if (play->indexRegister > 0 && !prefetch_.allFit() && cp.size > kSmallRegion) {
      // The next part of an indexed waveform is fetched while this one plays.
      const std::int32_t v = GlobalResources::newRegister();
      append(code, commands_.addi(v, load->firstRegister, static_cast<std::uint32_t>(t)));
      std::int32_t w = 0;
      if (!direct) {
        w = GlobalResources::newRegister();
        append(code, commands_.addi(w, play->secondRegister, static_cast<std::uint32_t>(t)));
      }
      code.push_back(commands_.prf(v, w, static_cast<std::uint32_t>(t)));
      code.push_back(commands_.wprf());
      append(code, playCommand(direct ? v : w, t, playNow));
    }
    return code;
  }
  if (!play->config.noWaveform) return code;
  if (prefetch_.isSilentZeroPlay(*play)) {
    append(code, holdCommand(play->config.hold, play->lengthRegister, play->explicitLength));
  } else if (play->lengthRegister < 1) {
    const DeviceConstants& c = prefetch_.constants();
    const std::uint64_t n = play->explicitLength;
    const std::uint64_t len = n == 0 ? 0 : std::max<std::uint64_t>(c.minPlayLength, ceilTo(n, c.lengthGranularity));
    append(code, playCommand(0, (len * c.bitsPerSample + 7) / 8, playNow));
  } else {
    append(code, playCommandByRegister(0, play->lengthRegister, playNow));
  }
  return code;
}

AsmList LoadEmitter::emitTable(const NodePtr& table) {
  AsmList code;
  const NodePtr load = table->load.lock();
  if (!load || !load->cachePointer) return code;
  prefetch_.recordConfiguration(table->config);
  const std::int32_t a = GlobalResources::newRegister();
  const std::int32_t b = GlobalResources::newRegister();
  if (!prefetch_.direct() && !prefetch_.allFit() && multiCore() && kpgen()) code.push_back(commands_.storeZeroAt110());
  const auto index = static_cast<std::uint32_t>(table->tableIndex);
  append(code, commands_.addi(b, 0, configurationWord(table->config, table->globalRate)));
  append(code, commands_.smap(a, b, index + kTableConfigOffset));
  const CachePointer& cp = *load->cachePointer;
  if (cp.size == 0) return code;
  if (!prefetch_.direct() && cp.chunkCount >= 2) {
    append(code, emitStreamedPlay(table));
    return code;
  }
  std::int32_t address = -1;
  std::uint64_t length = 0;
  append(code, playAddressAndLength(*table, *load, address, length));
  append(code, commands_.smap(a, address, index));
  append(code, commands_.addi(b, 0, static_cast<std::uint32_t>(length)));
  append(code, commands_.smap(a, b, index + kTableLengthOffset));
  return code;
}

std::uint32_t LoadEmitter::clampPrefetchLength(std::uint64_t length) const {
  if (!prefetch_.direct()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kLongestImmediateLength));
  const DeviceConstants& c = prefetch_.constants();
  const std::uint64_t factors[] = {c.allocatorParameter, c.fifoPageCount, c.preloadPages};
  const std::uint64_t factor = factors[std::min<std::uint8_t>(memoryMode_, 2)];
  const std::uint64_t limit = std::min<std::uint64_t>(c.pageSize * factor, kLongestImmediateLength);
  std::uint64_t clamped = std::min(limit, length);
  if (memoryMode_ != 0) clamped = ceilTo(clamped, c.pageSize);
  return static_cast<std::uint32_t>(clamped);
}

AsmList LoadEmitter::playCommand(std::int32_t reg, std::uint64_t length, bool playNow) const {
  const auto play = [&](std::int32_t lengthRegister, std::uint32_t immediate) {
    const auto value = static_cast<std::int32_t>(immediate);
    return playNow ? commands_.wvfi(reg, lengthRegister, value) : commands_.wvf(reg, lengthRegister, value);
  };
  if (length < kPlayLengthLimit) return {play(0, static_cast<std::uint32_t>(length))};
  const std::int32_t t = GlobalResources::newRegister();
  AsmList code = commands_.addi(t, 0, static_cast<std::uint32_t>(length));
  code.push_back(play(t, 0));
  return code;
}

AsmList LoadEmitter::playCommandByRegister(std::int32_t addressRegister, std::int32_t lengthRegister,
                                           bool playNow) const {
  const std::int32_t t = GlobalResources::newRegister();
  AsmList code = commands_.addi(t, lengthRegister, 0);
  code.push_back(commands_.ssl(t));
  code.push_back(playNow ? commands_.wvfi(addressRegister, t, 0) : commands_.wvf(addressRegister, t, 0));
  return code;
}

AsmList LoadEmitter::holdCommand(bool hold, std::int32_t lengthRegister, std::uint32_t length) const {
  if (length < kPlayLengthLimit) {
    return {commands_.wvfs(hold ? 1 : 0, lengthRegister, static_cast<std::int32_t>(length))};
  }
  const std::int32_t t = GlobalResources::newRegister();
  AsmList code = commands_.addi(t, lengthRegister, length - kLongestImmediateLength);
  code.push_back(commands_.wvfs(hold ? 1 : 0, t, static_cast<std::int32_t>(kLongestImmediateLength)));
  return code;
}

bool LoadEmitter::differsFromPlay(const Node& node, const Node& play) const {
  return PlayConfig::differs(node.configAfter, play.configAfter);
}

bool LoadEmitter::needsConfiguration(const NodePtr& play) const {
  if (prefetch_.isSilentZeroPlay(*play)) return false;
  bool afterLoop = false;
  const Node* from = play.get();
  for (NodePtr up = play->parent.lock(); up; from = up.get(), up = up->parent.lock()) {
    if (up->kind == nodekind::loop) {
      if (differsFromPlay(*up, *play)) return true;
      if (up->body.get() != from) {
        if (up->loopFlag != 0) break;
        afterLoop = true;
      }
    } else if (up->kind == nodekind::play) {
      if (afterLoop && differsFromPlay(*up, *play)) return true;
      break;
    }
  }
  return decideByPosition(*play, *play);
}

// What the configuration in front of `node` (the play itself, or a loop
// that holds it at the start of its body) says about `play`.
bool LoadEmitter::decideByPosition(const Node& node, const Node& play) const {
  const NodePtr q = node.parent.lock();
  if (!q) return true;
  if (q->next.get() == &node) return differsFromPlay(*q, play);
  if (q->kind == nodekind::loop && q->body.get() == &node) {
    if (differsFromPlay(*q, play)) return true;
    const NodePtr qp = q->parent.lock();
    if (qp && qp->next == q) return differsFromPlay(*qp, play);
    return decideByPosition(*q, play);
  }
  const bool isArm = q->kind == nodekind::branch &&
                     std::any_of(q->arms.begin(), q->arms.end(), [&](const NodePtr& a) { return a.get() == &node; });
  if (!isArm) return true;
  NodePtr x = q;
  for (NodePtr p = x->parent.lock(); p; x = p, p = p->parent.lock()) {
    if (p->next == x) return differsFromPlay(*p, play);
    if (p->kind == nodekind::loop && p->body == x) {
      if (differsFromPlay(*p, play)) return true;
      const NodePtr pp = p->parent.lock();
      return pp ? differsFromPlay(*pp, play) : false;
    }
  }
  return false;
}

}  // namespace vantrel
