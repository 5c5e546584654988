/*
 * Builds the sweeper by forwarding to XlsSweeper::create(); the family set and the name are
 * ignored, so neither influences which module is made.
 */
#include "modules/sweeper/XlsSweeperMaker.hpp"

#include "modules/sweeper/XlsSweeper.hpp"

namespace vantrel::sweeper {

std::shared_ptr<CoreModule> makeXlsSweeper(const FamilySet&, const std::string&, threading::ExceptionCarrier& carrier,
                                           ClientSession& session, const std::string& directory,
                                           const std::string& extraText) {
  return detail::XlsSweeper::create(carrier, session, directory, extraText);
}

}  // namespace vantrel::sweeper
