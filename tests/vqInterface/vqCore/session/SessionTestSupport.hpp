// Test doubles for the client session: a scripted connection that journals
// every call, and a command-log sink that journals every record into the
// same list, so that tests can see which came first.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "vqInterface/vqCore/session/ApiCommandInfo.hpp"
#include "vqInterface/vqCore/session/ApiCommandLog.hpp"

namespace vantrel::testing {

using Journal = std::vector<std::string>;

// Journals "log <line>" for every record, through a real writer with all
// command classes enabled (ConnectServerInfo journals "log connect").
class JournalSink final : public ApiCommandInfoSink {
 public:
  // The writer is built on stream_ and its line slot captures `this`, so the sink has to stay at
  // one address while in use. The full mask lets every command class through.
  explicit JournalSink(std::shared_ptr<Journal> journal) : journal_(std::move(journal)), writer_(stream_, 0xFFFFFFFFu) {
    writer_.connectLineSlot([this](const std::string& line) { journal_->push_back("log " + line); });
  }
  // Counts records, not lines, so the count can differ from the number of journal entries a record
  // causes.
  void write(const ApiCommandInfo& info) override {
    ++records;
    // Placed before writeTo(), so the marker precedes any line the writer produces for the same
    // record.
    if (dynamic_cast<const ConnectServerInfo*>(&info) != nullptr) journal_->push_back("log connect");
    info.writeTo(writer_);
  }
  int records = 0;

 private:
  std::shared_ptr<Journal> journal_;
  // Must be declared before writer_, which takes it in its constructor; members are initialized in
  // order of declaration.
  std::ostringstream stream_;
  ApiCommandLogWriter writer_;
};

// Answers from its public fields and notes most calls in the journal with the prefix "conn".
// Setters do not feed the getters: a value set here is not returned by a later read unless the
// test puts it into the maps.
class FakeConnection final : public ClientConnection {
 public:
  // Passing the journal of a JournalSink puts calls and log records into one ordered list. By
  // default the connection gets a journal of its own.
  explicit FakeConnection(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  // The clone writes to the same journal but takes over only the two capability flags. It starts
  // unconnected, with an empty poll script, no prepared values and no connect error.
  std::unique_ptr<ClientConnection> clone() const override {
    auto copy = std::make_unique<FakeConnection>(journal);
    copy->transactions = transactions;
    copy->newGet = newGet;
    return copy;
  }
  void connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) override {
    // Noted before the error hook runs, so a failed attempt also appears in the journal. If the
    // hook throws, `connected` keeps its earlier value.
    note("connect " + host + " " + std::to_string(port) + " " + std::to_string(level));
    if (connectError) connectError();
    connected = true;
  }
  bool isConnected() const override { return connected; }
  // The comma expression notes the call and then yields 7, whatever the path.
  std::int64_t getIntegerData(const NodePath& path) override { return note("getInt " + path.str()), 7; }
  void disconnect() override {
    note("disconnect");
    connected = false;
  }
  bool isTq2Server() const override { return tq2; }
  void setCancelCallback(std::weak_ptr<CancelCallback>) override {}
  void setProgressCallback(std::weak_ptr<ProgressCallback>) override {}
  VQAPIVersion_enum connectionApiLevel() const override { return 6; }
  void updateDevices() override { note("updateDevices"); }
  void disconnectDevice(const DeviceSerial& serial) override { note("disconnectDevice " + serial.toString()); }
  void sync() override { note("sync"); }
  void echoDevice(const DeviceSerial& serial) override { note("echoDevice " + serial.toString()); }
  void connectDevice(const DeviceSerial& serial, const DeviceInterface& interface, const std::string& p) override {
    note("connectDevice " + serial.toString() + " " + std::to_string(interface) + " " + p);
  }
  // Returns the prepared listing unfiltered; the paths and flags only show up in the journal.
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) override {
    note("listNodes " + paths.toString() + " " + std::to_string(flags));
    return listing;
  }
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t) override {
    return note("listNodesJson " + paths.toString()), "{}";
  }
  bool hasNewGetSupport() const override { return newGet; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, std::uint32_t) override {
    note("getNodes " + paths.toString());
    return {};
  }
  // Leaves the caller's buffer untouched and records only the requested size and type.
  void getSample(const NodePath& path, void*, std::uint64_t size, std::uint16_t type) override {
    note("getSample " + path.str() + " " + std::to_string(size) + " " + std::to_string(type));
  }
  double getDoubleData(const NodePath& path) override {
    note("getDouble " + path.str());
    // Fails after the note, so a test can count attempts that timed out. Paths without a prepared
    // value read as 1.0.
    if (failReads) VQ_THROW(ApiTimeoutException());
    auto it = doubles.find(path.str());
    return it == doubles.end() ? 1.0 : it->second;
  }
  std::complex<double> getComplexData(const NodePath& path) override { return note("getComplex " + path.str()), 0.0; }
  std::vector<std::uint8_t> getBinaryData(const NodePath& path) override {
    note("getBytes " + path.str());
    if (failReads) VQ_THROW(ApiTimeoutException());
    // The lookup with [] adds an empty entry for an unknown path, so such a read gives an empty
    // byte vector instead of an error.
    const std::string& text = strings[path.str()];
    return {text.begin(), text.end()};
  }
  // Returns the prepared acknowledgement, not the value that was set. std::to_string writes six
  // decimals, so 0.5 is journaled as "0.500000".
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override {
    note("setDouble " + path.str() + " " + std::to_string(value) + " mode " + std::to_string(static_cast<int>(mode)));
    return ackDouble;
  }
  // The value itself is not journaled, and no acknowledgement is ever returned.
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>&,
                                                     SetValueMode mode) override {
    note("setComplex " + path.str() + " mode " + std::to_string(static_cast<int>(mode)));
    return std::nullopt;
  }
  std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value, SetValueMode mode) override {
    note("setInt " + path.str() + " " + std::to_string(value) + " mode " + std::to_string(static_cast<int>(mode)));
    return ackInt;
  }
  // Journals the number of bytes, not their content, unlike setStringData(), which writes out the
  // text.
  void setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) override {
    note("setBytes " + path.str() + " " + std::to_string(value.size()) + " mode " +
         std::to_string(static_cast<int>(mode)));
  }
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override {
    note("setString " + path.str() + " " + value + " mode " + std::to_string(static_cast<int>(mode)));
  }
  bool hasTransactionSupport() const override { return transactions; }
  void beginTransaction() override { note("beginTransaction"); }
  void endTransaction() override { note("endTransaction"); }
  // Plays the poll script in order; an empty script delivers nothing.
  void poll(VQEvent& event, std::chrono::milliseconds) override {
    ++polls;
    // Resetting type and count makes an unscripted poll read as "no data", even when the caller
    // reuses an event that was filled before.
    event.valueType = 0;
    event.count = 0;
    if (pollScript.empty()) return;
    // The entry is moved out and removed before it runs, so one that throws is not played again
    // and one that extends the script does not disturb itself.
    auto fill = std::move(pollScript.front());
    pollScript.pop_front();
    fill(event);
  }
  void setVector(const NodePath& path, const void* data, VQVectorElementType_enum type, std::uint64_t count,
                 SetValueMode mode) override {
    note("setVector " + path.str() + " type " + std::to_string(type) + " count " + std::to_string(count) + " mode " +
         std::to_string(static_cast<int>(mode)));
    // Keeps the address only, so a test can check which buffer was handed over. It must not be
    // read after the caller's buffer is gone.
    lastVectorData = data;
  }
  void subscribe(const NodePath& path) override { note("subscribe " + path.str()); }
  std::vector<std::string> unsubscribe(const NodePath& path) override {
    note("unsubscribe " + path.str());
    return unsubscribed;
  }
  // Reports success without producing a reply; a test that needs one scripts it as a poll event.
  bool asyncSubscribe(const NodePath& path, bool on, std::uint32_t tag) override {
    note(std::string(on ? "asyncSubscribe " : "asyncUnsubscribe ") + path.str() + " " + std::to_string(tag));
    return true;
  }
  void getValueAsPollData(const NodePath& path) override { note("getAsEvent " + path.str()); }
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override {
    note("asyncGetAsEvent " + path.str() + " " + std::to_string(tag));
    return true;
  }
  bool isServerRevisionAvailable() const override { return true; }

  // Const so that const reads can be journaled as well; the journal is reached through a shared
  // pointer and stays writable.
  void note(const std::string& text) const { journal->push_back("conn " + text); }

  std::shared_ptr<Journal> journal;
  bool connected = false;
  bool tq2 = false;
  bool transactions = true;
  bool newGet = true;
  // Makes double and binary reads time out; integer and complex reads ignore it.
  bool failReads = false;
  // Called during connect() when set, usually to throw; left empty, connecting succeeds.
  std::function<void()> connectError;
  std::map<std::string, double> doubles;
  std::map<std::string, std::string> strings;
  std::vector<std::string> listing;
  std::vector<std::string> unsubscribed;
  // Empty by default, which means a set call returns no acknowledged value.
  std::optional<double> ackDouble;
  std::optional<std::int64_t> ackInt;
  const void* lastVectorData = nullptr;
  // Callbacks that each fill one event, consumed from the front by poll().
  std::deque<std::function<void(VQEvent&)>> pollScript;
  int polls = 0;
};

}  // namespace vantrel::testing
