// libFuzzer entry point for user compensation documents (files and device
// data are outside input): any bytes must end in a record, in a logged
// rejection or in one of the reader's exceptions, and the record must turn
// into a device image without crashes, leaks or undefined behaviour.
#include <boost/property_tree/exceptions.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/common/VQException.hpp"
#include "modules/impedance/calib/CompensationFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::impedance;
  const std::vector<std::uint8_t> document(data, data + size);
  CalibData record;
  try {
    parseCalibTraceJSON(record, document, "dev3001");
  } catch (const vantrel::VQException&) {
    return 0;
  } catch (const boost::property_tree::ptree_error&) {
    return 0;
  }
  std::vector<std::uint8_t> image;
  try {
    record.writeDeviceImage(image);
  } catch (const vantrel::VQException&) {
    return 0;  // more limits than the image holds
  }
  if (!record.TRACES.empty() && image.size() < 440) __builtin_trap();
  return 0;
}
