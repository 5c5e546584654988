// The command log: the writer that filters records by command class, writes
// the header once and assembles each line; the formatter that supplies the
// text pieces; and the file sink that a C-API connection lends its session.
// None of these objects is locked: they run on the thread of the session
// call that records.
#pragma once

#include <complex>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "vqInterface/vqCore/session/ApiCommandInfo.hpp"

namespace vantrel {

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string headerLine() = 0;
  virtual std::string moduleStartLine(const std::string& moduleName) = 0;
  virtual std::string connectLine(const std::string& host, std::uint16_t port, std::uint32_t apiLevel) = 0;
  virtual std::string spareTextA() = 0;
  virtual std::string argumentSeparator() = 0;
  virtual std::string quote(const std::string& text) = 0;
  virtual std::string commandName(std::uint32_t commandId) = 0;
  virtual std::string moduleCommandName(std::uint32_t commandId) = 0;
  virtual std::string commandSeparator() = 0;
  virtual std::string listItemOpen() = 0;
  virtual std::string listItemClose() = 0;
  virtual std::string listIndent() = 0;
  virtual std::string spareTextB() = 0;
  virtual std::string lineEnd() = 0;
  virtual std::string spareTextC() = 0;
  virtual std::string complexValue(double real, double imaginary) = 0;
};

// Lines as typed at a command prompt: "set /dev1234/oscs/0/freq 1000000".
class LogFormatterTelnet final : public LogFormatter {
 public:
  std::string headerLine() override;
  std::string moduleStartLine(const std::string& moduleName) override;
  std::string connectLine(const std::string&, std::uint16_t, std::uint32_t) override { return {}; }
  std::string spareTextA() override { return {}; }
  std::string argumentSeparator() override { return " "; }
  std::string quote(const std::string& text) override { return text; }
  std::string commandName(std::uint32_t commandId) override;
  std::string moduleCommandName(std::uint32_t commandId) override;
  std::string commandSeparator() override { return " "; }
  std::string listItemOpen() override { return "["; }
  std::string listItemClose() override { return "]"; }
  std::string listIndent() override { return std::string(9, ' '); }
  std::string spareTextB() override { return " "; }
  std::string lineEnd() override { return {}; }
  std::string spareTextC() override { return {}; }
  std::string complexValue(double real, double imaginary) override;

  bool moduleLogging() const noexcept { return moduleLogging_; }

 private:
  bool moduleLogging_ = true;
};

class ApiCommandLogWriter {
 public:
  ApiCommandLogWriter(std::ostream& out, std::uint32_t commandMask);
  ~ApiCommandLogWriter();
  ApiCommandLogWriter(const ApiCommandLogWriter&) = delete;
  ApiCommandLogWriter& operator=(const ApiCommandLogWriter&) = delete;

  void write(std::uint32_t id, const std::string& path, const std::string& value);
  void write(std::uint32_t id, const std::string& path, unsigned int value);
  void write(std::uint32_t id, const std::string& path, long value);
  void write(std::uint32_t id, const std::string& path, double value);
  void write(std::uint32_t id, const std::string& path, const std::complex<double>& value);
  void write(std::uint32_t id, const std::string& path, const VectorParams& value);

  void writeListItem(std::uint32_t id, const std::string& path, double value);
  void writeListItem(std::uint32_t id, const std::string& path, const std::complex<double>& value);
  void writeListItem(std::uint32_t id, const std::string& path, long value);
  void writeListItem(std::uint32_t id, const std::string& path, const VectorParams& value);

  void write(std::uint32_t id);
  void write(std::uint32_t id, std::int64_t value);
  void write(std::uint32_t id, double duration, std::uint64_t timeout);
  void write(std::uint32_t id, const std::string& text);

  void writeBeginTransaction(std::uint32_t id);
  void setConnectInfo(const std::string& host, std::uint16_t port, std::uint32_t apiLevel);

  void writeHeader();
  void writeLine(const std::string& line, bool endLine);

  // Every finished line passes through the slots before it is written.
  void connectLineSlot(std::function<void(const std::string&)> slot);

  std::uint32_t commandMask() const noexcept { return commandMask_; }
  void setCommandMask(std::uint32_t mask) noexcept { commandMask_ = mask; }
  // While the count is not zero nothing is logged.
  void suspend() noexcept { ++suspended_; }
  void resume() noexcept {
    if (suspended_ != 0) --suspended_;
  }

 private:
  struct LineSignal;

  // True when the record is dropped (suspended, bad stream, masked id).
  bool filtered(std::uint32_t id) const;
  template <class T>
  void writeValue(std::uint32_t id, const std::string& path, const T& value);
  template <class T>
  void writeItem(std::uint32_t id, const std::string& path, const T& value);
  std::string valueText(const std::string& value);
  std::string valueText(unsigned int value);
  std::string valueText(long value);
  std::string valueText(double value);
  std::string valueText(const std::complex<double>& value);
  std::string valueText(const VectorParams& value);

  std::ostream* out_;
  std::unique_ptr<LineSignal> lineSignal_;
  std::uint32_t commandMask_;
  std::unique_ptr<LogFormatter> formatter_;
  bool headerPending_ = true;
  std::uint32_t suspended_ = 0;
  bool firstListItem_ = true;
  std::string connectHost_;
  std::uint16_t connectPort_ = 0;
  std::uint32_t connectApiLevel_ = 0;
  bool hasConnectInfo_ = false;
};

// The sink a C-API connection owns: a file stream (closed until `open`) and
// a writer over it (mask 0 until set).
class ApiCommandLogFileStream final : public ApiCommandInfoSink {
 public:
  ApiCommandLogFileStream();
  ~ApiCommandLogFileStream() = default;
  ApiCommandLogFileStream(const ApiCommandLogFileStream&) = delete;
  ApiCommandLogFileStream& operator=(const ApiCommandLogFileStream&) = delete;

  void write(const ApiCommandInfo& info) override;

  // Opens (truncating) the log file; false when it cannot be opened.
  bool open(const std::string& fileName);
  bool isOpen() const { return file_.is_open(); }
  ApiCommandLogWriter& writer() noexcept { return writer_; }

 private:
  std::ofstream file_;
  ApiCommandLogWriter writer_;
};

}  // namespace vantrel
