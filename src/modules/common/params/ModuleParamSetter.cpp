#include "modules/common/params/ModuleParamSetter.hpp"

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/common/VQException.hpp"
#include "io/protocol/device/vqcom/VectorElementType.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleParamTexts.hpp"
#include "utils/NumericConversion.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel::detail {

namespace {

template <class T>
constexpr const char* valueNameOf() {
  if constexpr (std::is_same_v<T, std::int64_t>)
    return module_param_texts::kValueInteger;
  else if constexpr (std::is_same_v<T, double>)
    return module_param_texts::kValueDouble;
  else if constexpr (std::is_same_v<T, std::complex<double>>)
    return module_param_texts::kValueComplex;
  else if constexpr (std::is_same_v<T, std::string>)
    return module_param_texts::kValueString;
  else
    return module_param_texts::kValueVector;
}

// Raised on the module thread; a later module call collects and rethrows it.
[[noreturn]] void setValue(const char* valueName, const std::string& typeName, const std::string& path) {
  std::string message = module_param_texts::kMismatchPrefix;
  message += valueName;
  message += module_param_texts::kMismatchTo;
  message += typeName;
  message += module_param_texts::kMismatchNode;
  message += path;
  message += module_param_texts::kMismatchEnd;
  VQ_THROW(VQTypeMismatchException(message));
}

template <class E, class S>
void appendConvertedElements(std::vector<E>& out, const std::uint8_t* bytes, std::size_t size) {
  const std::size_t count = size / sizeof(S);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    S element;
    std::memcpy(&element, bytes + i * sizeof(S), sizeof(S));
    out.push_back(utils::convertElement<E>(element));
  }
}

// The elements of the vector data as E; complex, unknown element types and
// data without a buffer give an empty vector. Trailing bytes that do not
// fill an element are ignored.
template <class E>
std::vector<E> convertVectorElements(std::uint32_t elementType, const CoreVectorData& data) {
  std::vector<E> out;
  const auto& buffer = data.data();
  if (!buffer) return out;
  const std::uint8_t* bytes = buffer->data();
  const std::size_t size = buffer->size();
  switch (elementType) {
    case VQ_VECTOR_ELEMENT_TYPE_UINT8: appendConvertedElements<E, std::uint8_t>(out, bytes, size); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT16: appendConvertedElements<E, std::uint16_t>(out, bytes, size); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT32: appendConvertedElements<E, std::uint32_t>(out, bytes, size); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT64: appendConvertedElements<E, std::uint64_t>(out, bytes, size); break;
    case VQ_VECTOR_ELEMENT_TYPE_FLOAT: appendConvertedElements<E, float>(out, bytes, size); break;
    case VQ_VECTOR_ELEMENT_TYPE_DOUBLE: appendConvertedElements<E, double>(out, bytes, size); break;
    // Text bytes count as signed characters.
    case VQ_VECTOR_ELEMENT_TYPE_ASCIIZ: appendConvertedElements<E, std::int8_t>(out, bytes, size); break;
    default: break;
  }
  return out;
}

template <class T>
class ModuleParamSetter final : public threading::Task, public ModuleParamVisitor {
 public:
  ModuleParamSetter(std::shared_ptr<ModuleParam> param, T value) : param_(std::move(param)), value_(std::move(value)) {}

  void visit(ModuleParam& param) override { refuse(param.typeName(), param); }

  void visit(ModuleParamDouble& param) override {
    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
      param.set(value_);
    } else {
      refuse(param.typeName(), param);
    }
  }

  void visit(ModuleParamInt& param) override {
    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
      param.set(value_);
    } else {
      refuse(param.typeName(), param);
    }
  }

  void visit(ModuleParamString& param) override {
    if constexpr (std::is_same_v<T, std::string>) {
      param.set(std::move(value_));
    } else {
      refuse(param.typeName(), param);
    }
  }

  void visit(ModuleParamCoreAdvisorWave& param) override { refuse(param.typeName(), param); }

  void visit(ModuleParamVector<std::uint8_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<std::uint16_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<std::uint32_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<std::uint64_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<float>& param) override { setVector(param); }
  void visit(ModuleParamVector<double>& param) override { setVector(param); }

 protected:
  void perform() override { param_->accept(*this); }

 private:
  template <class E>
  void setVector(ModuleParamVector<E>& param) {
    if constexpr (std::is_same_v<T, CoreVectorData>) {
      param.set(convertVectorElements<E>(value_.elementType(), value_), false);
    } else {
      // Vector kinds are named by their common type word, whatever E is.
      refuse(module_param_texts::kTypeVector, param);
    }
  }

  [[noreturn]] void refuse(const std::string& typeName, const ModuleParam& param) const {
    setValue(valueNameOf<T>(), typeName, param.path());
  }

  std::shared_ptr<ModuleParam> param_;
  T value_;
};

template <class T>
std::unique_ptr<threading::Task> makeSetterTask(std::shared_ptr<ModuleParam> param, T value) {
  return std::make_unique<ModuleParamSetter<T>>(std::move(param), std::move(value));
}

}  // namespace

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, std::int64_t value) {
  return makeSetterTask(std::move(param), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, double value) {
  return makeSetterTask(std::move(param), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, std::complex<double> value) {
  return makeSetterTask(std::move(param), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param, std::string value) {
  return makeSetterTask(std::move(param), std::move(value));
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       const CoreVectorData& value) {
  return makeSetterTask(std::move(param), CoreVectorData(value));
}

}  // namespace vantrel::detail

namespace vantrel {

std::vector<double> vectorDataToDoubles(std::uint32_t elementType, const CoreVectorData& data) {
  return detail::convertVectorElements<double>(elementType, data);
}

}  // namespace vantrel
