#include "io/protocol/session/broker/client/FairQueue.hpp"

#include "io/protocol/session/broker/pathindex/PathIndexImpl.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <capnp/message.h>

#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "logging/Logging.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

std::uint64_t timestampOf(vantrel_capnp::AnnotatedValue::Reader value) {
  return value.hasMetadata() ? value.getMetadata().getTimestamp() : 0;
}

std::string firstElement(std::string_view path) {
  PathTokens tokens = tokenizePath(path);
  return tokens.empty() ? std::string() : std::string(tokens.begin()->get());
}

// Path elements compare without letter case, as node paths do.
bool sameElement(std::string_view a, std::string_view b) { return equalsIgnoreAsciiCase(a, b); }

bool sameStreamedPath(kj::ArrayPtr<const char> a, kj::ArrayPtr<const char> b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.begin(), b.begin(), a.size()) == 0);
}

std::uint64_t queuedBytesOf(std::uint64_t copyWords) {
  return copyWords * sizeof(capnp::word) + sizeof(detail::OwnedStreamValueWithCumulativeSize);
}

}  // namespace

vantrel_capnp::AnnotatedValue::Reader detail::OwnedStreamValueWithCumulativeSize::getReader() const {
  return capnp::readMessageUnchecked<vantrel_capnp::AnnotatedValue>(copy_);
}

FairQueue::PathQueue::PathQueue(std::string path, std::uint64_t byteLimit, std::uint64_t minTimestamp, FairQueue& owner,
                                std::uint64_t serial)
    : path_(std::move(path)), byteLimit_(byteLimit), minTimestamp_(minTimestamp), owner_(owner), serial_(serial) {}

std::uint64_t FairQueue::queuedBytes(vantrel_capnp::AnnotatedValue::Reader value) {
  return queuedBytesOf(ValueCopy(value).words());
}

kj::Array<capnp::word> FairQueue::takeBlock(std::size_t words) {
  // Latest first: its memory is the most likely to be in the cache.
  for (auto it = spareBlocks_.rbegin(); it != spareBlocks_.rend(); ++it) {
    if (it->size() >= words) {
      auto block = kj::mv(*it);
      spareBytes_ -= block.asBytes().size();
      spareBlocks_.erase(std::next(it).base());
      return block;
    }
  }
  // Not zeroed: every word of a copy is written by the copy.
  return kj::heapArray<capnp::word>(words);
}

void FairQueue::returnBlock(kj::Array<capnp::word>&& block) noexcept {
  const std::size_t bytes = block.asBytes().size();
  if (bytes > PathQueue::kBlockWords * sizeof(capnp::word) || spareBytes_ + bytes > kSpareBlockBytes) return;
  try {
    spareBlocks_.push_back(kj::mv(block));
  } catch (...) {
    // No room for the note: the block stays with its holder, which frees it.
    return;
  }
  spareBytes_ += bytes;
}

capnp::word* FairQueue::PathQueue::reserve(std::size_t words) {
  if (blocks_.empty() || blocks_.back().words.size() - blocks_.back().used < words) {
    // A queue that a poll keeps drained holds a value or two: its first block
    // is small, and the blocks of a queue that fills up grow to the full size.
    const std::size_t size =
        blocks_.empty() ? kFirstBlockWords : std::min(2 * blocks_.back().words.size(), kBlockWords);
    Block block;
    block.words = owner_.takeBlock(std::max(size, words));
    blocks_.push_back(kj::mv(block));
  }
  Block& block = blocks_.back();
  capnp::word* at = block.words.begin() + block.used;
  block.used += words;
  return at;
}

void FairQueue::PathQueue::put(vantrel_capnp::AnnotatedValue::Reader value) { put(ValueCopy(value)); }

void FairQueue::PathQueue::put(const ValueCopy& plan) {
  if (plan.timestamp() < minTimestamp_) {
    ++droppedTooOld_;
    return;
  }
  const std::uint64_t words = plan.words();
  const std::uint64_t size = queuedBytesOf(words);
  if (size > byteLimit_) {
    // Larger than the limit by itself: it goes at once, and with it every
    // value before it.
    droppedOverLimit_ += values_.size() + 1;
    while (!values_.empty()) dropFront();
    totalBytes_ += size;
    return;
  }
  capnp::word* copy = reserve(words);
  plan.writeTo(copy);
  values_.emplace_back(copy, &blocks_.back(), totalBytes_, size);
  totalBytes_ += size;
  heldBytes_ += size;
  owner_.heldBytes_ += size;
  // totalBytes_ - front.cumulativeSize is what the queue holds from its front on.
  while (!values_.empty() && totalBytes_ - values_.front().cumulativeSize > byteLimit_) {
    dropFront();
    ++droppedOverLimit_;
  }
}

void FairQueue::PathQueue::putRange(capnp::List<vantrel_capnp::AnnotatedValue>::Reader values, std::uint32_t begin,
                                    std::uint32_t end, std::uint32_t& next) {
  for (next = begin; next < end; ++next) put(ValueCopy(values[next]));
}

void FairQueue::PathQueue::dropFront() {
  heldBytes_ -= values_.front().size;
  owner_.heldBytes_ -= values_.front().size;
  values_.pop_front();
  releaseBlocks();
}

void FairQueue::PathQueue::releaseBlocks() {
  const void* keep = values_.empty() ? nullptr : values_.front().block();
  while (!blocks_.empty() && &blocks_.front() != keep) {
    owner_.returnBlock(kj::mv(blocks_.front().words));
    blocks_.pop_front();
  }
}

void FairQueue::PathQueue::dropBefore(std::uint64_t t) {
  // Values arrive in time order, so the cut is found by bisection.
  auto cut = std::partition_point(values_.begin(), values_.end(),
                                  [t](const auto& value) { return timestampOf(value.reader()) < t; });
  const auto dropped = static_cast<std::uint64_t>(cut - values_.begin());
  for (std::uint64_t i = 0; i < dropped; ++i) dropFront();
  droppedTooOld_ += dropped;
  minTimestamp_ = t;
}

FairQueue::FairQueue(kj::Timer& timer, std::uint64_t perPathByteLimit, std::uint64_t globalByteLimit)
    : perPathByteLimit_(perPathByteLimit), globalByteLimit_(globalByteLimit), timer_(timer) {}

FairQueue::~FairQueue() = default;

FairQueue::PathQueue* FairQueue::queue(const std::string& path) {
  auto* node = index_.root().find(path, IncludeHidden(true), false);
  return node != nullptr && node->value() ? &*node->value() : nullptr;
}

FairQueue::PathQueue* FairQueue::queueFor(kj::ArrayPtr<const char> path) {
  const std::string_view text(path.begin(), path.size());
  auto inserted = index_.insert(text);
  if (inserted.node.level().level() == 0) {
    LogRecord(logging::warning) << "Dropped a streamed value without a node path.";
    return nullptr;
  }
  auto& slot = inserted.node.value();
  if (!slot) {
    auto floor = deviceFloors_.find(firstElement(text));
    slot.emplace(inserted.node.path(), perPathByteLimit_, floor == deviceFloors_.end() ? 0 : floor->second, *this,
                 ++lastQueueSerial_);
    ++queueCount_;
  }
  return &*slot;
}

void FairQueue::settle(PathQueue& target) {
  if (target.empty()) {
    // Nothing was kept (too old, or larger than the limit): no queue stays.
    reportDrops(target);
    removeIfDrained(target);
    return;
  }
  markReady(target.path());
  if (heldBytes_ > globalByteLimit_) trimGlobal();
}

void FairQueue::put(vantrel_capnp::AnnotatedValue::Reader value) {
  const ValueCopy plan(value);
  PathQueue* target = queueFor(plan.nodePath());
  if (target == nullptr) return;
  target->put(plan);
  settle(*target);
}

void FairQueue::putRange(capnp::List<vantrel_capnp::AnnotatedValue>::Reader values, std::uint32_t begin,
                         std::uint32_t end, std::uint32_t& next) {
  // Each value is read once, into the plan of its copy, which also gives its
  // path; a run of values of one path finds its queue once. `i` is the next
  // value to read; a plan read ahead (the first of the next run) is not yet
  // taken, so `next` stays on it.
  std::optional<ValueCopy> ahead;
  std::uint32_t i = begin;
  next = begin;
  while (ahead || i < end) {
    const ValueCopy first = ahead ? *ahead : ValueCopy(values[i++]);
    ahead.reset();
    const auto path = first.nodePath();
    PathQueue* target = queueFor(path);
    try {
      if (target != nullptr) target->put(first);
      next = i;
      while (path.size() != 0 && i < end) {
        ValueCopy plan(values[i++]);
        if (!sameStreamedPath(plan.nodePath(), path)) {
          ahead.emplace(plan);
          break;
        }
        if (target != nullptr) target->put(plan);
        next = i;
      }
    } catch (...) {
      // What this run filed before the failure is not left unseen by polls.
      if (target != nullptr) settle(*target);
      throw;
    }
    if (target != nullptr) settle(*target);
  }
}

void FairQueue::trimGlobal() {
  while (heldBytes_ > globalByteLimit_) {
    PathQueue* largest = nullptr;
    index_.root().visitDescendants(
        [&](PathIndexNode<std::optional<PathQueue>>& node) {
          auto& slot = node.value();
          if (slot && !slot->empty() && (largest == nullptr || slot->heldBytes() > largest->heldBytes())) {
            largest = &*slot;
          }
          return true;
        },
        IncludeHidden(true));
    if (largest == nullptr) return;
    largest->dropFront();
    ++largest->droppedOverLimit_;
    // Emptied: it goes (its drops reported), as a queue emptied otherwise.
    removeIfDrained(*largest);
  }
}

void FairQueue::markReady(const std::string& path) noexcept {
  try {
    // Made before a waiter is taken, so that a waiter taken is always served.
    ReadyPath ready{path};
    while (!waiters_.empty()) {
      auto waiter = kj::mv(waiters_.front());
      waiters_.pop_front();
      if (waiter->isWaiting()) {
        waiter->fulfill(kj::mv(ready));
        return;
      }
    }
    ready_.insert(std::move(ready.path));
  } catch (...) {
    marksLost();
  }
}

void FairQueue::marksLost() noexcept {
  marksLost_ = true;
  try {
    // A waiting poll ends empty; the next one looks at every queue.
    interruptWaits();
  } catch (...) {
    // The waiting poll's time-out ends it all the same.
  }
}

std::optional<std::string> FairQueue::popReady() {
  if (marksLost_) {
    // A ready mark may have been lost to a failure (memory): every queue
    // that holds values is marked again; a failure here is the poll's.
    index_.root().visitDescendants(
        [&](PathIndexNode<std::optional<PathQueue>>& node) {
          if (node.value() && !node.value()->empty()) ready_.insert(node.value()->path());
          return true;
        },
        IncludeHidden(true));
    marksLost_ = false;
  }
  if (ready_.empty()) return std::nullopt;
  auto it = ready_.upper_bound(lastServed_);
  if (it == ready_.end()) it = ready_.begin();
  // Copied before the mark goes: a copy that fails leaves it in place.
  std::optional<std::string> taken(*it);
  lastServed_ = *taken;
  ready_.erase(it);
  return taken;
}

FairQueue::PathQueue* FairQueue::servable(const std::string& path) {
  try {
    PathQueue* found = queue(path);
    if (found == nullptr || found->empty()) return nullptr;
    if (deliverable(*found) > 0) return found;
    heldBack_.insert(path);
    return nullptr;
  } catch (...) {
    // The path's mark was taken: the next poll finds it again.
    marksLost_ = true;
    throw;
  }
}

std::size_t FairQueue::deliverable(const PathQueue& queue) const {
  std::size_t count = queue.values_.size();
  if (fences_.empty()) return count;
  const std::string element = firstElement(queue.path());
  for (const Fence& fence : fences_) {
    const bool under = std::any_of(fence.elements.begin(), fence.elements.end(), [&](const std::string& routed) {
      return sameElement(firstElement(routed), element);
    });
    if (!under) continue;
    // A queue that was not marked holds only values that came later.
    std::uint64_t bound = 0;
    for (const auto& mark : fence.marks) {
      if (mark.path == queue.path() && mark.queueSerial == queue.serial()) bound = mark.appended;
    }
    // Cumulative sizes grow along the queue.
    const auto end = std::partition_point(queue.values_.begin(), queue.values_.end(),
                                          [bound](const auto& value) { return value.cumulativeSize < bound; });
    count = std::min<std::size_t>(count, static_cast<std::size_t>(end - queue.values_.begin()));
  }
  return count;
}

std::uint64_t FairQueue::fence(const std::vector<std::string>& elements, std::vector<DeliveryMark> marks) {
  fences_.push_back(Fence{lastFence_ + 1, elements, std::move(marks)});
  return ++lastFence_;
}

void FairQueue::releaseFence(std::uint64_t id) {
  auto it = std::find_if(fences_.begin(), fences_.end(), [id](const Fence& fence) { return fence.id == id; });
  if (it == fences_.end()) return;
  fences_.erase(it);
  std::set<std::string> held;
  held.swap(heldBack_);
  // Those another fence still holds go back among the held-back paths when
  // they are popped.
  try {
    for (const auto& path : held) {
      if (PathQueue* found = queue(path); found != nullptr && !found->empty()) markReady(path);
    }
  } catch (...) {
    marksLost();
  }
}

kj::Promise<FairQueue::PathQueue*> FairQueue::waitData() {
  // Paths emptied by trimming or synchronisation after they became ready are
  // skipped until a new value arrives for them.
  while (auto path = popReady()) {
    if (PathQueue* found = servable(*path)) return found;
  }
  auto paf = kj::newPromiseAndFulfiller<ReadyPath>();
  waiters_.push_back(kj::mv(paf.fulfiller));
  return paf.promise.then([this](ReadyPath&& ready) -> kj::Promise<PathQueue*> {
    if (ready.interrupted) return static_cast<PathQueue*>(nullptr);
    if (PathQueue* found = servable(ready.path)) return found;
    return waitData();
  });
}

void FairQueue::reportDrops(PathQueue& queue) {
  if (queue.droppedOverLimit_ > 0) {
    LogRecord(logging::warning) << "Dropped " << queue.droppedOverLimit_ << " streamed values of " << queue.path()
                                << " that exceeded the queue's byte limit.";
    queue.droppedOverLimit_ = 0;
  }
  if (queue.droppedTooOld_ > 0) {
    LogRecord(logging::info) << "Dropped " << queue.droppedTooOld_ << " streamed values of " << queue.path()
                             << " older than the last synchronisation.";
    queue.droppedTooOld_ = 0;
  }
}

void FairQueue::removeIfDrained(PathQueue& queue) {
  if (!queue.empty()) return;
  reportDrops(queue);
  auto* node = index_.root().find(queue.path(), IncludeHidden(true), false);
  if (node == nullptr || !node->value() || &*node->value() != &queue) return;
  if (handOut_.queue == &queue) handOut_ = HandOut{};
  node->value().reset();
  --queueCount_;
  // Branches left without queues go too, up to the device.
  while (node->parent() != nullptr && node->derefRange().empty() && !node->value()) {
    auto* parent = node->parent();
    node->remove();
    node = parent;
  }
}

std::vector<FairQueue::PathQueue*> FairQueue::queuesOf(const std::string& element) {
  std::vector<PathQueue*> found;
  auto visitor = [&](PathIndexNode<std::optional<PathQueue>>& node) {
    if (node.value()) found.push_back(&*node.value());
    return true;
  };
  PathTokens tokens = tokenizePath(element);
  if (tokens.empty()) {
    index_.root().visitDescendants(visitor, IncludeHidden(false));
  } else {
    index_.root().visitMatching(tokens, visitor, IncludeHidden(false), true, true);
  }
  return found;
}

void FairQueue::dropPollDataBefore(const std::string& deviceElement, std::uint64_t t) {
  deviceFloors_[deviceElement] = t;
  const std::vector<PathQueue*> touched = queuesOf(deviceElement);
  for (PathQueue* queue : touched) queue->dropBefore(t);
  for (PathQueue* queue : touched) {
    reportDrops(*queue);
    removeIfDrained(*queue);
  }
}

std::vector<FairQueue::DeliveryMark> FairQueue::markQueued(const std::string& element) {
  std::vector<DeliveryMark> marks;
  if (element.empty()) return marks;
  for (PathQueue* queue : queuesOf(element)) {
    if (!queue->empty()) marks.push_back(DeliveryMark{queue->path(), queue->serial(), queue->totalBytes_});
  }
  return marks;
}

bool FairQueue::delivered(const std::vector<DeliveryMark>& marks) {
  for (const auto& mark : marks) {
    const PathQueue* found = queue(mark.path);
    // A queue made since holds only later values.
    if (found == nullptr || found->serial() != mark.queueSerial || found->empty()) continue;
    if (found->values_.front().cumulativeSize < mark.appended) return false;
  }
  return true;
}

void FairQueue::streamStopped(const std::string& path, std::uint64_t undelivered) noexcept {
  try {
    StoppedStream stopped{path, undelivered, markQueued(path), lastStopSerial_ + 1};
    stoppedStreams_.push_back(std::move(stopped));
    ++lastStopSerial_;
  } catch (...) {
    ++unnotedStops_;
    unnotedUndelivered_ += undelivered;
  }
  try {
    interruptWaits();
  } catch (...) {
    // The next poll reports it all the same.
  }
}

std::optional<FairQueue::StoppedStream> FairQueue::dueStoppedStream() {
  if (unnotedStops_ > 0) {
    StoppedStream unnoted;
    unnoted.undelivered = unnotedUndelivered_;
    unnoted.serial = 0;
    unnoted.stops = unnotedStops_;
    return unnoted;
  }
  for (const StoppedStream& stopped : stoppedStreams_) {
    if (delivered(stopped.queued)) return stopped;
  }
  return std::nullopt;
}

void FairQueue::takeStoppedStream(const StoppedStream& reported) noexcept {
  if (reported.serial == 0) {
    // Stops that failed to be noted meanwhile are reported by the next poll.
    unnotedStops_ -= std::min(unnotedStops_, reported.stops);
    unnotedUndelivered_ -= std::min(unnotedUndelivered_, reported.undelivered);
    return;
  }
  auto it = std::find_if(stoppedStreams_.begin(), stoppedStreams_.end(),
                         [&](const StoppedStream& held) { return held.serial == reported.serial; });
  if (it != stoppedStreams_.end()) stoppedStreams_.erase(it);
}

void FairQueue::interruptWaits() {
  while (!waiters_.empty()) {
    auto waiter = kj::mv(waiters_.front());
    waiters_.pop_front();
    if (waiter->isWaiting()) waiter->fulfill(ReadyPath{std::string(), true});
  }
}

void FairQueue::takeBackHandOut() noexcept {
  PathQueue* queue = std::exchange(handOut_.queue, nullptr);
  if (queue == nullptr) return;
  for (auto& value : queue->values_) {
    if (value.cumulativeSize >= handOut_.touchedEnd) break;
    // Values before the first that are still queued were not handed out.
    if (value.cumulativeSize < handOut_.first) continue;
    value.rewindConsumedBytes(value.cumulativeSize == handOut_.first ? handOut_.firstConsumed : 0);
  }
  // Its path was taken from the ready marks: the next poll marks it again.
  marksLost_ = true;
}

void FairQueue::settleHandOut(bool delivered) noexcept {
  if (handOut_.queue == nullptr) return;
  if (!delivered) {
    takeBackHandOut();
    return;
  }
  PathQueue* queue = std::exchange(handOut_.queue, nullptr);
  // Values trimmed since the fill have gone already.
  while (!queue->empty() && queue->values_.front().cumulativeSize < handOut_.completedEnd) queue->dropFront();
  try {
    reportDrops(*queue);
    if (!queue->empty()) {
      if (deliverable(*queue) > 0) {
        markReady(queue->path());
      } else {
        heldBack_.insert(queue->path());
      }
    } else {
      removeIfDrained(*queue);
    }
  } catch (...) {
    // The path's mark could not be made: the next poll looks at every queue.
    marksLost();
  }
}

kj_asio::Hopefully<void> FairQueue::populate(VQEvent& event, std::chrono::milliseconds timeout) {
  auto fill = [this, &event](PathQueue* queue) -> utils::ts::ExceptionOr<void> {
    if (queue == nullptr) return {};  // interrupted: the event stays empty
    try {
      std::vector<StreamValue*> run;
      run.reserve(std::min<std::size_t>(queue->values_.size(), 1024));
      // fillPollEvent stops at the event's capacity; it never needs more
      // values than fit one event.
      // A fence keeps later values out of the event.
      const std::size_t most = std::min<std::size_t>(deliverable(*queue), capnp_session::kEventValueAreaBytes / 8);
      for (std::size_t i = 0; i < most; ++i) run.push_back(&queue->values_[i]);
      const auto markAt = [queue](std::size_t i) {
        return i < queue->values_.size() ? queue->values_[i].cumulativeSize : queue->totalBytes_;
      };
      // Open before the event is written: a failure while it is written
      // takes back what was handed out.
      handOut_ = HandOut{queue, queue->values_.front().cumulativeSize, queue->values_.front().consumedBytes(),
                         markAt(0), markAt(most)};
      const std::size_t completed = capnp_session::fillPollEvent(queue->path(), run, event);
      // Only the value after the complete ones can have given a piece.
      handOut_.completedEnd = markAt(completed);
      handOut_.touchedEnd = markAt(std::min(completed + 1, most));
    } catch (...) {
      clearEvent(event);
      takeBackHandOut();
      if (kj_asio::isOwnFailure(std::current_exception())) {
        // Memory that ran out here: the values stay queued for the next
        // poll, which finds their path again.
        marksLost_ = true;
        return kj_asio::captureCurrentException<void>();
      }
      // A value the decoder refuses would block its path for good: it goes,
      // and the path is served again when it holds more.
      LogRecord(logging::warning) << "Dropped a streamed value of " << queue->path() << " that cannot be delivered.";
      if (!queue->empty()) queue->dropFront();
      auto failure = kj_asio::captureCurrentException<void>();
      if (!queue->empty())
        markReady(queue->path());
      else
        removeIfDrained(*queue);
      return failure;
    }
    return {};
  };
  // A hand-out that no poll settled: the poll that was to deliver it failed
  // after it was filled, or was dropped.
  takeBackHandOut();
  clearEvent(event);
  // Data already queued is served without the timer.
  while (auto path = popReady()) {
    if (PathQueue* found = servable(*path)) return fill(found);
  }
  if (timeout.count() <= 0) return utils::ts::ExceptionOr<void>();
  auto waiting = waitData().then(kj::mv(fill));
  return timer_.timeoutAfter(timeout.count() * kj::MILLISECONDS, kj::mv(waiting))
      .catch_([this, &event](kj::Exception&& exception) -> utils::ts::ExceptionOr<void> {
        clearEvent(event);
        takeBackHandOut();
        if (exception.getType() == kj::Exception::Type::OVERLOADED) return {};
        // Memory that ran out while the poll waited fails the poll as this
        // process's own failure.
        if (kj_asio::madeByOwnFailure(exception)) {
          return utils::ts::ExceptionOr<void>(kj_asio::linkFailure(exception));
        }
        return utils::ts::ExceptionOr<void>::fromException(VQException(exception.getDescription().cStr()));
      });
}

}  // namespace vantrel
