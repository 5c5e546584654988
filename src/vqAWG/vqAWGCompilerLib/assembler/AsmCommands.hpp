// The one place where instruction-list entries are made. Every builder checks
// its register arguments, fills one record, stamps it with the current source
// line and returns the entry (or a short list). Instructions whose form differs
// between the AWG generations are passed on to AsmCommandsImpl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommandsImpl.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PlayConfig.hpp"

namespace vantrel {

struct Waveform;

class AsmCommands {
 public:
  using MessageCallback = std::function<void(const std::string&)>;
  // Hands out a fresh register that nothing else uses; -1 when none is left.
  using RegisterSource = std::function<std::int32_t()>;

  explicit AsmCommands(std::uint32_t deviceType, MessageCallback messageCallback = {},
                       RegisterSource registerSource = {});

  std::unique_ptr<AsmCommandsImpl> impl;
  MessageCallback messageCallback;  // warnings; bound by the compiler to its current line
  std::int32_t line = 0;            // current source line of the entries built
  // Scratch registers for the split immediate forms whose destination is also
  // their source; the compiler binds this to its register allocation.
  RegisterSource registerSource;

  // --- single instructions ---
  AsmEntry prf(std::int32_t a, std::int32_t b, std::uint32_t value) const;
  AsmEntry wprf() const;
  AsmEntry wwvfq() const;
  AsmEntry wwvf() const;
  AsmEntry cwvf(std::uint32_t value) const;
  AsmEntry cwvfr(std::int32_t reg) const;
  AsmEntry brnz(std::int32_t reg, const std::string& label, bool noOptimize = false) const;
  AsmEntry brgz(std::int32_t reg, const std::string& label, bool noOptimize = false) const;
  AsmEntry ld(std::int32_t reg, std::uint32_t address) const;
  AsmEntry st(std::int32_t reg, std::uint32_t address) const;
  AsmEntry wtrig(std::int32_t a, std::int32_t b) const;
  AsmEntry wtrigi(std::uint32_t value) const;
  AsmEntry trap() const;
  AsmEntry end() const;
  AsmEntry nop() const;
  AsmEntry clearRegister(std::int32_t reg) const;
  AsmEntry setRegisterToOne(std::int32_t reg) const;
  AsmEntry storeZeroAt110() const;
  AsmEntry storeZeroAt64Plus(std::uint32_t n) const;
  AsmEntry registerOp(std::uint32_t opcode, std::int32_t b, std::int32_t c) const;
  AsmEntry registerImmediateOp(std::uint32_t opcode, std::int32_t b, std::int32_t c, std::uint32_t value) const;
  AsmEntry addr(std::int32_t b, std::int32_t c) const { return registerOp(opcodes::addr, b, c); }
  AsmEntry subr(std::int32_t b, std::int32_t c) const { return registerOp(opcodes::subr, b, c); }
  AsmEntry andr(std::int32_t b, std::int32_t c) const { return registerOp(opcodes::andr, b, c); }
  AsmEntry orr(std::int32_t b, std::int32_t c) const { return registerOp(opcodes::orr, b, c); }

  // --- fixed sequencer addresses ---
  AsmEntry ldio(std::int32_t reg) const;
  AsmEntry sdio(std::int32_t reg) const;
  AsmEntry sdi(std::int32_t reg) const;
  AsmEntry ltrig(std::int32_t reg) const;
  AsmEntry strig(std::int32_t reg) const;
  AsmEntry lcnt(std::int32_t reg, std::uint32_t n) const;
  AsmEntry luser(std::int32_t reg, std::uint32_t address) const;
  AsmEntry suser(std::int32_t reg, std::uint32_t address) const;

  // --- generation-specific ---
  AsmEntry wvf(std::int32_t a, std::int32_t b, std::int32_t value) const;
  AsmEntry wvfi(std::int32_t a, std::int32_t b, std::int32_t value) const;
  AsmEntry wvfs(std::int32_t hold, std::int32_t reg, std::int32_t value) const;
  AsmEntry wvft(std::int32_t reg, std::int32_t value) const;
  AsmEntry brz(std::int32_t reg, const std::string& label, bool noOptimize = false) const;
  AsmEntry jump(const std::string& label, bool noOptimize = false) const;
  AsmEntry ssl(std::int32_t reg) const;
  AsmEntry ssr(std::int32_t reg) const;
  AsmEntry ldiotrig(std::int32_t reg) const;

  // --- lists ---
  // register b := register c <op> value, split into two or three entries
  // when value does not fit the immediate field.
  AsmList immediateOp(std::uint32_t opcode, std::int32_t b, std::int32_t c, std::uint32_t value) const;
  AsmList addi(std::int32_t b, std::int32_t c, std::uint32_t value) const {
    return immediateOp(opcodes::addi, b, c, value);
  }
  AsmList andi(std::int32_t b, std::int32_t c, std::uint32_t value) const {
    return immediateOp(opcodes::andi, b, c, value);
  }
  AsmList xnori(std::int32_t b, std::int32_t c, std::uint32_t value) const {
    return immediateOp(opcodes::xnori, b, c, value);
  }
  template <class V>
  AsmList addiValue(std::int32_t b, std::int32_t c, const V& value) const {
    return immediateOp(opcodes::addi, b, c, immediateFromValue(value));
  }
  template <class V>
  AsmList andiValue(std::int32_t b, std::int32_t c, const V& value) const {
    return immediateOp(opcodes::andi, b, c, immediateFromValue(value));
  }
  template <class V>
  AsmList oriValue(std::int32_t b, std::int32_t c, const V& value) const {
    return immediateOp(opcodes::ori, b, c, immediateFromValue(value));
  }
  AsmList smap(std::int32_t a, std::int32_t b, std::uint32_t value) const;
  AsmList syncHandshake(std::int32_t a, std::int32_t b, bool master) const;
  AsmList programHeader() const;

  // --- pseudo-entries (line 0) ---
  AsmEntry label(const std::string& name) const;
  AsmEntry message(const std::string& text, bool isError) const;

  // --- markers ---
  // Empty entries (no instruction) that carry a new prefetch node of their
  // kind with the entry's id: they tell the prefetch planner where plays,
  // loads, loops, branches and the like stand in the program. The builders
  // that take a waveform mark it for loading.
  AsmEntry loadMarker() const;
  AsmEntry playMarker(const std::shared_ptr<Waveform>& waveform, bool secondOutput, bool playNow, bool hold,
                      std::int32_t rate, std::uint32_t channelSelect, bool aux, std::int32_t indexRegister,
                      std::uint32_t explicitLength, std::int32_t lengthRegister, std::uint32_t modeBits) const;
  AsmEntry branchMarker() const;
  AsmEntry loopMarker() const;
  AsmEntry setVarMarker(std::int32_t reg) const;
  AsmEntry rateMarker(std::int32_t rate) const;
  AsmEntry lockMarker(const std::shared_ptr<Waveform>& waveform) const;
  AsmEntry unlockMarker(const std::shared_ptr<Waveform>& waveform) const;
  AsmEntry syncMarker() const;
  AsmEntry tableMarker(std::int32_t tableIndex, const std::shared_ptr<Waveform>& waveform, bool secondOutput,
                       bool playNow, std::int32_t rate, std::uint32_t channelSelect, bool aux,
                       std::int32_t indexRegister, std::uint32_t explicitLength) const;
  AsmEntry wtrigMarker(std::int32_t value) const;
  AsmEntry dummyPlayMarker() const;
  AsmEntry setPrecompMarker(std::int32_t value) const;
  AsmEntry plainLoadMarker(const std::shared_ptr<Waveform>& waveform, std::int32_t reg, std::uint32_t length) const;

  // The play configuration of a waveform (or of a play without one) as the
  // play marker would record it; makes no entry.
  PlayConfig playConfig(const std::shared_ptr<Waveform>& waveform, bool secondOutput, bool noWaveform, bool playNow,
                        bool hold, std::int32_t rate, std::uint32_t channelSelect, bool aux,
                        std::uint32_t modeBits) const;

  // The 32-bit immediate of a compile-time value (anything with toInt() and
  // toDouble()); an overflow is warned about and saturates.
  template <class V>
  std::uint32_t immediateFromValue(const V& value) const {
    try {
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(value.toInt()));
    } catch (const boost::numeric::positive_overflow&) {
      warn(asmmsg::format(asmmsg::valueOutOfRange, static_cast<double>(value.toDouble()), 32));
      return 0x7FFFFFFFu;
    } catch (const boost::numeric::negative_overflow&) {
      warn(asmmsg::format(asmmsg::valueOutOfRange, static_cast<double>(value.toDouble()), 32));
      return 0x80000000u;
    }
  }

 private:
  void warn(const std::string& text) const;
  AsmEntry marker(std::int32_t kind) const;
  // Channel mask and marker bits of a play of `waveform`, the rest default.
  PlayConfig outputsOf(const std::shared_ptr<Waveform>& waveform, bool secondOutput) const;
};

}  // namespace vantrel
