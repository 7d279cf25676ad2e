// The call list of the test drivers (one copy in the process: every private
// copy of a test driver links this same library).
#include "recorder.h"

#include <mutex>

namespace {
std::mutex g_lock;
std::vector<std::string> g_calls;
}  // namespace

extern "C" void RecorderAdd(const char* call) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_calls.emplace_back(call);
}

__attribute__((visibility("default"))) std::vector<std::string> RecorderTake() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<std::string> calls;
  calls.swap(g_calls);
  return calls;
}
