// Placement of the played waveforms in waveform memory: indices, aligned
// lengths, allocation sizes and addresses, in the sequential model (waveforms
// one after another, small ones packed into lines) or the FIFO model
// (waveform memory streamed through the cache, resident waveforms first).
#include <algorithm>
#include <limits>
#include <set>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {

namespace {

// Gives the waveforms their indices, pads their lengths and turns those lengths into byte sizes
// and addresses. The sequential path derives sizes as it places, while the FIFO path reads the
// allocationSize that assignWaveformAllocationSizes stores, so that step has to come first. Both
// paths start at nextAddress and move it past what they placed. A model of the cache lines, shared
// by the two, decides which waveforms are marked cached.
constexpr std::int32_t kNotMarkedForLoad = 242;
constexpr std::int32_t kBeyondWaveMemory = 49;
constexpr std::uint64_t kAllocationGranule = 64;
// The header in front of unpacked waveforms takes this base plus kHeaderPerWaveform for each one:
// three waveforms give 84 + 3 * 32 = 180 bytes before rounding up to a line.
constexpr std::uint32_t kHeaderBase = 84;
constexpr std::uint32_t kHeaderPerWaveform = 32;
const char* const kFixedAllocationFull =
    "Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory size";
const char* const kAllocationOutOfMemory = "Waveform allocation error: Out of memory";
// Tags are line-aligned addresses, so with lines longer than one byte no real tag has all bits set
// and -1 stays distinct.
constexpr std::int32_t kFreeLine = -1;

// (x + a - 1) AND NOT (a - 1), wrapping modulo 2^32; `a` a power of two.
std::uint32_t alignUp32(std::uint32_t x, std::uint32_t a) { return (x + a - 1) & ~(a - 1); }

// Works for any `a`, not just powers of two; 0 and 1 return x, which also avoids a division by
// zero. 100 rounded to 64 gives 163 / 64 * 64 = 128.
std::uint64_t roundUp(std::uint64_t x, std::uint64_t a) { return a <= 1 ? x : (x + a - 1) / a * a; }

// An address in waveform memory must stay below 2^32.
std::uint32_t checked32(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) throw WavetableException(catalogueText(kBeyondWaveMemory));
  return static_cast<std::uint32_t>(value);
}

// The default state, with ok false, is what the searches return when nothing fits.
struct Placement {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive
  bool ok = false;
  bool cached = false;
};

// Cache lines: each free (-1) or tagged with the line-aligned address mapped
// to it.
struct CacheLines {
  CacheLines(std::uint32_t cache, std::uint32_t line)
      : cacheSize(cache),
        lineSize(line),
        tags(line == 0 ? 0 : cache / line, kFreeLine),
        freeLines(static_cast<std::uint32_t>(tags.size())) {}

  std::uint32_t lineOf(std::uint32_t address) const { return (address % cacheSize) / lineSize; }
  // Lines of [address, address + span) when they do not wrap around the
  // cache and are all free: tags them and returns true.
  bool claim(std::uint32_t address, std::uint64_t span) {
    const std::uint64_t off = address % cacheSize;
    if (span == 0 || off + span > cacheSize) return false;
    const std::uint64_t first = off / lineSize;
    const std::uint64_t last = (off + span - 1) / lineSize;
    // The whole range is checked before anything is tagged, so a refused claim leaves the lines as
    // they were.
    for (std::uint64_t l = first; l <= last; ++l) {
      if (tags[l] != kFreeLine) return false;
    }
    const std::uint32_t base = address & ~(lineSize - 1);
    for (std::uint64_t l = first; l <= last; ++l) {
      tags[l] = static_cast<std::int32_t>(base + static_cast<std::uint32_t>((l - first) * lineSize));
    }
    const auto used = static_cast<std::uint32_t>(last - first + 1);
    freeLines = freeLines > used ? freeLines - used : 0;
    return true;
  }

  std::uint32_t cacheSize;
  std::uint32_t lineSize;
  // Must stay declared ahead of freeLines, whose initialiser reads the size of this vector.
  std::vector<std::int32_t> tags;
  std::uint32_t freeLines;
};

// First-fit search over the gaps between placements. Address ranges and cache lines are tracked
// separately, and neither is given back, so the order of requests decides who gets the cache.
class FifoAllocator {
 public:
  FifoAllocator(const DeviceConstants& c, std::uint32_t lowerBound)
      : lower_(lowerBound),
        lines_(c.waveMemorySize, c.pageSize),
        linesPerWave_(c.fifoPageCount),
        alignment_(c.waveformRecordDefault) {}

  // Sizes below a line first try to join a line that is already mapped, which uses up no free
  // line; the rest, and those that find no such line, go to placeWithLines.
  Placement place(std::uint32_t size) {
    if (size < lines_.lineSize) {
      const Placement packed = packIntoMappedLine(size);
      if (packed.ok) return packed;
    }
    return placeWithLines(size);
  }

  // Fallback for when place finds nothing. It claims no lines, and just keeps the leading lines of
  // the candidate off those recorded for resident waveforms.
  Placement placeAvoidingFixedLines(std::uint32_t size, const std::set<std::uint32_t>& fixed) {
    const std::uint32_t line = lines_.lineSize;
    for (std::size_t gap = 0; gap < gapCount(); ++gap) {
      const auto [s, e] = gapAt(gap);
      for (std::uint32_t g = alignUp32(s, line);;) {
        // g < s catches alignUp32 wrapping past 2^32, and g >= e must be tested before e - g,
        // which is unsigned.
        if (g < s || g >= e || e - g < size) break;
        bool conflict = false;
        if (linesPerWave_ != 0 && !fixed.empty()) {
          for (std::uint64_t k = 0; k < linesPerWave_ && g + k * line < e && !conflict; ++k) {
            conflict = fixed.count(lines_.lineOf(static_cast<std::uint32_t>(g + k * line))) != 0;
          }
        }
        if (!conflict) return accept(gap, g, size, false);
        // Less than a line left in the gap means the next step would leave it, and could wrap near
        // the top of the range.
        if (e - g < line) break;
        g += line;
      }
    }
    return {};
  }

  // Lines a resident waveform keeps: the first fifoLinesPerWaveform of it.
  void recordFixedLines(const Placement& p, std::set<std::uint32_t>& fixed) const {
    // Held in 64 bits so that stepping by lines cannot wrap below p.end.
    std::uint64_t at = p.start;
    for (std::uint32_t k = 0; k < linesPerWave_ && at < p.end; ++k, at += lines_.lineSize) {
      fixed.insert(lines_.lineOf(static_cast<std::uint32_t>(at)));
    }
  }

  std::uint32_t highestEnd() const { return intervals_.empty() ? lower_ : intervals_.back().end; }

 private:
  std::size_t gapCount() const { return intervals_.empty() ? 1 : intervals_.size(); }
  // Gap i: after placement i up to the next one (the last up to the upper
  // bound); with no placement, the whole range. Nothing below the lowest
  // placement is offered.
  std::pair<std::uint32_t, std::uint32_t> gapAt(std::size_t i) const {
    if (intervals_.empty()) return {lower_, kUpper};
    const std::uint32_t start = intervals_[i].end;
    const std::uint32_t end = i + 1 < intervals_.size() ? intervals_[i + 1].start : kUpper;
    // The maximum keeps a gap from having a negative length, which would turn huge in unsigned
    // arithmetic.
    return {start, std::max(start, end)};
  }

  Placement accept(std::size_t gap, std::uint32_t start, std::uint32_t size, bool cached) {
    const Placement p{start, start + size, true, cached};
    // Gap i follows placement i, so inserting at i + 1 keeps the addresses ascending, which gapAt
    // and highestEnd rely on.
    intervals_.insert(intervals_.empty() ? intervals_.end() : intervals_.begin() + static_cast<long>(gap) + 1, p);
    return p;
  }

  Placement packIntoMappedLine(std::uint32_t size) {
    const std::uint32_t line = lines_.lineSize;
    for (std::size_t gap = 0; gap < gapCount(); ++gap) {
      const auto [s, e] = gapAt(gap);
      // One candidate per gap: the first aligned address after the preceding placement, which may
      // still lie in that placement's last line.
      const std::uint32_t c = alignUp32(s, alignment_);
      if (c < s || c > e || e - c < size) continue;
      const std::int32_t tag = lines_.tags[lines_.lineOf(c)];
      // The line must hold this very stretch of memory, not another that maps to the same place.
      // With 4096 bytes of cache and 1024-byte lines, address 5184 needs tag 5120; tag 1024 is
      // refused.
      if (tag == kFreeLine || static_cast<std::uint32_t>(tag) != (c & ~(line - 1))) continue;
      const std::uint64_t boundary = (static_cast<std::uint64_t>(c) / line + 1) * line;
      // The waveform has to end by the next line boundary, or the gap itself ends there. No line
      // is claimed, so freeLines stays put and the result is not flagged as cached.
      if (boundary >= e || boundary - c >= size) return accept(gap, c, size, false);
    }
    return {};
  }

  Placement placeWithLines(std::uint32_t size) {
    const std::uint32_t line = lines_.lineSize;
    const std::uint64_t group = static_cast<std::uint64_t>(line) * linesPerWave_;
    // Waveforms longer than a line start on a group of fifo lines.
    const std::uint32_t alignment =
        size > line && group >= line && group <= (1ULL << 31) ? static_cast<std::uint32_t>(group) : line;
    for (std::size_t gap = 0; gap < gapCount(); ++gap) {
      const auto [s, e] = gapAt(gap);
      for (std::uint32_t g = alignUp32(s, alignment);;) {
        if (g < s || g >= e || e - g < size) break;
        // With no free line left a claim cannot succeed, so the first position that fits is taken
        // uncached.
        if (lines_.freeLines == 0) return accept(gap, g, size, false);
        // Just the first group of lines has to be claimed, however long the waveform is. With
        // 1024-byte lines and 4 per waveform, 5000 bytes claim 4096.
        if (lines_.claim(g, std::min<std::uint64_t>(size, group))) return accept(gap, g, size, true);
        if (e - g < line) break;
        g += line;
      }
    }
    return {};
  }

  static constexpr std::uint32_t kUpper = 0xFFFFFFFFu;
  std::uint32_t lower_;
  CacheLines lines_;
  std::uint32_t linesPerWave_;
  std::uint32_t alignment_;
  std::vector<Placement> intervals_;  // ascending addresses
};

}  // namespace

std::shared_ptr<Waveform> Wavetable::makeFiller() {
  auto filler = std::make_shared<Waveform>(makeUniqueName("filler"), WaveformKind::generated, deviceConstants);
  filler->generator = "filler";
  filler->sourceLine = currentLine;
  filler->signal = Signal::makePlaceholder(deviceConstants->minPlayLength, {0});
  return registerWaveform(std::move(filler));
}

// Waveforms with index -1 take the lowest free numbers, then fillers close the holes below the
// highest used index. With 0 and 4 taken, nextFree at 0 and one waveform open, that one gets 1 and
// fillers get 2 and 3.
void Wavetable::assignWaveIndexImplicit() {
  const auto skipUsed = [this] {
    std::int32_t i = indexSet.nextFree;
    while (indexSet.used.count(i) != 0) indexSet.nextFree = ++i;
    return i;
  };
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        if (w->index == -1) w->index = indexSet.reserve(skipUsed());
      },
      kInListOrder);
  std::int32_t i = skipUsed();
  // An empty set has no last element to read below.
  if (indexSet.used.empty()) return;
  while (i < *indexSet.used.rbegin()) {
    auto filler = makeFiller();
    filler->index = indexSet.reserve(i);
    playOrder.push_back(filler);
    // The allocation steps throw for a waveform that is not marked for load, so the filler needs
    // the mark too.
    filler->markedForLoad = true;
    i = skipUsed();
  }
}

// Length in frames as it will occupy memory, without changing the waveform. With a minimum of 32
// and a granularity of 16, 40 becomes 48 and 10 becomes 32; zero stays zero, so an empty waveform
// takes no space.
std::uint64_t Wavetable::alignedLength(const Waveform& waveform) const {
  const std::uint64_t length = waveform.signal.length;
  if (length == 0) return 0;
  return std::max<std::uint64_t>(deviceConstants->minPlayLength, roundUp(length, deviceConstants->lengthGranularity));
}

std::uint64_t Wavetable::byteLength(const Waveform& waveform) const {
  const std::uint64_t bits =
      static_cast<std::uint64_t>(waveform.signal.channels) * alignedLength(waveform) * deviceConstants->bitsPerSample;
  // Bits are summed over the whole waveform before rounding to bytes: 2 channels of 48 frames at
  // 16 bits are 1536 bits, or 192 bytes.
  return (bits + 7) / 8;
}

std::uint32_t Wavetable::allocationSizeOf(const Waveform& waveform) const {
  return checked32(roundUp(byteLength(waveform), kAllocationGranule));
}

// Writes the padded length into the signal itself. The lower bound here is the waveform's own
// minLength, whereas alignedLength uses the device's minPlayLength.
void Wavetable::alignWaveformSizes() {
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        Signal& s = w->signal;
        const std::uint64_t length = static_cast<std::uint32_t>(s.length);
        if (length == 0) return;
        const std::uint64_t aligned =
            std::max<std::uint64_t>(w->minLength, roundUp(length, deviceConstants->lengthGranularity));
        if (aligned == length) return;
        if (!s.placeholder) {
          // Samples lie frame by frame with the channels side by side, so the added zeros are
          // whole silent frames at the end. Markers must grow by the same count to stay parallel.
          s.samples.resize(static_cast<std::size_t>(aligned * s.channels), 0.0);
          s.markers.resize(static_cast<std::size_t>(aligned * s.channels), 0);
        }
        s.length = aligned;
      },
      kInListOrder);
}

void Wavetable::assignWaveformAllocationSizes() {
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        // This leaves the callback, not the walk, so after a cancel the remaining waveforms are
        // passed over without a size.
        if (cancelled()) return;
        if (!w->markedForLoad) throw WavetableException(formatErrorMessage(kNotMarkedForLoad, w->name));
        // The file has to be loaded before sizing, because the size follows from the signal's
        // length and channels.
        if (w->kind == WaveformKind::textFile) loadWaveformFile(*w);
        w->allocationSize = allocationSizeOf(*w);
      },
      kInListOrder);
}

void Wavetable::allocate(bool fifo, bool packed) {
  if (fifo) {
    allocateWaveformsForFifo();
  } else {
    allocateWaveforms(packed);
  }
}

// Works in two passes because the header size depends on the number of waveforms, known after the
// first. Until the second pass adds the header, addresses count from nextAddress alone.
void Wavetable::allocateWaveforms(bool packed) {
  const std::uint32_t line = deviceConstants->pageSize;
  std::uint64_t cursor = 0;
  std::uint64_t count = 0;
  std::uint64_t previousSize = 0;
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        if (cancelled()) return;
        if (!w->markedForLoad) throw WavetableException(formatErrorMessage(kNotMarkedForLoad, w->name));
        if (w->kind == WaveformKind::textFile) loadWaveformFile(*w);
        const std::uint64_t size = allocationSizeOf(*w);
        // A waveform shares its predecessor's line when that one was at most
        // a line long and this one ends by the next line boundary.
        if (!(count > 0 && previousSize <= line && roundUp(cursor, line) >= cursor + size)) {
          // With 1024-byte lines, 256 bytes at 0 let a waveform of 512 follow at 256, ending at
          // 768. Another 512 would end at 1280, past the boundary, so it starts at 1024.
          cursor = roundUp(cursor, line);
          w->alignment = line;
        }
        w->address = checked32(static_cast<std::uint64_t>(nextAddress) + cursor);
        cursor += size;
        ++count;
        previousSize = size;
      },
      packed ? kInListOrder : kByIndex);

  const std::uint64_t header = packed ? 0 : roundUp(kHeaderBase + kHeaderPerWaveform * count, line);
  CacheLines lines(deviceConstants->waveMemorySize, line);
  // Upper limit on the bytes of one waveform that must find free cache lines; the remainder is not
  // considered.
  const std::uint64_t span = static_cast<std::uint64_t>(line) * deviceConstants->allocatorParameter;
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        w->address = checked32(w->address + header);
        const std::uint64_t bytes = byteLength(*w);
        if (bytes == 0) return;
        // Claims run in list order, so where two waveforms map to the same line the earlier one
        // gets it.
        if (lines.claim(w->address, std::min(span, bytes))) w->cached = true;
      },
      kInListOrder);
  dataBase = checked32(dataBase + header);
  nextAddress = checked32(static_cast<std::uint64_t>(nextAddress) + header + cursor);
}

// Two passes over the list: resident waveforms choose first, and the others then fit around them.
// An allocationSize of zero is skipped and leaves the address untouched.
void Wavetable::allocateWaveformsForFifo() {
  FifoAllocator allocator(*deviceConstants, nextAddress);
  std::set<std::uint32_t> fixedLines;
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        if (w->allocationSize == 0 || !w->fixedAllocation) return;
        const Placement p = allocator.place(w->allocationSize);
        if (!p.ok) throw WavetableException(kFixedAllocationFull);
        // Recorded for the second pass, where placeAvoidingFixedLines needs the complete set.
        allocator.recordFixedLines(p, fixedLines);
        w->address = p.start;
        w->cached = p.cached;
      },
      kInListOrder);
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& w) {
        if (w->allocationSize == 0 || w->fixedAllocation) return;
        Placement p = allocator.place(w->allocationSize);
        if (!p.ok) {
          p = allocator.placeAvoidingFixedLines(w->allocationSize, fixedLines);
          if (!p.ok) throw WavetableException(kAllocationOutOfMemory);
          p.cached = false;
        }
        w->address = p.start;
        w->cached = p.cached;
      },
      kInListOrder);
  nextAddress = allocator.highestEnd();
}

}  // namespace vantrel
