/*
 * Builds and serves a record of three vectors kept in a map under "grid", "x" and "y", beside a
 * header whose samplecount is taken from the grid's length. Lookup by name reads the map and falls
 * back to a spare vector. The node's event append has an empty body, so events leave the data
 * unchanged.
 */
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"

#include <limits>
#include <utility>

#include "vqInterface/vqCore/node/WaveSignalLookup.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

const std::vector<std::string>& advisorWaveSignalNames() {
  // The list is allocated once and not deleted, so it stays usable while other static objects are
  // being destroyed.
  static const auto& names = *new const std::vector<std::string>{"grid", "x", "y"};
  return names;
}

CoreAdvisorWave::CoreAdvisorWave() {
  for (const std::string& name : advisorWaveSignalNames()) signals_.try_emplace(name);
}

CoreAdvisorWave::CoreAdvisorWave(std::uint8_t sampleformat, std::uint8_t flags, std::vector<double> grid,
                                 std::vector<double> x, std::vector<double> y) {
  if (x.size() != grid.size() || y.size() != grid.size()) {
    VQ_THROW(VQAPIException("Illegal size of vectors in CoreAdvisorWave."));
  }
  // The size has to be read before grid is moved into the map below.
  header_.samplecount = grid.size();
  header_.flags = flags;
  header_.sampleformat = sampleformat;
  signals_.try_emplace("grid", std::move(grid));
  signals_.try_emplace("x", std::move(x));
  signals_.try_emplace("y", std::move(y));
}

const std::vector<double>& CoreAdvisorWave::getSignal(const std::string& name) const {
  const auto it = signals_.find(name);
  if (it != signals_.end()) return it->second;
  detail::logMissingWaveSignal(name);
  return detail::spareOfLength(spareSignal_, header_.samplecount, std::numeric_limits<double>::quiet_NaN());
}

template <>
void vqData<CoreAdvisorWave>::appendData(const VQEvent&) {}

template class vqData<CoreAdvisorWave>;

}  // namespace vantrel
