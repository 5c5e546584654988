#include "vqInterface/vqCore/session/ApiCommandLog.hpp"

#include <cstdio>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/signal.hpp>

#include "api/common/ClassicNumbers.hpp"
#include "utils/Formatting.hpp"

namespace vantrel {
namespace {

std::string localNowText() { return formatTimestamp(boost::posix_time::second_clock::local_time(), false); }

// At most nine significant digits, exponent form outside [1e-4, 1e9).
std::string nineDigits(double value) { return formatDoubleClassic("%.9g", value); }

std::uint32_t highestBit(std::uint32_t id) noexcept {
  std::uint32_t bit = 1u << 31;
  while (bit != 0 && (id & bit) == 0) bit >>= 1;
  return bit;
}

}  // namespace

std::string LogFormatterTelnet::headerLine() { return "# Log sequence recorded on " + localNowText(); }

std::string LogFormatterTelnet::moduleStartLine(const std::string& moduleName) {
  moduleLogging_ = !(moduleName == "awgModule" || moduleName == "multiDeviceSyncModule");
  return "# Starting module " + moduleName + " on " + localNowText();
}

std::string LogFormatterTelnet::commandName(std::uint32_t id) {
  using namespace command_id;
  switch (id) {
    case kSetDouble:
    case kSetInt:
    case kSetByte:
    case kSetString:
    case kSetComplex:
    case kSetVector: return "set";
    case kSyncSetDouble:
    case kSyncSetInt:
    case kSyncSetByte:
    case kSyncSetString: return "syncSet";
    case kGetDouble:
    case kGetInt:
    case kGetByte:
    case kGetString:
    case kGetDemodSample:
    case kGetDioSample:
    case kGetAuxInSample:
    case kGetComplex:
    case kGetTree: return "?";
    case kListNodes: return "ls";
    case kSubscribe: return "subs";
    case kUnsubscribe: return "unsubs";
    case kGetAsEvent: return "# getAsEvent";
    case kUpdateDevices: return "update";
    case kPollEvent: return "# pollEvent";
    case kPoll: return "# poll";
    case kConnectDevice: return "# connectDevice";
    case kDisconnectDevice: return "# disconnectDevice";
    case kSync: return "# sync";
    case kEchoDevice: return "# echoDevice";
    default: return "# unknown";
  }
}

std::string LogFormatterTelnet::moduleCommandName(std::uint32_t id) {
  using namespace module_command_id;
  switch (id) {
    case kSetDouble:
    case kSetInt:
    case kSetByte:
    case kSetString:
    case kSetComplex: return "# module set";
    case kGetDouble:
    case kGetInt:
    case kGetByte:
    case kGetString: return "# module get";
    case kSubscribe: return "# module subscribe";
    case kUnsubscribe: return "# module unsubscribe";
    case kExecute: return "# module execute";
    case kStart: return "# module start";
    case kFinish: return "# module finish";
    case kStop: return "# module stop";
    case kTrigger: return "# module trigger";
    case kSave: return "# module save";
    case kRead: return "# module read";
    case kFinished: return "# module finished";
    case kStopped: return "# module stopped";
    case kProgress: return "# module progress";
    default: return "# module unknown";
  }
}

std::string LogFormatterTelnet::complexValue(double real, double imaginary) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << real << " + " << imaginary << "i";
  return os.str();
}

struct ApiCommandLogWriter::LineSignal {
  boost::signals2::signal<void(const std::string&)> signal;
};

ApiCommandLogWriter::ApiCommandLogWriter(std::ostream& out, std::uint32_t commandMask)
    : out_(&out),
      lineSignal_(std::make_unique<LineSignal>()),
      commandMask_(commandMask),
      formatter_(std::make_unique<LogFormatterTelnet>()) {}

ApiCommandLogWriter::~ApiCommandLogWriter() = default;

void ApiCommandLogWriter::connectLineSlot(std::function<void(const std::string&)> slot) {
  lineSignal_->signal.connect(std::move(slot));
}

bool ApiCommandLogWriter::filtered(std::uint32_t id) const {
  if (suspended_ != 0) return true;
  if (out_->bad()) return true;
  return id != 0 && (highestBit(id) & commandMask_) == 0;
}

void ApiCommandLogWriter::writeHeader() {
  if (commandMask_ == 0 || !headerPending_) return;
  *out_ << formatter_->headerLine() << '\n' << std::flush;
  if (hasConnectInfo_)
    *out_ << formatter_->connectLine(connectHost_, connectPort_, connectApiLevel_) << '\n' << std::flush;
  headerPending_ = false;
}

void ApiCommandLogWriter::writeLine(const std::string& line, bool endLine) {
  lineSignal_->signal(line);
  *out_ << line;
  if (endLine) *out_ << '\n' << std::flush;
}

std::string ApiCommandLogWriter::valueText(const std::string& value) { return formatter_->quote(value); }
std::string ApiCommandLogWriter::valueText(unsigned int value) { return nineDigits(static_cast<double>(value)); }
std::string ApiCommandLogWriter::valueText(long value) { return std::to_string(value); }
std::string ApiCommandLogWriter::valueText(double value) { return nineDigits(value); }
std::string ApiCommandLogWriter::valueText(const std::complex<double>& value) {
  return formatter_->complexValue(value.real(), value.imag());
}
std::string ApiCommandLogWriter::valueText(const VectorParams& value) { return makeVectorDummyVar(value); }

template <class T>
void ApiCommandLogWriter::writeValue(std::uint32_t id, const std::string& path, const T& value) {
  if (filtered(id)) return;
  writeHeader();
  writeLine(formatter_->commandName(id) + formatter_->commandSeparator() + formatter_->quote(path) +
                formatter_->argumentSeparator() + valueText(value) + formatter_->lineEnd(),
            true);
}

template <class T>
void ApiCommandLogWriter::writeItem(std::uint32_t id, const std::string& path, const T& value) {
  if (filtered(id)) return;
  writeHeader();
  std::string line;
  if (!firstListItem_) line = formatter_->argumentSeparator() + "\n" + formatter_->listIndent();
  line += formatter_->listItemOpen() + formatter_->quote(path) + formatter_->argumentSeparator() + valueText(value) +
          formatter_->listItemClose();
  firstListItem_ = false;
  writeLine(line, false);
}

void ApiCommandLogWriter::write(std::uint32_t id, const std::string& path, const std::string& value) {
  writeValue(id, path, value);
}
void ApiCommandLogWriter::write(std::uint32_t id, const std::string& path, unsigned int value) {
  writeValue(id, path, value);
}
void ApiCommandLogWriter::write(std::uint32_t id, const std::string& path, long value) { writeValue(id, path, value); }
void ApiCommandLogWriter::write(std::uint32_t id, const std::string& path, double value) {
  writeValue(id, path, value);
}
void ApiCommandLogWriter::write(std::uint32_t id, const std::string& path, const std::complex<double>& value) {
  writeValue(id, path, value);
}
void ApiCommandLogWriter::write(std::uint32_t id, const std::string& path, const VectorParams& value) {
  writeValue(id, path, value);
}

void ApiCommandLogWriter::writeListItem(std::uint32_t id, const std::string& path, double value) {
  writeItem(id, path, value);
}
void ApiCommandLogWriter::writeListItem(std::uint32_t id, const std::string& path, const std::complex<double>& value) {
  writeItem(id, path, value);
}
void ApiCommandLogWriter::writeListItem(std::uint32_t id, const std::string& path, long value) {
  writeItem(id, path, value);
}
void ApiCommandLogWriter::writeListItem(std::uint32_t id, const std::string& path, const VectorParams& value) {
  writeItem(id, path, value);
}

void ApiCommandLogWriter::write(std::uint32_t id) {
  if (filtered(id)) return;
  writeHeader();
  writeLine(formatter_->commandName(id) + formatter_->lineEnd(), true);
}

void ApiCommandLogWriter::write(std::uint32_t id, std::int64_t value) {
  if (filtered(id)) return;
  writeHeader();
  writeLine(
      formatter_->commandName(id) + formatter_->commandSeparator() + std::to_string(value) + formatter_->lineEnd(),
      true);
}

void ApiCommandLogWriter::write(std::uint32_t id, double duration, std::uint64_t timeout) {
  if (filtered(id)) return;
  writeHeader();
  writeLine(formatter_->commandName(id) + formatter_->commandSeparator() +
                formatNumberColumn(false, "", 9, duration).text + formatter_->argumentSeparator() +
                std::to_string(timeout) + formatter_->lineEnd(),
            true);
}

void ApiCommandLogWriter::write(std::uint32_t id, const std::string& text) {
  if (filtered(id)) return;
  writeHeader();
  writeLine(
      formatter_->commandName(id) + formatter_->commandSeparator() + formatter_->quote(text) + formatter_->lineEnd(),
      true);
}

void ApiCommandLogWriter::writeBeginTransaction(std::uint32_t id) {
  if (filtered(id)) return;
  firstListItem_ = true;
  writeHeader();
  writeLine(formatter_->commandName(id), false);
}

void ApiCommandLogWriter::setConnectInfo(const std::string& host, std::uint16_t port, std::uint32_t apiLevel) {
  connectHost_ = host;
  connectPort_ = port;
  connectApiLevel_ = apiLevel;
  hasConnectInfo_ = true;
}

ApiCommandLogFileStream::ApiCommandLogFileStream() : writer_(file_, 0) {}

void ApiCommandLogFileStream::write(const ApiCommandInfo& info) { info.writeTo(writer_); }

bool ApiCommandLogFileStream::open(const std::string& fileName) {
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.imbue(std::locale::classic());
  file_.open(fileName, std::ios::out | std::ios::trunc);
  return file_.is_open();
}

}  // namespace vantrel
