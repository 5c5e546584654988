// The texts a broker session reports of its kernels.
#pragma once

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

// The link to a kernel that streamed for the session was closed after a
// failure in this process (memory that ran out on the connection's thread).
inline std::string kernelClosedByOwnFailure(const std::string& address, const std::vector<std::string>& routes) {
  return "The connection to the data server at " + address + servedText(routes) +
         " was closed after a failure in this process on its thread.";
}

// No kernel of the session is connected any more.
inline std::string sessionLost() {
  return std::string(kConnectionLostText) + " Every data server of the session has disconnected.";
}

}  // namespace vantrel::broker_texts
