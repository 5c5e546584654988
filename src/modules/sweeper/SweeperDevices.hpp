// Which sweeper serves which devices: the family predicates, the device list
// of a "device" value or a node path, and the errors of a refused choice.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vantrel {

class ClientSession;

namespace sweeper {

using FamilySet = std::set<std::uint32_t>;

// TQ2, VRX, NK, KPGEN or the simulated device.
bool isGeneralSweeperFamily(std::uint32_t family) noexcept;
// XLS or ZRG.
bool isXlsSweeperFamily(std::uint32_t family) noexcept;

// The serials of a comma-separated "device" value, as split (white space
// kept). An empty value, an empty entry or an entry that is no device serial
// throws VQAPIException naming the list.
std::vector<std::string> splitDevices(const std::string& text);
// The serials a node path addresses; a wildcard path is listed through the
// session. A path without a device throws VQAPIException "Ill-formed path".
std::vector<std::string> devicesFromPath(const std::string& path, ClientSession& session);

// "{VRX,XLS}": the names in ascending bit order.
std::string formatFamilySet(const FamilySet& families);
// "The sweep cannot sweep CQRT devices." or "... simultaneously a set of {..} devices.".
std::string unsupportedFamiliesMessage(const FamilySet& families);

[[noreturn]] void throwIllFormedPath(const std::string& path);
[[noreturn]] void throwEmptySweeper();
[[noreturn]] void throwUnsupportedFamiliesChange(const FamilySet& oldFamilies, const FamilySet& newFamilies);

}  // namespace sweeper
}  // namespace vantrel
