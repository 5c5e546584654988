// The synchronous interface through which a session talks to one data
// server. Every connection kind (binmsg, automatic, blocking adapter over an
// asynchronous connection) implements it; the order of the virtual functions
// is relied on by adapters that call them by position, so keep it.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/common/NodePath.hpp"
#include "device/common/DeviceInterface.hpp"
#include "device/common/DeviceSerial.hpp"
#include "event/VQEvent.hpp"
#include "io/protocol/device/vqcom/VectorElementType.hpp"
#include "utils/Clonable.hpp"

namespace vantrel {

// API level requested at connect (0, 1, 4, 5 or 6 for binmsg).
using VQAPIVersion_enum = std::uint32_t;

// How a set operation waits for the server.
enum class SetValueMode : std::uint32_t {
  Wait = 0,    // sent at once; waits for the status and the echoed value
  Sync = 1,    // synchronous set (applied before the answer); waits like Wait
  NoWait = 2,  // sent at once; nothing awaited
  Queued = 3,  // left in the outgoing batch until the next request flushes it
};

// A JSON object text.
using JsonString = std::string;

// One element of a multi-node get. Decoding happens only when an event is
// filled from it.
class LazyNodeEvent {
 public:
  virtual ~LazyNodeEvent() = default;
  // Fills the caller's event with the element's (next) value.
  virtual void fill(VQEvent& event) = 0;
  // True when a further value can be filled from this element.
  virtual bool hasMoreValues() const = 0;
};

// Owned by the caller of a long operation; true asks the operation to stop
// (an implementation may raise instead).
class CancelCallback {
 public:
  virtual ~CancelCallback() = default;
  virtual bool operator()() = 0;
};

// Receives the progress fraction of a long operation.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void operator()(double progress) = 0;
};

class ClientConnection : public utils::Clonable<ClientConnection> {
 public:
  ~ClientConnection() override = default;

  virtual void connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) = 0;
  virtual bool isConnected() const = 0;
  // True when a failure in this process (memory that ran out in the middle
  // of a message) closed the connection, not the server or a disconnect: the
  // next connect opens it again. Default: such failures never close one.
  virtual bool closedByLocalFailure() const { return false; }
  virtual std::int64_t getIntegerData(const NodePath& path) = 0;
  virtual void disconnect() = 0;
  virtual bool isTq2Server() const = 0;
  virtual void setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual void setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  virtual VQAPIVersion_enum connectionApiLevel() const = 0;
  virtual void updateDevices() = 0;
  virtual void disconnectDevice(const DeviceSerial& serial) = 0;
  virtual void sync() = 0;
  virtual void echoDevice(const DeviceSerial& serial) = 0;
  virtual void connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                             const std::string& parameters) = 0;
  virtual std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual bool hasNewGetSupport() const = 0;
  virtual std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual void getSample(const NodePath& path, void* buffer, std::uint64_t size, std::uint16_t valueType) = 0;
  virtual double getDoubleData(const NodePath& path) = 0;
  virtual std::complex<double> getComplexData(const NodePath& path) = 0;
  virtual std::vector<std::uint8_t> getBinaryData(const NodePath& path) = 0;
  virtual std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) = 0;
  virtual std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>& value,
                                                             SetValueMode mode) = 0;
  virtual std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value, SetValueMode mode) = 0;
  virtual void setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) = 0;
  virtual void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) = 0;
  virtual bool hasTransactionSupport() const = 0;
  virtual void beginTransaction() = 0;
  virtual void endTransaction() = 0;
  virtual void poll(VQEvent& event, std::chrono::milliseconds timeout) = 0;
  virtual void setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType,
                         std::uint64_t count, SetValueMode mode) = 0;
  virtual void subscribe(const NodePath& path) = 0;
  virtual std::vector<std::string> unsubscribe(const NodePath& path) = 0;
  virtual bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) = 0;
  virtual void getValueAsPollData(const NodePath& path) = 0;
  virtual bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) = 0;
  virtual bool isServerRevisionAvailable() const = 0;
  // True when listNodes takes a comma-separated list of path expressions in
  // one request; false when it lists one expression per request and refuses
  // a list before any traffic, so that a caller with several paths asks for
  // them one by one. A query: may be called at any time. Declared after the
  // positional operations so that it moves none of them.
  virtual bool listsSeveralPathsAtOnce() const { return false; }
  // The first failure of a call since the last connect that said the
  // connection to the server is gone (its peer closed or reset it), also
  // when the caller's own handling of the failure went on; empty when none.
  // A query for any thread, also while another one calls. Declared last for
  // the same reason. Default: none is kept.
  virtual std::exception_ptr lostConnection() const { return nullptr; }

 protected:
  ClientConnection() = default;
  ClientConnection(const ClientConnection&) = default;
  ClientConnection& operator=(const ClientConnection&) = default;
};

}  // namespace vantrel
