// The two ends of voltmon-sim -j: the program starts itself again as a
// worker for each scenario (the host platform is one per process: a process
// runs one device's board, memory and clock), hands it the scenario, and
// replays the records it sends back (wire.h) into its own outputs in the
// order the scenarios were given.
//
// A worker is the program started with kWorkerArgument alone.  Its standard
// input holds its job; it sends its records on descriptor kRecordFd; its
// standard output and error go to a file that the program passes on to its
// own standard error once the scenario's turn has come, so that nothing of
// a worker reaches the terminal out of turn.
#pragma once

namespace sim::program {

inline constexpr const char* kWorkerArgument = "--worker-of-voltmon-sim";
inline constexpr int kRecordFd = 3;

// Test hook, read by a worker and nowhere else: "SIGNAL:NAME" makes the
// worker of the scenario named NAME (as given) kill itself with SIGNAL
// (SEGV, ABRT, KILL, ...) once its first event has been sent; "JUNK:NAME"
// makes it send a record of no kind then.
inline constexpr const char* kCrashHook = "VOLTMON_SIM_TEST_CRASH_WORKER";

bool IsWorker(int argc, char** argv);
// The worker's whole life: its exit status.
int WorkerMain();

}  // namespace sim::program
