/*
 * Answers the queries of XLS records from a client session, with the device type kept in a variant
 * that changes once from id to answer.
 */
#include "vqInterface/vqCore/session/LazyDeviceType.hpp"

#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel {

LazyDeviceType::LazyDeviceType(ClientSession& session, std::string deviceId)
    : session_(&session), state_(std::move(deviceId)) {}

const DeviceType& LazyDeviceType::get() {
  if (const auto* id = std::get_if<std::string>(&state_)) {
    // Only a successful query replaces the id.
    DeviceType type = queryDeviceType(*session_, *id);
    // This assignment destroys the string that id points to, so the query must be finished first.
    state_ = std::move(type);
  }
  return std::get<DeviceType>(state_);
}

double SessionXlsQueries::getTimeBase(std::string_view path) { return session_->getTimeBase(std::string(path)); }

double SessionXlsQueries::getMaxDemodRate(std::string_view path) {
  return session_->getMaxDemodRate(std::string(path));
}

}  // namespace vantrel
