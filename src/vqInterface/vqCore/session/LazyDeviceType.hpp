// Adapters between a client session and the queries the XLS vector records
// make: the device type resolved on first use, and the time base and maximum
// demodulator rate answered from the session's caches.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "device/types/DeviceType.hpp"
#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"

namespace vantrel {

class ClientSession;

// Queries on the first `get` and keeps the answer; a failing query leaves
// the id so that the next `get` asks again. The session must outlive the
// object. One thread at a time.
class LazyDeviceType final : public LazyDeviceTypeQuery {
 public:
  LazyDeviceType(ClientSession& session, std::string deviceId);
  ~LazyDeviceType() = default;

  const DeviceType& get();
  bool isXlsdt() override { return get().isXlsdt(); }
  bool queried() const noexcept { return std::holds_alternative<DeviceType>(state_); }

 private:
  ClientSession* session_;
  std::variant<std::string, DeviceType> state_;
};

// The session's time base and demodulator rate for the XLS records.
class SessionXlsQueries final : public XlsSessionQueries {
 public:
  explicit SessionXlsQueries(ClientSession& session) : session_(&session) {}
  ~SessionXlsQueries() = default;

  double getTimeBase(std::string_view path) override;
  double getMaxDemodRate(std::string_view path) override;

 private:
  ClientSession* session_;
};

}  // namespace vantrel
