// The texts a broker session reports of its kernels.
#pragma once

#include <string>
#include <vector>

#include "io/interface/ethernet/IoExceptions.hpp"

namespace vantrel::broker_texts {

// A kernel that streamed for the session went away; routes are the first
// path elements it served ("/dev1234", "vq").
inline std::string kernelLost(const std::string& address, const std::vector<std::string>& routes) {
  std::string served;
  for (const auto& route : routes) {
    served += served.empty() ? " serving " : ", ";
    served += route.rfind('/', 0) == 0 ? route.substr(1) : route;
  }
  return std::string(kConnectionLostText) + " The data server at " + address + served + " disconnected.";
}

// No kernel of the session is connected any more.
inline std::string sessionLost() {
  return std::string(kConnectionLostText) + " Every data server of the session has disconnected.";
}

}  // namespace vantrel::broker_texts
