// The sweeper implementation for the XLS-type families (XLS, ZRG). This
// build has none: the maker refuses the devices with a clear error and the
// facade keeps its placeholder, so the module stays usable for other devices.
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
