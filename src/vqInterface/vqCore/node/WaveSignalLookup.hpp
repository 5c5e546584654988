// Name lookup shared by the wave records (sweeper, spectrum, advisor): a
// missing name is never an error for the readers of a wave. It is logged and
// answered with the record's own spare vector, sized to the record's point
// count, so that a caller always gets a vector of the expected length.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "logging/Logging.hpp"

namespace vantrel::detail {

inline void logMissingWaveSignal(const std::string& name) {
  LogRecord(logging::error) << "Signal '" << name << "' not found.";
}

// The spare vector brought to n elements: new ones take fill, surplus ones are
// dropped, existing ones keep what a caller wrote into them earlier.
template <class V>
V& spareOfLength(V& spare, std::uint64_t n, typename V::value_type fill) {
  spare.resize(static_cast<std::size_t>(n), fill);
  return spare;
}

// The vector of the name, or the spare vector after logging the miss.
template <class V>
V& lookupWaveVector(std::map<std::string, V>& vectors, const std::string& name, V& spare, std::uint64_t n,
                    typename V::value_type fill) {
  const auto it = vectors.find(name);
  if (it != vectors.end()) return it->second;
  logMissingWaveSignal(name);
  return spareOfLength(spare, n, fill);
}

}  // namespace vantrel::detail
