#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"

#include <algorithm>
#include <utility>

#include "logging/Logging.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/ResourcesException.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

void requireRegister(std::int32_t reg, const std::string& name) {
  if (reg == -1) VQ_THROW(ResourcesException(asmmsg::format(asmmsg::noValidRegister, name)));
}

// Immediates that fit the 20-bit field of the short form; the range is one
// short of the signed 20-bit range at both ends.
bool fitsShortImmediate(std::uint32_t value) { return value + 0x7FFFFu <= 0xFFFFDu; }

// The node plays or loads the waveform, so the waveform must be loaded.
void attachForLoad(Node& node, const std::shared_ptr<Waveform>& waveform) {
  waveform->markedForLoad = true;
  node.waveform = waveform;
}

}  // namespace

AsmCommands::AsmCommands(std::uint32_t deviceType, MessageCallback callback, RegisterSource source)
    : impl(AsmCommandsImpl::create(deviceType)),
      messageCallback(std::move(callback)),
      registerSource(std::move(source)) {}

void AsmCommands::warn(const std::string& text) const {
  if (messageCallback) {
    messageCallback(text);
  } else {
    LogRecord(logging::warning) << "Warning not tracked: " << text;
  }
}

AsmEntry AsmCommands::prf(std::int32_t a, std::int32_t b, std::uint32_t value) const {
  if (a == -1 || b == -1) requireRegister(-1, "PRF");
  Assembler record(opcodes::prf);
  record.regB = a;
  record.regC = b;
  record.immediates = {value};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::wprf() const { return AsmEntry(Assembler(opcodes::wprf), line); }
AsmEntry AsmCommands::wwvfq() const { return AsmEntry(Assembler(opcodes::wwvfq), line); }
AsmEntry AsmCommands::wwvf() const { return AsmEntry(Assembler(opcodes::wwvf), line); }

AsmEntry AsmCommands::cwvf(std::uint32_t value) const {
  Assembler record(opcodes::cwvf);
  record.immediates = {value};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::cwvfr(std::int32_t reg) const {
  Assembler record(opcodes::cwvfr);
  record.regC = reg;
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::brnz(std::int32_t reg, const std::string& target, bool noOptimize) const {
  requireRegister(reg, "BRNZ");
  Assembler record(opcodes::brnz);
  record.regC = reg;
  record.label = target;
  AsmEntry entry(record, line);
  entry.noOptimize = noOptimize;
  return entry;
}

AsmEntry AsmCommands::brgz(std::int32_t reg, const std::string& target, bool noOptimize) const {
  requireRegister(reg, "BRGZ");
  Assembler record(opcodes::brgz);
  record.regC = reg;
  record.label = target;
  AsmEntry entry(record, line);
  entry.noOptimize = noOptimize;
  return entry;
}

AsmEntry AsmCommands::ld(std::int32_t reg, std::uint32_t address) const {
  requireRegister(reg, "LD");
  Assembler record(opcodes::ld);
  record.regA = reg;
  record.immediates = {address};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::st(std::int32_t reg, std::uint32_t address) const {
  requireRegister(reg, "ST");
  Assembler record(opcodes::st);
  record.regC = reg;
  record.immediates = {address};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::wtrig(std::int32_t a, std::int32_t b) const {
  if (a == -1 || b == -1) requireRegister(-1, "WTRIG");
  Assembler record(opcodes::wtrig);
  record.regB = a;
  record.regC = b;
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::wtrigi(std::uint32_t value) const {
  Assembler record(opcodes::wtrigi);
  record.immediates = {value};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::trap() const { return AsmEntry(Assembler(opcodes::trap), line); }
AsmEntry AsmCommands::end() const { return AsmEntry(Assembler(opcodes::end), line); }
AsmEntry AsmCommands::nop() const { return AsmEntry(Assembler(opcodes::nop), line); }

AsmEntry AsmCommands::clearRegister(std::int32_t reg) const {
  Assembler record(opcodes::addi);
  record.regA = reg;
  record.regC = 0;
  record.immediates = {0};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::setRegisterToOne(std::int32_t reg) const {
  Assembler record(opcodes::addi);
  record.regA = reg;
  record.regC = 0;
  record.immediates = {1};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::storeZeroAt110() const {
  Assembler record(opcodes::st);
  record.regC = 0;
  record.immediates = {110};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::storeZeroAt64Plus(std::uint32_t n) const {
  Assembler record(opcodes::st);
  record.regC = 0;
  record.immediates = {64 + n};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::registerOp(std::uint32_t opcode, std::int32_t b, std::int32_t c) const {
  if (b == -1 || c == -1) requireRegister(-1, mnemonicOf(opcode));
  Assembler record(opcode);
  record.regB = b;
  record.regC = c;
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::registerImmediateOp(std::uint32_t opcode, std::int32_t b, std::int32_t c,
                                          std::uint32_t value) const {
  if (b == -1 || c == -1) requireRegister(-1, mnemonicOf(opcode));
  Assembler record(opcode);
  record.regA = b;
  record.regC = c;
  record.immediates = {value};
  return AsmEntry(record, line);
}

AsmEntry AsmCommands::ldio(std::int32_t reg) const {
  requireRegister(reg, "LDIO");
  return ld(reg, 32);
}
AsmEntry AsmCommands::sdio(std::int32_t reg) const {
  requireRegister(reg, "SDIO");
  return st(reg, 32);
}
AsmEntry AsmCommands::sdi(std::int32_t reg) const {
  requireRegister(reg, "SDI");
  return st(reg, 33);
}
AsmEntry AsmCommands::ltrig(std::int32_t reg) const {
  requireRegister(reg, "LTRIG");
  return ld(reg, 34);
}
AsmEntry AsmCommands::strig(std::int32_t reg) const {
  requireRegister(reg, "STRIG");
  return st(reg, 34);
}
AsmEntry AsmCommands::lcnt(std::int32_t reg, std::uint32_t n) const {
  requireRegister(reg, "LCNT");
  return ld(reg, 100 + n);
}
AsmEntry AsmCommands::luser(std::int32_t reg, std::uint32_t address) const {
  requireRegister(reg, "LUSER");
  return ld(reg, address);
}
AsmEntry AsmCommands::suser(std::int32_t reg, std::uint32_t address) const {
  requireRegister(reg, "SUSER");
  return st(reg, address);
}

AsmEntry AsmCommands::wvf(std::int32_t a, std::int32_t b, std::int32_t value) const {
  requireRegister(a, "WVF");
  return impl->wvf(a, b, value, line);
}

AsmEntry AsmCommands::wvfi(std::int32_t a, std::int32_t b, std::int32_t value) const {
  requireRegister(a, "WVFI");
  return impl->wvfi(a, b, value, line);
}

AsmEntry AsmCommands::wvfs(std::int32_t hold, std::int32_t reg, std::int32_t value) const {
  if (hold >= 2) VQ_THROW(ResourcesException(asmmsg::format(asmmsg::valueOutOfRange, hold, 1)));
  return impl->wvfs(hold, std::max(reg, 0), value, line);
}

AsmEntry AsmCommands::wvft(std::int32_t reg, std::int32_t value) const { return impl->wvft(reg, value, line); }

AsmEntry AsmCommands::brz(std::int32_t reg, const std::string& target, bool noOptimize) const {
  requireRegister(reg, "BRZ");
  return impl->brz(reg, target, noOptimize ? 1 : 0, line);
}

AsmEntry AsmCommands::jump(const std::string& target, bool noOptimize) const {
  return impl->brz(0, target, noOptimize ? 1 : 0, line);
}

AsmEntry AsmCommands::ssl(std::int32_t reg) const {
  requireRegister(reg, "SSL");
  return impl->ssl(reg, line);
}

AsmEntry AsmCommands::ssr(std::int32_t reg) const {
  requireRegister(reg, "SSR");
  return impl->ssr(reg, line);
}

AsmEntry AsmCommands::ldiotrig(std::int32_t reg) const {
  requireRegister(reg, "LDIOTRIG");
  return impl->ldiotrig(reg, line);
}

AsmList AsmCommands::immediateOp(std::uint32_t opcode, std::int32_t b, std::int32_t c, std::uint32_t value) const {
  if (b == -1 || c == -1) requireRegister(-1, mnemonicOf(opcode));

  if (fitsShortImmediate(value)) return {registerImmediateOp(opcode, b, c, value)};

  const std::uint32_t low = value & 0xFFFu;
  const std::uint32_t high = value >> 12;
  if (opcode == opcodes::addi) {
    // addi reads c before addiu touches b, so b == c is fine here.
    return {registerImmediateOp(opcodes::addi, b, c, low), registerImmediateOp(opcodes::addiu, b, b, high)};
  }

  std::uint32_t registerForm = 0;
  switch (opcode) {
    case opcodes::ori: registerForm = opcodes::orr; break;
    case opcodes::xnori: registerForm = opcodes::xnorr; break;
    case opcodes::andi: registerForm = opcodes::andr; break;
    default: VQ_THROW(ResourcesException(asmmsg::format(asmmsg::unknownFunction, mnemonicOf(opcode))));
  }

  // The constant is built in a register and then combined with c. Building
  // it in b would overwrite c when both are the same register (and R0 reads
  // as zero anyway), so a scratch register takes the constant in that case.
  std::int32_t constantRegister = b;
  std::int32_t destination = b;
  std::int32_t source = c;
  if (b == c && b != 0) {
    constantRegister = registerSource ? registerSource() : -1;
    if (constantRegister < 0) VQ_THROW(ResourcesException(asmmsg::text(asmmsg::outOfRegisters)));
    source = constantRegister;
  }
  AsmList list;
  list.push_back(registerImmediateOp(opcodes::addi, constantRegister, 0, low));
  list.push_back(registerImmediateOp(opcodes::addiu, constantRegister, constantRegister, high));
  list.push_back(registerOp(registerForm, destination, source));
  return list;
}

AsmList AsmCommands::smap(std::int32_t a, std::int32_t b, std::uint32_t value) const {
  if (a == -1 || b == -1) requireRegister(-1, "SMAP");
  AsmList list = addi(a, 0, value);
  list.push_back(st(a, 98));
  list.push_back(st(b, 99));
  return list;
}

AsmList AsmCommands::syncHandshake(std::int32_t a, std::int32_t b, bool master) const {
  AsmList list = addi(b, 0, 0x400000);
  auto append = [&list](AsmList more) {
    for (auto& entry : more) list.push_back(std::move(entry));
  };
  if (master) {
    append(addi(a, 0, 1));
    list.push_back(suser(a, 68));
    append(addi(a, 0, 0x800000));
    list.push_back(wtrig(a, a));
    list.push_back(st(0, 68));
    list.push_back(wtrig(b, b));
    list.push_back(st(0, 68));
  } else {
    append(addi(a, 0, 0x800000));
    list.push_back(wtrig(a, a));
    append(addi(a, 0, 1));
    list.push_back(suser(a, 69));
    list.push_back(wtrig(b, b));
    list.push_back(st(0, 69));
  }
  return list;
}

AsmList AsmCommands::programHeader() const { return {st(0, 68), st(0, 69)}; }

AsmEntry AsmCommands::label(const std::string& name) const {
  Assembler record(opcodes::label);
  record.label = name;
  return AsmEntry(record, 0);
}

AsmEntry AsmCommands::message(const std::string& text, bool isError) const {
  Assembler record(opcodes::message);
  record.label = (isError ? "e" : "i") + text;
  return AsmEntry(record, 0);
}

AsmEntry AsmCommands::marker(std::int32_t kind) const {
  AsmEntry entry(Assembler(), line);
  entry.node = Node::create(kind, entry.asmId);
  return entry;
}

PlayConfig AsmCommands::outputsOf(const std::shared_ptr<Waveform>& waveform, bool secondOutput) const {
  PlayConfig config;
  if (!waveform) {
    config.channelMask = 0;
    return config;
  }
  const std::uint32_t channels = waveform->signal.channels;
  if (channels == 1 && secondOutput) {
    config.channelMask = 2;
  } else {
    // 32 channels and more would need more bits than the mask has.
    config.channelMask = static_cast<std::int32_t>(channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u);
  }
  if (impl->encodesMarkerBits()) {
    // Two bits per channel: the low one set by either marker, the high one
    // by marker 2. Channels beyond the 16th do not fit the word.
    const auto& perChannel = waveform->signal.channelMarkers;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < perChannel.size() && k < 16; ++k) {
      const std::uint32_t m = perChannel[k];
      bits |= ((m | (m >> 1)) & 3u) << (2 * k);
    }
    // A single channel played on the second output moves to its bits.
    if (secondOutput && bits < 4) bits *= 4;
    config.markerBits = bits;
  }
  return config;
}

PlayConfig AsmCommands::playConfig(const std::shared_ptr<Waveform>& waveform, bool secondOutput, bool noWaveform,
                                   bool playNow, bool hold, std::int32_t rate, std::uint32_t channelSelect, bool aux,
                                   std::uint32_t modeBits) const {
  PlayConfig config = outputsOf(waveform, secondOutput);
  config.rate = rate;
  config.channelSelect = channelSelect;
  config.aux = aux;
  config.modeBits = modeBits;
  config.precompFlags = 0;
  config.playNow = playNow;
  config.hold = hold;
  config.noWaveform = waveform ? false : noWaveform;
  return config;
}

AsmEntry AsmCommands::loadMarker() const { return marker(nodekind::load); }

AsmEntry AsmCommands::playMarker(const std::shared_ptr<Waveform>& waveform, bool secondOutput, bool playNow, bool hold,
                                 std::int32_t rate, std::uint32_t channelSelect, bool aux, std::int32_t indexRegister,
                                 std::uint32_t explicitLength, std::int32_t lengthRegister,
                                 std::uint32_t modeBits) const {
  AsmEntry entry = marker(nodekind::play);
  Node& node = *entry.node;
  node.config = playConfig(waveform, secondOutput, !waveform, playNow, hold, rate, channelSelect, aux, modeBits);
  node.indexRegister = indexRegister;
  node.explicitLength = explicitLength;
  node.lengthRegister = lengthRegister;
  if (waveform) {
    attachForLoad(node, waveform);
    // A waveform without an index is configured by its play; one with an
    // index keeps the configuration given when the index was assigned.
    if (waveform->index < 0) waveform->playConfig = configurationWord(node.config, -1);
  }
  return entry;
}

AsmEntry AsmCommands::branchMarker() const { return marker(nodekind::branch); }
AsmEntry AsmCommands::loopMarker() const { return marker(nodekind::loop); }

AsmEntry AsmCommands::setVarMarker(std::int32_t reg) const {
  AsmEntry entry = marker(nodekind::setvar);
  entry.node->indexRegister = reg;
  return entry;
}

AsmEntry AsmCommands::rateMarker(std::int32_t rate) const {
  AsmEntry entry = marker(nodekind::rate);
  entry.node->globalRate = rate;
  return entry;
}

AsmEntry AsmCommands::lockMarker(const std::shared_ptr<Waveform>& waveform) const {
  AsmEntry entry = marker(nodekind::lock);
  entry.node->waveform = waveform;
  return entry;
}

AsmEntry AsmCommands::unlockMarker(const std::shared_ptr<Waveform>& waveform) const {
  AsmEntry entry = marker(nodekind::unlock);
  entry.node->waveform = waveform;
  return entry;
}

AsmEntry AsmCommands::syncMarker() const { return marker(nodekind::syncVelmar); }

AsmEntry AsmCommands::tableMarker(std::int32_t tableIndex, const std::shared_ptr<Waveform>& waveform, bool secondOutput,
                                  bool playNow, std::int32_t rate, std::uint32_t channelSelect, bool aux,
                                  std::int32_t indexRegister, std::uint32_t explicitLength) const {
  AsmEntry entry = marker(nodekind::table);
  Node& node = *entry.node;
  // Table entries configure the play unit themselves: no mode, hold or
  // no-waveform bits, also without a waveform.
  node.config = playConfig(waveform, secondOutput, false, playNow, false, rate, channelSelect, aux, 0);
  node.indexRegister = indexRegister;
  node.explicitLength = explicitLength;
  node.tableIndex = tableIndex;
  if (waveform) attachForLoad(node, waveform);
  return entry;
}

AsmEntry AsmCommands::wtrigMarker(std::int32_t value) const {
  AsmEntry entry = marker(nodekind::wtrig);
  entry.node->wtrigValue = value;
  return entry;
}

AsmEntry AsmCommands::dummyPlayMarker() const { return marker(nodekind::dummyPlay); }

AsmEntry AsmCommands::setPrecompMarker(std::int32_t value) const {
  AsmEntry entry = marker(nodekind::setPrecomp);
  entry.node->precompState = value;
  return entry;
}

AsmEntry AsmCommands::plainLoadMarker(const std::shared_ptr<Waveform>& waveform, std::int32_t reg,
                                      std::uint32_t length) const {
  AsmEntry entry = marker(nodekind::plainload);
  entry.node->indexRegister = reg;
  entry.node->explicitLength = length;
  if (waveform) attachForLoad(*entry.node, waveform);
  return entry;
}

}  // namespace vantrel
