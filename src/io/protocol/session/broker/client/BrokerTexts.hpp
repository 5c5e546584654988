// The texts a broker session reports of its kernels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/interface/ethernet/IoExceptions.hpp"

namespace vantrel::broker_texts {

// " serving dev1234, vq" for the routes a kernel served (the first path
// elements, "/dev1234", "vq"); empty for none.
inline std::string servedText(const std::vector<std::string>& routes) {
  std::string served;
  for (const auto& route : routes) {
    served += served.empty() ? " serving " : ", ";
    served += route.rfind('/', 0) == 0 ? route.substr(1) : route;
  }
  return served;
}

// A kernel that streamed for the session went away.
inline std::string kernelLost(const std::string& address, const std::vector<std::string>& routes) {
  return std::string(kConnectionLostText) + " The data server at " + address + servedText(routes) + " disconnected.";
}

// A kernel that streamed for the session went while memory ran out, and
// its address and devices could not be kept.
inline std::string unnamedKernelLost() {
  return std::string(kConnectionLostText) + " A data server of the session disconnected.";
}

// The link to a kernel that streamed for the session was closed after a
// failure in this process (memory that ran out on the connection's thread).
inline std::string kernelClosedByOwnFailure(const std::string& address, const std::vector<std::string>& routes) {
  return "The connection to the data server at " + address + servedText(routes) +
         " was closed after a failure in this process on its thread.";
}

// A subscription's stream ended after a failure on the client's side (its
// kernel sends nothing more of it); `undelivered` values were lost with it
// (0: not known). An empty path: streams whose paths could not be kept.
inline std::string streamStopped(const std::string& path, std::uint64_t undelivered) {
  std::string text = path.empty() ? std::string("Streaming of subscribed nodes") : "Streaming of '" + path + "'";
  text += " stopped after a failure of the client: ";
  text += undelivered == 0 ? std::string("streamed values were lost")
                           : std::to_string(undelivered) + " streamed values were lost";
  return text + ", and nothing more of it arrives until it is subscribed again.";
}

// No kernel of the session is connected any more.
inline std::string sessionLost() {
  return std::string(kConnectionLostText) + " Every data server of the session has disconnected.";
}

}  // namespace vantrel::broker_texts
