// The sweeper implementation for the XLS-type families (XLS, ZRG): the XLS
// sweeper, which itself accepts one XLSDT or ZRGDT device.
#pragma once

#include <memory>
#include <string>

#include "modules/sweeper/SweeperDevices.hpp"

namespace vantrel {

class ClientSession;
class CoreModule;
namespace threading {
class ExceptionCarrier;
}

namespace sweeper {

std::shared_ptr<CoreModule> makeXlsSweeper(const FamilySet& families, const std::string& name,
                                           threading::ExceptionCarrier& carrier, ClientSession& session,
                                           const std::string& directory, const std::string& extraText);

}  // namespace sweeper
}  // namespace vantrel
