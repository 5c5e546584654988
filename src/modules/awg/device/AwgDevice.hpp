// The AWG module's device objects, one class per AWG core generation: the
// node templates and limits of the generation (AwgDeviceProps) and how the
// cores of one compilation are gathered. Single-core generations derive from
// BasicAwgDevice; the KPGEN generation (MorzanAwg) can combine cores by
// channel grouping and compile for a synchronised multi-device group.
//
// Objects refer to the module's session without owning it; the session must
// outlive them. Used by the module thread only; copies held in core lists
// are read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"

namespace vantrel {

class ClientSession;
class LazyDeviceType;
struct AwgModuleState;

// Builders of the per-generation properties. Only makeMorzanProps resolves
// the type (its image limit depends on the memory-extension option); the
// others need no server access.
AwgDeviceProps makeVelmarProps(LazyDeviceType& type);
AwgDeviceProps makeMorzanProps(LazyDeviceType& type);
AwgDeviceProps makeDrosikProps(LazyDeviceType& type);
AwgDeviceProps makePantorQaProps(LazyDeviceType& type);
AwgDeviceProps makePantorSgProps(LazyDeviceType& type);
AwgDeviceProps makePantorQcSgProps(LazyDeviceType& type);

// The pieces of a node's text between separators, empty pieces included
// (the empty text gives one empty piece): group member lists and option lines.
std::vector<std::string> splitNodeText(const std::string& text, char separator);

// The device's type code (low 32 bits) and the AWG kind of that code and
// sequencer (high 32 bits); reads the type and option nodes. Read errors and
// unknown types raise.
std::uint64_t deviceTypeAndAwgKind(const std::string& device, ClientSession& session, SequencerType sequencer);

class AwgDevice {
 public:
  AwgDevice(AwgDeviceProps props, std::string deviceText, ClientSession& session);
  virtual ~AwgDevice();

  const AwgDeviceProps& props() const noexcept { return props_; }
  const std::string& deviceText() const noexcept { return deviceText_; }
  ClientSession& session() const noexcept { return *session_; }

  // Whether the device plays its waveforms from a FIFO.
  virtual bool fifoPlay() const = 0;
  // Samples per second; NaN when the generation has no configurable clock.
  // Server errors raise.
  virtual double sampleClock() const = 0;
  // Fills the core-list fields of the state for one pass; false when the
  // cores cannot be determined (with raiseErrors such failures raise
  // VQException instead). Server errors raise.
  virtual bool addCores(AwgModuleState& state, bool raiseErrors) = 0;

 protected:
  AwgDevice(const AwgDevice&) = default;
  AwgDevice& operator=(const AwgDevice&) = default;

 private:
  AwgDeviceProps props_;
  std::string deviceText_;
  ClientSession* session_;
};

// One core per device: devices = [own text], one copy of itself at the
// module's index.
class BasicAwgDevice : public AwgDevice {
 public:
  using AwgDevice::AwgDevice;
  bool fifoPlay() const override { return false; }
  double sampleClock() const override;
  bool addCores(AwgModuleState& state, bool raiseErrors) override;
  virtual std::shared_ptr<AwgDevice> clone() const = 0;
};

#define VQ_BASIC_AWG_DEVICE(Name)                                                               \
  class Name final : public BasicAwgDevice {                                                    \
   public:                                                                                      \
    Name(const std::string& deviceText, ClientSession& session);                                \
    std::shared_ptr<AwgDevice> clone() const override { return std::make_shared<Name>(*this); } \
  }
VQ_BASIC_AWG_DEVICE(VelmarAwg);
VQ_BASIC_AWG_DEVICE(DrosikAwg);
VQ_BASIC_AWG_DEVICE(PantorQaAwg);
VQ_BASIC_AWG_DEVICE(PantorSgAwg);
VQ_BASIC_AWG_DEVICE(PantorQcSgAwg);
#undef VQ_BASIC_AWG_DEVICE

// KPGEN4 and KPGEN8. Construction reads the memory-extension option and the
// FIFO flag through the session.
class MorzanAwg final : public AwgDevice {
 public:
  MorzanAwg(std::uint32_t typeCode, const std::string& deviceText, ClientSession& session);
  MorzanAwg(const MorzanAwg&) = default;

  bool fifoPlay() const override { return fifoPlay_; }
  // "/$device$/system/clocks/sampleclock/freq".
  double sampleClock() const override;
  // Channel grouping other than -1: the device's own cores; -1: the cores of
  // every device of the state's multi-device group.
  bool addCores(AwgModuleState& state, bool raiseErrors) override;

  std::uint64_t combinedCores() const noexcept { return combinedCores_; }
  std::uint64_t masterIndex() const noexcept { return masterIndex_; }

  // KPGEN4 2, KPGEN8 4; KPGEN4 0, KPGEN8 3. Other types raise VQException
  // with the unsupported-device text.
  static std::uint64_t getNumCombinedCores(std::uint32_t typeCode);
  static std::uint64_t getMasterIndex(std::uint32_t typeCode);
  // The device's "raw/system/awg/fifoplay" flag; false when it has no such node.
  static bool readFifoPlay(const std::string& deviceText, ClientSession& session);

 private:
  void addGroupedCores(AwgModuleState& state, std::int64_t grouping) const;
  bool handleError(AwgModuleState& state, bool raiseErrors) const;
  void setGroupMode(const AwgModuleState& state) const;
  void addGroupCores(AwgModuleState& state) const;

  std::uint64_t combinedCores_;
  std::uint64_t masterIndex_;
  bool fifoPlay_;
};

}  // namespace vantrel
