/*
 * Implements a parameter holding a list of doubles, together with its base. An incoming payload is
 * first converted completely to doubles and then handed to set, which compares, replaces and
 * writes through in one locked section, then marks the change and calls the callback after
 * unlocking. The node builder and the scalar setters touch the list without locking, since their
 * caller already holds the module mutex. Mark and callback are separate signals: a differing list
 * sets the mark, while the callback also depends on the write-back result and the silent flag.
 */
#include "vqControlSystems/params/ModuleParamVector.hpp"

#include <cstring>
#include <string>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

VectorParamBase::VectorParamBase(std::mutex* mutex, const std::string& name, int flags, Callback onChange)
    : mutex_(mutex), path_("/" + name), flags_(flags), onChange_(std::move(onChange)) {}

void VectorParamBase::warnIfDeprecated() const {
  if ((flags_ & kVectorParamDeprecated) == 0) return;
  LogRecord(logging::warning) << "Module parameter " << path_ << " is deprecated. "
                              << "See the Talvex Programming Manual for more information.";
}

void VectorParamBase::markChanged() noexcept {
  changed_ = true;
  ++changeCount_;
}

// Clears only the mark; the change count keeps growing and is unaffected by reads.
bool VectorParamBase::takeChanged() noexcept {
  const bool was = changed_;
  changed_ = false;
  return was;
}

void VectorParamBase::notifyChanged() const {
  if (onChange_) onChange_();
}

ModuleParamVector<double>::ModuleParamVector(std::mutex* mutex, const std::string& name, const List& initial,
                                             std::unique_ptr<Ref>& valueRef, Callback onChange, int flags)
    : VectorParamBase(mutex, name, flags, std::move(onChange)), value_(initial), ref_(std::move(valueRef)) {}

void ModuleParamVector<double>::set(List&& values, bool silent) {
  warnIfDeprecated();
  bool stored = true;
  {
    // One critical section for the comparison and the replacement, so a
    // concurrent set cannot slip in between.
    std::unique_lock<std::mutex> lock;
    // With a null mutex the lock object stays empty and the section runs without locking.
    if (mutex_ != nullptr) lock = std::unique_lock<std::mutex>(*mutex_);
    if (values == value_) return;  // element-wise ==: NaN never equals
    value_ = std::move(values);
    values.clear();
    // A false result holds back the callback below, though the parameter is still marked changed.
    // Without a write-back target, stored stays true.
    if (ref_) stored = ref_->store(value_);
  }
  markChanged();
  if (stored && !silent) notifyChanged();
}

ModuleParamVector<double>::List ModuleParamVector<double>::get() const {
  std::unique_lock<std::mutex> lock;
  if (mutex_ != nullptr) lock = std::unique_lock<std::mutex>(*mutex_);
  return value_;
}

// Reads the list directly: the caller holds the module mutex, which is not recursive, so calling
// get here would lock it twice.
std::shared_ptr<VqNode> ModuleParamVector<double>::makeNode() const {
  CoreVectorData payload;
  payload.assignDoubles(value_);
  typename vqData<CoreVectorData>::Chunk chunk;
  chunk.samples.push_back(std::move(payload));
  return std::make_shared<vqData<CoreVectorData>>(false, chunk);
}

void ModuleParamVector<double>::setDouble(double value, bool /*silent*/) {
  for (double& x : value_) x = value;
}

void ModuleParamVector<double>::setInt(std::int64_t value, bool silent) {
  setDouble(static_cast<double>(value), silent);
}

namespace {

template <class E>
void appendConverted(const std::uint8_t* bytes, std::uint64_t count, std::vector<double>& out) {
  for (std::uint64_t i = 0; i < count; ++i) {
    E e;
    // Copying the bytes avoids a read through a pointer that may not be aligned for E.
    std::memcpy(&e, bytes + i * sizeof(E), sizeof(E));
    // 64-bit integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    out.push_back(static_cast<double>(e));
  }
}

}  // namespace

void setFromVectorPayload(ModuleParamVector<double>& param, const CoreVectorData& payload) {
  std::vector<double> values;
  const std::uint64_t count = payload.elementCount();
  const std::uint8_t* bytes = payload.data() ? payload.data()->data() : nullptr;
  // An empty payload may come without data; with a supported element type it sets an empty list.
  if (count > 0 && bytes == nullptr) VQ_THROW(VQTypeMismatchException("Vector payload without data."));
  values.reserve(count);
  switch (payload.elementType()) {
    case VQ_VECTOR_ELEMENT_TYPE_UINT8: appendConverted<std::uint8_t>(bytes, count, values); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT16: appendConverted<std::uint16_t>(bytes, count, values); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT32: appendConverted<std::uint32_t>(bytes, count, values); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT64: appendConverted<std::uint64_t>(bytes, count, values); break;
    case VQ_VECTOR_ELEMENT_TYPE_FLOAT: appendConverted<float>(bytes, count, values); break;
    case VQ_VECTOR_ELEMENT_TYPE_DOUBLE: appendConverted<double>(bytes, count, values); break;
    default:
      VQ_THROW(VQTypeMismatchException("Vector parameter " + param.path() + " takes real numbers, not element type " +
                                       std::to_string(payload.elementType()) + "."));
  }
  param.set(std::move(values), false);
}

}  // namespace vantrel
