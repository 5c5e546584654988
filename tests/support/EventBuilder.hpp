// Test helper: builds byte-exact VQEvent records of any value type. Records
// are appended as raw bytes (trivially copyable structs, plain values or
// byte blocks), exactly as a data server's poll would place them in the
// value area; the count is the number of records added unless set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

#include "event/VQEvent.hpp"

namespace vantrel::test {

// A heap-allocated, 16-byte aligned event record (4 MiB value area).
class EventBuffer {
 public:
  EventBuffer();
  VQEvent& operator*() const noexcept { return *event_; }
  VQEvent* operator->() const noexcept { return event_.get(); }
  VQEvent& get() const noexcept { return *event_; }

 private:
  struct Free {
    void operator()(VQEvent* event) const noexcept;
  };
  std::unique_ptr<VQEvent, Free> event_;
};

class EventBuilder {
 public:
  EventBuilder(std::uint32_t valueType, std::string path);

  // Appends one record's bytes.
  template <class Record>
  EventBuilder& add(const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>, "records are copied byte by byte");
    addBytes(&record, sizeof(Record));
    ++records_;
    return *this;
  }
  template <class Record>
  EventBuilder& addAll(std::initializer_list<Record> records) {
    for (const Record& r : records) add(r);
    return *this;
  }
  // Appends bytes without counting a record (headers, variable payloads).
  EventBuilder& addBytes(const void* bytes, std::size_t size);
  // Overrides the count written into the record.
  EventBuilder& count(std::uint32_t count);

  // Writes the record into `event`: type, count, path (zero-terminated,
  // cut to 255 characters), value pointer at its own area, the bytes.
  void fill(VQEvent& event) const;
  EventBuffer build() const;

  std::size_t size() const noexcept { return used_; }

 private:
  std::uint32_t valueType_;
  std::string path_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t used_ = 0;
  std::uint32_t records_ = 0;
  bool countSet_ = false;
  std::uint32_t count_ = 0;
};

}  // namespace vantrel::test
