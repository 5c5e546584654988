// Finding a Python that can run an outside reference check (numpy, scipy).
#pragma once

#include <string>

namespace vantrel::testing {

// A shell command prefix that starts a Python able to import `module`
// (a dotted name such as "scipy.io"), or empty when none can: the system
// Python first, then with the project's unpacked reference packages on its
// path, then whatever "python3" is on PATH. Tests skip themselves on empty.
// Runs a probe process per candidate; call once per test suite.
std::string pythonWith(const std::string& module);

}  // namespace vantrel::testing
