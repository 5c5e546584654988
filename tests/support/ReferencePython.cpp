#include "support/ReferencePython.hpp"

#include <cstdlib>
#include <vector>

namespace vantrel::testing {

std::string pythonWith(const std::string& module) {
  // scripts/setup unpacks reference packages that cannot be installed beside
  // the library's build dependencies under this root.
  const std::string unpacked =
      std::string("PYTHONPATH=") + VQ_REFERENCE_ROOT + "/usr/lib/python3/dist-packages /usr/bin/python3";
  const std::vector<std::string> candidates{"/usr/bin/python3", unpacked, "python3"};
  for (const std::string& candidate : candidates) {
    const std::string probe = candidate + " -c 'import " + module + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return {};
}

}  // namespace vantrel::testing
