// The console reporter's options for a benchmark that reports through a
// ConsoleReporter of its own: Google Benchmark picks colour only for the
// reporter it makes itself, and a reporter built with the defaults writes
// colour codes into logs and pipes (CI's log among them).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace bench_reference {

inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions() {
  return isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                               : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace bench_reference
