// Which build of the battery driver a suite drives through its exports: the
// native library this tree builds, unless VOLTMON_DRIVER_FILE names another
// file (the device build's voltmon.dll, in the 32-bit x86 build's PE runs).
// A suite that drives another library of the driver's sources (the frame
// with a double of the measurement layer) names its own variable.
#pragma once

#include <cstdlib>
#include <string>

namespace voltmon_test {

inline std::string DriverUnderTest(const char* builtIn,
                                   const char* variable = "VOLTMON_DRIVER_FILE") {
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(builtIn);
}

}  // namespace voltmon_test
