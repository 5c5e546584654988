// The model of a device (a numeric type code), its family bit and options,
// built from the texts the data server reports.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device/types/DeviceOptions.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/Clonable.hpp"

namespace vantrel {

// Type codes of the device-type table. Other parts compare them (21 for
// XLSDT, 29 for an unknown type), so the numbers are fixed.
enum DeviceTypeCode_enum : std::uint32_t {
  DEVICE_TYPE_NONE = 0,
  DEVICE_TYPE_XLSDT = 21,
  DEVICE_TYPE_ZRGDT = 27,
  DEVICE_TYPE_UNKNOWN = 29,
};

// 0 for the empty text, the table's code for an exact (case-sensitive)
// name, 29 for anything else.
std::uint32_t toDeviceType(const std::string& text);

// The name of codes 1 to 28, the empty text for 0, "unknown" otherwise.
const std::string& deviceTypeName(std::uint32_t typeCode);

namespace detail {

class DeviceTypeImpl : public utils::Clonable<DeviceTypeImpl> {
 public:
  DeviceTypeImpl() = default;
  DeviceTypeImpl(std::uint32_t typeCode, std::uint32_t family, DeviceOptions options)
      : typeCode(typeCode), family(family), options(std::move(options)) {}

  std::unique_ptr<DeviceTypeImpl> clone() const override { return std::make_unique<DeviceTypeImpl>(*this); }

  std::uint32_t typeCode = DEVICE_TYPE_NONE;
  std::uint32_t family = DEVICE_FAMILY_NONE;
  DeviceOptions options;
};

// The implementation built from the server's type text and option texts.
class GenericDeviceType : public DeviceTypeImpl {
 public:
  GenericDeviceType(const std::string& typeText, const std::vector<std::string>& optionTexts);
};

}  // namespace detail

class DeviceType {
 public:
  DeviceType();
  DeviceType(const std::string& typeText, const std::string& optionsText);
  DeviceType(const std::string& typeText, const std::vector<std::string>& optionTexts);

  DeviceType(const DeviceType& other) : impl_(other.impl_->clone()) {}
  DeviceType(DeviceType&&) noexcept = default;
  DeviceType& operator=(const DeviceType& other);
  DeviceType& operator=(DeviceType&&) noexcept = default;
  ~DeviceType() = default;

  std::uint32_t family() const noexcept { return impl_->family; }
  std::uint32_t typeCode() const noexcept { return impl_->typeCode; }
  const DeviceOptions& options() const noexcept { return impl_->options; }
  bool hasOption(DeviceOption option) const { return impl_->options.contains(option); }

  // No type matches only the mask 0; otherwise true when a bit is shared.
  bool isFamily(std::uint32_t mask) const noexcept;
  bool sameType(const DeviceType& other) const noexcept { return typeCode() == other.typeCode(); }
  void typeName(std::ostream& os) const;
  std::string typeNameString() const;
  bool isXlsdt() const noexcept { return typeCode() == DEVICE_TYPE_XLSDT; }

 private:
  // Never null; a moved-from handle is only assigned to or destroyed.
  std::unique_ptr<detail::DeviceTypeImpl> impl_;
};

}  // namespace vantrel
