// A waveform longer than its cache region plays through the region's two
// halves in turn: while one half plays, the next chunk is fetched into the
// other.
#include <algorithm>
#include <iterator>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/emission/LoadEmitter.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

void appendStreamed(AsmList& to, AsmList&& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); }

}  // namespace

// The xnori follows the play, so when the caller emits its prefetch, reg already points to the
// half to refill. In direct mode reg is the caller's running address, which the caller advances
// itself.
AsmList LoadEmitter::emitPlayChunk(const std::string& label, std::int32_t reg, std::uint64_t length, std::uint32_t mask,
                                   bool playNow) const {
  AsmList code{commands_.label(label)};
  appendStreamed(code, playCommand(reg, length, playNow));
  if (!prefetch_.direct()) appendStreamed(code, commands_.xnori(reg, reg, mask));  // the other half next
  return code;
}

AsmList LoadEmitter::emitStreamedPlay(const NodePtr& play) const {
  AsmList code;
  const NodePtr load = play->load.lock();
  // A play whose load is gone, or that lacks a cache region or a waveform, yields an empty list.
  if (!load || !load->cachePointer || !play->waveform) return code;
  const CachePointer& cp = *load->cachePointer;
  const Waveform& w = *play->waveform;
  const bool direct = prefetch_.direct();
  const bool playNow = play->config.playNow;
  const std::uint64_t half = cp.size / 2;
  const std::uint64_t count = cp.chunkCount;

  // Counted in bytes, two per sample and channel: an explicit length of 600 on 2 channels gives
  // 2400.
  std::uint64_t total = play->explicitLength != 0
                            ? static_cast<std::uint64_t>(play->explicitLength) * w.signal.channels * 2
                            : waveformByteLength(w);
  std::uint64_t rest = 0;
  // A play shorter than the chunks its region was sized for has no partial
  // last chunk to subtract.
  if (total < count * half && total > (count - 1) * half) {
    // With half = 1024, count = 3 and 2500 bytes, rest becomes 452 and total 2048: the loop plays
    // two full halves, then the last chunk plays 452 bytes.
    rest = total - (count - 1) * half;
    total = (count - 1) * half;
  }

  const std::int32_t end = GlobalResources::newRegister();
  appendStreamed(code, commands_.addi(end, 0, static_cast<std::uint32_t>(total + w.address)));
  if (play->indexRegister > 0) {
    const std::int32_t x = GlobalResources::newRegister();
    // The scaling works on a copy, so the play's own index register keeps its value.
    appendStreamed(code, commands_.addi(x, play->indexRegister, 0));
    for (std::uint32_t c = 0; c < w.signal.channels; ++c) code.push_back(commands_.ssl(x));
    code.push_back(commands_.addr(end, x));
  }
  std::int32_t p = 0;
  if (!direct) {
    p = GlobalResources::newRegister();
    appendStreamed(code, commands_.addi(p, play->secondRegister, 0));
  }
  const std::int32_t h = GlobalResources::newRegister();
  // Like p, h is a copy, because the loop advances it while the load's register must keep the
  // start address.
  appendStreamed(code, commands_.addi(h, load->firstRegister, 0));
  const std::string playLabel = GlobalResources::newLabel("play");
  const std::string lastLabel = GlobalResources::newLabel("last");
  const std::string doneLabel = GlobalResources::newLabel("done");
  const std::int32_t reg = direct ? h : p;

  appendStreamed(code, emitPlayChunk(playLabel, reg, half, cp.mask, playNow));
  appendStreamed(code, commands_.addi(h, h, static_cast<std::uint32_t>(half)));
  const std::int32_t u = GlobalResources::newRegister();
  // u becomes h + 1 - end, which is above zero exactly when h has reached end. For 2048 bytes in
  // halves of 1024 it is -1023 after the first play and 1 after the second.
  appendStreamed(code, commands_.addi(u, h, 1));
  code.push_back(commands_.subr(u, end));
  // Without a partial chunk the loop leaves before the prefetch, which would otherwise fetch from
  // beyond the end.
  if (rest == 0) code.push_back(commands_.brgz(u, doneLabel));
  if (!direct) {
    code.push_back(commands_.prf(h, p, static_cast<std::uint32_t>(half)));
    code.push_back(commands_.wprf());
  }
  // With a partial chunk the exit waits until after the prefetch, since the last play needs its
  // data in the cache too.
  if (rest > 0) code.push_back(commands_.brgz(u, lastLabel));
  code.push_back(commands_.brz(0, playLabel));
  if (rest > 0) appendStreamed(code, emitPlayChunk(lastLabel, reg, rest, cp.mask, playNow));
  code.push_back(commands_.label(doneLabel));
  return code;
}

}  // namespace vantrel
