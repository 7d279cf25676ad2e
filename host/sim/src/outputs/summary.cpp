// The end of a run for people: the summary of its counts, and the one line
// per run of an invocation that runs several scenarios.
//
// Calls the records' words (sim/records.h), the run's verdict
// (sim/results.h) and the outputs' text escapes only.
#include "sim/timeline.h"

#include <cinttypes>
#include <cstdio>

namespace sim {

void PrintSummary(std::FILE* out, const Summary& m) {
  std::fprintf(out, "\nsummary of %s\n", Printable(m.scenario).c_str());
  std::fprintf(out, "  virtual time      %s\n", FormatDuration(m.virtualMs).c_str());
  std::fprintf(out, "  status calls      %" PRIu64 " (%" PRIu64 " refreshes, %" PRIu64 " failed)\n",
               m.samples, m.refreshes, m.failedCalls);
  std::fprintf(out, "  samplings         %" PRIu64 "\n", m.samplings);
  std::fprintf(out, "  suspends          %" PRIu64 " (%" PRIu64 " resumes)\n", m.suspends,
               m.resumes);
  std::fprintf(out, "  plug-ins          %" PRIu64 " (%" PRIu64 " backlight restores)\n", m.plugIns,
               m.restores);
  std::fprintf(out, "  restarts          %" PRIu64 "\n", m.restarts);
  std::fprintf(out, "  errors            %" PRIu64 " (%" PRIu64 " not expected)\n", m.errors,
               m.unexpectedErrors);
  // A line is one test; its checks are a detail (sim/results.h).
  std::fprintf(out, "  expectations      %" PRIu64 " passed, %" PRIu64 " failed", m.expectationsPassed,
               m.expectationsFailed);
  if (m.expectationsPassed + m.expectationsFailed)
    std::fprintf(out, " (%" PRIu64 " check%s, %" PRIu64 " failed)", m.expectationChecks,
                 m.expectationChecks == 1 ? "" : "s", m.expectationChecksFailed);
  std::fputc('\n', out);
  std::fprintf(out, "  seed              %" PRIu64 "\n", m.seed);
  if (m.lifetimeOk) {
    std::fprintf(out, "  lifetime          last change %s, usage %s, previous usage %s\n",
                 FormatSystemTime(m.lastChange).c_str(), FormatUsage(m.usage).c_str(),
                 FormatUsage(m.previousUsage).c_str());
  } else {
    std::fprintf(out, "  lifetime          not available\n");
  }
  if (m.wallSeconds > 0) {
    std::fprintf(out,
                 "  speed             %.3f s of wall time, %.0f times faster than the device\n",
                 m.wallSeconds, m.Ratio());
  }
}

void AddToTotals(Summary* total, const Summary& run) {
  total->virtualMs += run.virtualMs;
  total->wallSeconds += run.wallSeconds;
  total->errors += run.errors;
  total->unexpectedErrors += run.unexpectedErrors;
  total->expectationsPassed += run.expectationsPassed;
  total->expectationsFailed += run.expectationsFailed;
  total->seed = run.seed;
}

void PrintRunLine(std::FILE* out, const Summary& m) {
  std::fprintf(out,
               "%-4s  %s  (expectations %" PRIu64 " passed, %" PRIu64 " failed; errors %" PRIu64
               ", %" PRIu64 " not expected; %s virtual in %.2f s)\n",
               ExitStatus(m) == 0 ? "ok" : "FAIL", Printable(m.scenario).c_str(), m.expectationsPassed,
               m.expectationsFailed, m.errors, m.unexpectedErrors,
               FormatDuration(m.virtualMs).c_str(), m.wallSeconds);
}

}  // namespace sim
