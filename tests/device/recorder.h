// A process-wide list of calls that the test drivers report, so that a test
// can see what the device manager did to a driver it loaded privately.
#pragma once

#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) void RecorderAdd(const char* call);
std::vector<std::string> RecorderTake();
