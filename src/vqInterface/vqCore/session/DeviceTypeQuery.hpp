// What a device is: its type and options read from its nodes through a
// session, with reports (never failures) for types and options this library
// does not know. The lazily queried form is in LazyDeviceType.hpp.
#pragma once

#include <string>
#include <vector>

#include "device/types/DeviceType.hpp"

namespace vantrel {

class ClientSession;

// Reads "/<id>/features/devtype" and "/<id>/features/options" (two recorded
// string reads) and builds the type; an empty id reads nothing and gives the
// empty type. Read errors propagate.
DeviceType queryDeviceType(ClientSession& session, const std::string& deviceId);

// The option texts that no option of the type accounts for (each option
// name cancels one equal text), in ascending order.
std::vector<std::string> unrecognizedOptionTexts(std::vector<std::string> optionTexts,
                                                 std::vector<std::string> optionNames);

}  // namespace vantrel
