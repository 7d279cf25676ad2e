// A program's run, as the device has it: the run ends at the call that
// restarts the device (or at a power cut), and what the program wrote before
// that call is all that happened.
//
// The program's top (the dialog framework's entry) opens a ProgramScope; a
// restart inside it unwinds to that top as ProgramEnded, so no code after the
// call runs and no further window is shown.  Outside a scope (a test calling
// the service directly) the call returns, as it always did.
//
// The write trace lets tests see, in one ordered list, the changes a program
// makes to the device: file writes, registry writes and the restart.
#include "internal.h"

namespace ceos {
namespace {

thread_local int t_programDepth = 0;

std::mutex& TraceLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::function<void(const std::string&)>& TraceSink() {
  static auto* sink = new std::function<void(const std::string&)>;
  return *sink;
}

}  // namespace

ProgramScope::ProgramScope() { ++t_programDepth; }
ProgramScope::~ProgramScope() { --t_programDepth; }

bool InProgram() { return t_programDepth > 0; }

void SetWriteTrace(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(TraceLock());
  TraceSink() = std::move(sink);
}

namespace detail {

void TraceWrite(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(TraceLock());
    sink = TraceSink();
  }
  if (sink) sink(line);
}

void EndProgramIfRunning(const char* why) {
  if (t_programDepth > 0) throw ProgramEnded{why};
}

}  // namespace detail
}  // namespace ceos
