/*
 * Gathers record bytes in a buffer the size of an event's value area, then copies them into an
 * event with the header fields. Filling leaves the builder unchanged, so one builder can produce
 * several events.
 */
#include "support/EventBuilder.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace vantrel::test {

EventBuffer::EventBuffer() : event_(static_cast<VQEvent*>(::operator new (sizeof(VQEvent), std::align_val_t{16}))) {
  // Clears only the fields before data; the value area stays uninitialised until filled.
  std::memset(static_cast<void*>(event_.get()), 0, offsetof(VQEvent, data));
  event_->value = event_->data;
}

void EventBuffer::Free::operator()(VQEvent* event) const noexcept {
  ::operator delete (static_cast<void*>(event), std::align_val_t{16});
}

EventBuilder::EventBuilder(std::uint32_t valueType, std::string path)
    : valueType_(valueType), path_(std::move(path)), bytes_(new std::uint8_t[kVQEventValueAreaSize]) {}

EventBuilder& EventBuilder::addBytes(const void* bytes, std::size_t size) {
  // Subtracting from the capacity cannot wrap, since used_ never exceeds it; used_ + size could.
  if (size > kVQEventValueAreaSize - used_) throw std::length_error("event value area overflow");
  if (size == 0) return *this;  // memcpy needs a valid source even for no bytes
  std::memcpy(bytes_.get() + used_, bytes, size);
  used_ += size;
  return *this;
}

EventBuilder& EventBuilder::count(std::uint32_t count) {
  countSet_ = true;
  count_ = count;
  return *this;
}

void EventBuilder::fill(VQEvent& event) const {
  event.valueType = valueType_;
  // The separate flag lets an explicit count of 0 override, say, 3 added records.
  event.count = countSet_ ? count_ : records_;
  std::memset(event.path, 0, sizeof(event.path));
  std::memcpy(event.path, path_.data(), std::min(path_.size(), sizeof(event.path) - 1));
  event.value = event.data;
  std::memcpy(event.data, bytes_.get(), used_);
}

EventBuffer EventBuilder::build() const {
  EventBuffer buffer;
  fill(*buffer);
  return buffer;
}

}  // namespace vantrel::test
