// Member definitions of ModuleParamVector<T>; included only by the source
// that instantiates the element types.
#pragma once

#include <cstring>
#include <span>

#include "io/protocol/device/vqcom/VectorElementType.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleParamSetter.hpp"
#include "modules/common/params/ModuleParamTexts.hpp"
#include "utils/NumericConversion.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/NodeBuilders.hpp"

namespace vantrel {

template <class T>
ModuleParamVector<T>::ModuleParamVector(std::mutex* mutex, const std::string& name, std::vector<T> defaultValue,
                                        std::unique_ptr<Binding> binding, Callback onChange, std::int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(std::move(defaultValue)),
      valueRef_(std::move(binding)) {
  if (!valueRef_) valueRef_ = std::make_unique<ModuleValueRefVoid<std::vector<T>>>();
}

template <class T>
std::shared_ptr<VqNode> ModuleParamVector<T>::makeNode() const {
  CoreVectorData data;
  data.assignBytes(
      kVectorElementTypeOf<T>,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value_.data()), value_.size() * sizeof(T)));
  return makeOneSampleNode(false, data);
}

template <class T>
std::string ModuleParamVector<T>::typeName() const {
  return module_param_texts::kTypeVector;
}

template <class T>
void ModuleParamVector<T>::accept(detail::ModuleParamVisitor& visitor) {
  visitor.visit(*this);
}

template <class T>
template <class N>
void ModuleParamVector<T>::fill(N number) {
  const T element = utils::convertElement<T>(number);
  std::lock_guard lock(mutex());
  for (T& e : value_) e = element;
}

template <class T>
void ModuleParamVector<T>::setDouble(double value, bool) {
  fill(value);
}

template <class T>
void ModuleParamVector<T>::setInt(std::int64_t value, bool) {
  fill(value);
}

template <class T>
void ModuleParamVector<T>::set(std::vector<T> values, bool silent) {
  warnIfDeprecated();
  if (values == value_ && !unapplied()) return;  // element-wise ==, so NaN elements always differ
  bool memberChanged = false;
  {
    std::lock_guard lock(mutex());
    // The member first: a copy into it that fails leaves both as they were.
    memberChanged = valueRef_->store(values);
    value_.swap(values);
    markChanged();
  }
  finishSet(memberChanged, silent);
}

}  // namespace vantrel
