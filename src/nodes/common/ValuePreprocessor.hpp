// Named transforms of vector data before it is written to a node, and the
// value they hand back. The node-properties documents name, per node and
// device family, the preprocessor a node needs (NodeProps::getValuePreprocessor).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel {

// Vector data ready to be written: either a view of the caller's data
// (nothing copied) or bytes of its own.
class PreprocessedValue {
 public:
  // A view: data stays the caller's and must outlive this value.
  PreprocessedValue(const void* data, std::uint32_t elementType, std::uint64_t count) noexcept
      : external_(data), elementType_(elementType), count_(count) {}
  // An owning value of the element type, empty until elements are appended.
  explicit PreprocessedValue(std::uint32_t elementType) noexcept : elementType_(elementType) {}

  // Makes room for n elements of the value's type, keeping what is there.
  // Raises VQTypeMismatchException for an unknown element type and
  // ApiLengthException when n elements do not fit in memory.
  void reserve(std::uint64_t n);
  // Appends one element given as its bytes (as many as the element size of
  // the value's type); only for owning values.
  template <class T>
  void append(const T& element) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&element);
    buffer_.insert(buffer_.end(), bytes, bytes + sizeof(T));
    ++count_;
  }

  const void* data() const noexcept { return external_ != nullptr ? external_ : buffer_.data(); }
  std::uint32_t elementType() const noexcept { return elementType_; }
  std::uint64_t count() const noexcept { return count_; }
  // The owned bytes (empty for a view).
  const std::vector<std::uint8_t>& buffer() const noexcept { return buffer_; }
  bool isView() const noexcept { return external_ != nullptr; }

 private:
  std::vector<std::uint8_t> buffer_;
  const void* external_ = nullptr;
  std::uint32_t elementType_ = 0;
  std::uint64_t count_ = 0;
};

// Base of the named preprocessors. Every preprocessor is a process-wide object
// that lives until the end of the process; engines keep plain pointers to them.
class ValuePreprocessor {
 public:
  explicit ValuePreprocessor(std::string name) : name_(std::move(name)) {}
  ValuePreprocessor(const ValuePreprocessor&) = delete;
  ValuePreprocessor& operator=(const ValuePreprocessor&) = delete;

  const std::string& name() const noexcept { return name_; }
  // Transforms count elements of elementType at data. Must be safe to call
  // from several threads at once; validation errors propagate to the caller.
  virtual PreprocessedValue process(const void* data, std::uint32_t elementType, std::uint64_t count) const = 0;

 protected:
  ~ValuePreprocessor() = default;  // never deleted through the base

 private:
  std::string name_;
};

// Passes the caller's data through as a view.
class DefaultValuePreprocessor final : public ValuePreprocessor {
 public:
  DefaultValuePreprocessor() : ValuePreprocessor("DefaultValuePreprocessor") {}
  PreprocessedValue process(const void* data, std::uint32_t elementType, std::uint64_t count) const override {
    return PreprocessedValue(data, elementType, count);
  }
};

// The one pass-through preprocessor, made on first use.
const ValuePreprocessor& defaultValuePreprocessor();

}  // namespace vantrel
