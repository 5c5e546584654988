#include "modules/sweeper/XlsSweeperMaker.hpp"

#include "api/common/VQException.hpp"

namespace vantrel::sweeper {

std::shared_ptr<CoreModule> makeXlsSweeper(const FamilySet& families, const std::string& name,
                                           threading::ExceptionCarrier&, ClientSession&, const std::string&,
                                           const std::string&) {
  VQ_THROW(VQAPIException("The " + name + " for " + formatFamilySet(families) +
                          " devices is not available in this build."));
}

}  // namespace vantrel::sweeper
