// voltmon-sim -j against a run one after another: the example scenarios,
// and a folder of 32 longer ones (three days of 1 Hz polling each, with
// unplugs, a drain and a noisy backup cell) that this benchmark writes to a
// temporary folder.  Each suite runs serially and with -j N, the two in turn
// (serial, parallel, serial, parallel, ...), and the speed-up is the median
// of the pairs' ratios of wall time: measured side by side, it holds however
// busy the machine is on the whole.  It prints the speed-up and the speed-up
// per core (the speed-up over N: 1 would be perfect), for N = 2, 4 and one
// per core.  Asserts nothing.
//
//   jobs_bench [--brief]
//
// --brief (as CI runs it) makes one pair of each, of scenarios a day long.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef VOLTMON_SIM_PROGRAM
#define VOLTMON_SIM_PROGRAM "voltmon-sim"
#endif
#ifndef VOLTMON_SCENARIOS_DIR
#define VOLTMON_SCENARIOS_DIR "scenarios"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kLongScenarios = 32;

// The `i`-th of the longer scenarios, `days` long.
std::string LongScenario(int i, int days) {
  return "# " + std::to_string(days) +
         " days of 1 Hz polling (jobs_bench)\n"
         "at 0s plug in\nboot\nbackup noise " +
         std::to_string(1 + i % 5) + "\n" + "every 1s until " + std::to_string(days) +
         "d poll ex2 update\n" + "at " + std::to_string(1 + i % 3) + "h unplug\n" +
         "repeat 7 every " + std::to_string(2 * days) + "h {\n  +1h level down\n}\n" + "at " +
         std::to_string(days * 24 - 4) + "h plug in\n" + "expect refreshes > 0\n";
}

// Runs voltmon-sim quietly with `args`: its wall seconds, or -1 when it
// did not run or failed.
double Time(const std::vector<std::string>& args) {
  std::vector<std::string> all = {VOLTMON_SIM_PROGRAM, "--quiet"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

unsigned Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return 1;
}

// One suite at each N: pairs of runs, the median ratio.  False when a run
// failed.
bool Measure(const char* suite, const std::string& folder, const std::vector<unsigned>& jobs,
             int pairs) {
  for (unsigned n : jobs) {
    std::vector<double> ratios;
    double serial = 0, parallel = 0;
    for (int p = 0; p < pairs; ++p) {
      const double a = Time({folder});
      const double b = Time({"-j", std::to_string(n), folder});
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "jobs_bench: voltmon-sim failed on %s\n", folder.c_str());
        return false;
      }
      ratios.push_back(a / b);
      serial += a;
      parallel += b;
    }
    std::sort(ratios.begin(), ratios.end());
    const double speedUp = ratios[ratios.size() / 2];
    std::printf(
        "%-28s -j %-3u serial %6.2f s, parallel %6.2f s (means): %5.2fx faster, "
        "%.2f per core\n",
        suite, n, serial / pairs, parallel / pairs, speedUp, speedUp / n);
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--brief") {
      brief = true;
    } else if (arg.rfind("--benchmark_", 0) != 0) {  // scripts/bench.sh's options: nothing to tune
      std::fprintf(stderr, "jobs_bench: unknown argument %s\nusage: jobs_bench [--brief]\n",
                   argv[i]);
      return 2;
    }
  }
  char name[] = "/tmp/voltmon-jobs-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    std::perror("jobs_bench: a temporary folder");
    return 1;
  }
  const fs::path folder = name;
  const int days = brief ? 1 : 3;
  for (int i = 0; i < kLongScenarios; ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "long-%02d.scn", i + 1);
    std::ofstream(folder / file) << LongScenario(i, days);
  }
  const unsigned cores = Cores();
  std::vector<unsigned> jobs = {2, 4};
  if (cores > 4) jobs.push_back(cores);
  const int pairs = brief ? 1 : 3;
  std::printf("%u cores; each ratio the median of %d pair%s of runs side by side\n", cores, pairs,
              pairs == 1 ? "" : "s");
  const bool ok = Measure("the examples (scenarios/)", VOLTMON_SCENARIOS_DIR, jobs, pairs) &&
                  Measure(("32 scenarios of " + std::to_string(days) + "d").c_str(),
                          folder.string(), jobs, pairs);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ok ? 0 : 1;
}
