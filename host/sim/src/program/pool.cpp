// The workers of voltmon-sim -j, from the program's side (see pool.h).
#include "program/pool.h"

#include "program/record_spool.h"
#include "program/worker.h"
#include "sim/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace sim::program {
namespace {

constexpr std::size_t kReadBytes = 256 * 1024;
// No record is near this; a length beyond it is a stream gone wrong.
constexpr std::uint32_t kMaxRecord = 1u << 30;
constexpr const char* kUnreadable = "its worker sent records that cannot be read";

// A descriptor moved above the three standard ones and those a worker is
// given, closed across exec: the worker's descriptors are then set up
// without one overwriting another.
int Lifted(int fd) {
  if (fd < 0) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return high;
}

// "killed by SIGSEGV", "exited with status 3".
std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("killed by SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

bool EndedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The temporary device folder of a worker that died before it could remove
// it: only a folder of the temporary folder named as the run names its own.
void RemoveScratch(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  const std::filesystem::path p(folder);
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  if (ec || !std::filesystem::equivalent(p.parent_path(), temporary, ec) || ec ||
      p.filename().string().rfind(kTemporaryDevicePrefix, 0) != 0)
    return;
  std::filesystem::remove_all(p, ec);
}

}  // namespace

// ---- the pool ---------------------------------------------------------------------

struct Pool::Slot {
  enum class State { Waiting, Running, Ended };
  std::size_t source = 0;
  Millis end = 0;
  State state = State::Waiting;
  pid_t pid = -1;
  int records = -1;     // our end of the records' pipe
  int capture = -1;     // the worker's standard output and error
  int status = 0;       // as waitpid gives it
  std::string pending;  // the start of a record not yet whole
  RecordSpool spool;    // whole records waiting for the slot's turn
  Millis reached = 0;
  std::string startError;  // the worker could not be started
  bool broken = false;     // it sent a record that cannot be read
  std::string scratch;     // its temporary device folder
};

Pool::Pool(const std::vector<Source>& sources, const std::vector<std::size_t>& runs,
           PoolSettings settings)
    : sources_(sources),
      settings_(std::move(settings)),
      slots_(runs.size()),
      start_(std::chrono::steady_clock::now()) {
  settings_.workers = std::max(1u, settings_.workers);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    slots_[i].source = runs[i];
    slots_[i].end = sources_[runs[i]].scenario->end;
    total_ += slots_[i].end;
  }
  Redraw();
}

Pool::~Pool() {
  for (Slot& s : slots_) {
    if (s.state == Slot::State::Running) {
      kill(s.pid, SIGKILL);
      while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (s.records >= 0) close(s.records);
    if (s.capture >= 0) close(s.capture);
  }
}

double Pool::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

namespace {

// Starts the program again as a worker: standard input `input`, standard
// output and error `capture`, the records on kRecordFd; nothing else of
// ours is open in it.  0, or the error number.
int Spawn(int input, int capture, int records, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, capture, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, capture, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, records, kRecordFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kRecordFd + 1);
  char name[] = "voltmon-sim";
  char arg[64];
  std::snprintf(arg, sizeof arg, "%s", kWorkerArgument);
  char* argv[] = {name, arg, nullptr};
  const int err = posix_spawn(pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

}  // namespace

bool Pool::Start(Slot& slot, std::string* why) {
  wire::Job job = settings_.common;
  job.name = sources_[slot.source].name;
  job.text = sources_[slot.source].text;
  job.parent = getpid();
  const int input = Lifted(memfd_create("voltmon-sim-job", MFD_CLOEXEC));
  const int capture = Lifted(memfd_create("voltmon-sim-worker-output", MFD_CLOEXEC));
  int ends[2] = {-1, -1};
  if (input >= 0 && capture >= 0 && pipe2(ends, O_CLOEXEC) == 0) {
    ends[0] = Lifted(ends[0]);
    ends[1] = Lifted(ends[1]);
  }
  int err = input < 0 || capture < 0 || ends[0] < 0 || ends[1] < 0 ? (errno ? errno : EMFILE) : 0;
  if (!err && (!WriteAll(input, wire::EncodeJob(job)) || lseek(input, 0, SEEK_SET) != 0))
    err = errno ? errno : EIO;
  job.text.clear();
  pid_t pid = -1;
  if (!err) err = Spawn(input, capture, ends[1], &pid);
  for (int fd : {input, ends[1]})
    if (fd >= 0) close(fd);
  if (err) {
    for (int fd : {capture, ends[0]})
      if (fd >= 0) close(fd);
    *why = std::strerror(err);
    return false;
  }
  slot.pid = pid;
  slot.records = ends[0];
  slot.capture = capture;
  slot.state = Slot::State::Running;
  ++running_;
  return true;
}

void Pool::Fill() {
  const std::size_t before = next_;
  FillSlots();
  if (next_ != before) Redraw();
}

void Pool::FillSlots() {
  while (running_ < settings_.workers && next_ < slots_.size()) {
    Slot& slot = slots_[next_];
    std::string why;
    if (!Start(slot, &why)) {
      // Out of processes or descriptors for now: the next try comes when a
      // worker ends.  With none running, it never will.
      if (running_ > 0) return;
      slot.startError = why;
      slot.state = Slot::State::Ended;
      ++done_;
    }
    ++next_;
  }
}

void Pool::Wait() {
  std::vector<pollfd> fds;
  std::vector<Slot*> who;
  for (Slot& s : slots_) {
    if (s.state != Slot::State::Running) continue;
    fds.push_back({s.records, POLLIN, 0});
    who.push_back(&s);
  }
  if (fds.empty()) return;
  if (poll(fds.data(), fds.size(), -1) < 0) return;  // EINTR: the caller comes back
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0) Read(*who[i]);
}

void Pool::Read(Slot& slot) {
  char buf[kReadBytes];
  const ssize_t n = read(slot.records, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    Ended(slot);
    return;
  }
  slot.pending.append(buf, static_cast<std::size_t>(n));
  std::size_t used = 0;
  while (!slot.broken) {
    const std::string_view rest = std::string_view(slot.pending).substr(used);
    if (rest.size() >= wire::kHeaderBytes) {
      std::uint32_t size = 0;
      std::memcpy(&size, rest.data() + 1, sizeof size);
      if (size > kMaxRecord) {
        slot.broken = true;
        kill(slot.pid, SIGKILL);
        break;
      }
    }
    const std::optional<wire::Record> record = wire::NextRecord(rest);
    if (!record) break;
    Route(slot, *record);
    used += record->size;
  }
  slot.pending.erase(0, slot.broken ? slot.pending.size() : used);
}

void Pool::Ended(Slot& slot) {
  close(slot.records);
  slot.records = -1;
  while (waitpid(slot.pid, &slot.status, 0) < 0 && errno == EINTR) {
  }
  if (!EndedWell(slot.status)) RemoveScratch(slot.scratch);
  slot.state = Slot::State::Ended;
  --running_;
  ++done_;
  reached_ += slot.end - std::min(slot.reached, slot.end);
  slot.reached = slot.end;
  Redraw();
}

void Pool::Route(Slot& slot, const wire::Record& record) {
  if (record.tag == wire::Tag::Tick) {
    wire::Reader r(record.body);
    std::uint64_t at = 0;
    if (r.U64(&at)) Tick(slot, at);
    return;
  }
  if (record.tag == wire::Tag::Scratch) {
    wire::Reader r(record.body);
    if (!r.Text(&slot.scratch) || !r.AtEnd()) slot.scratch.clear();
    return;
  }
  if (head_ < slots_.size() && &slot == &slots_[head_]) {
    Deliver(record);
    if (!replay_.failure.empty() && !replay_.startFailed && !slot.broken) {
      slot.broken = true;
      kill(slot.pid, SIGKILL);
    }
    return;
  }
  // Its turn has not come: kept as it came, header and all.
  slot.spool.Append(std::string_view(record.body.data() - wire::kHeaderBytes, record.size));
}

void Pool::Deliver(const wire::Record& record) {
  if (replay_.finished || !replay_.failure.empty()) return;
  const std::vector<Sink*>& sinks = *replay_.sinks;
  wire::Reader r(record.body);
  bool ok = false;
  switch (record.tag) {
    case wire::Tag::Sample: {
      Sample s;
      if ((ok = wire::Get(r, &s))) {
        ++replay_.samples;
        replay_.last = std::max(replay_.last, s.at);
        for (Sink* k : sinks) k->OnSample(s);
      }
      break;
    }
    case wire::Tag::Event: {
      Event e;
      if ((ok = wire::Get(r, &e))) {
        replay_.last = std::max(replay_.last, e.at);
        if (e.kind == EventKind::Error) {
          replay_.errors += results::ErrorCount(e);
          if (!e.expected) replay_.unexpected += results::ErrorCount(e);
        }
        for (Sink* k : sinks) k->OnEvent(e);
      }
      break;
    }
    case wire::Tag::Expectation: {
      Expectation x;
      if ((ok = wire::Get(r, &x))) {
        replay_.last = std::max(replay_.last, x.at);
        replay_.lines.Add(x);
        for (Sink* k : sinks) k->OnExpectation(x);
      }
      break;
    }
    case wire::Tag::Summary:
      ok = replay_.finished = wire::Get(r, &replay_.summary);
      break;
    case wire::Tag::StartFailed:
      ok = replay_.startFailed = r.Text(&replay_.failure) && r.AtEnd();
      break;
    default:
      break;
  }
  if (!ok) {
    replay_.startFailed = false;
    replay_.failure = kUnreadable;
  }
}

void Pool::Tick(Slot& slot, Millis at) {
  at = std::min(at, slot.end);
  if (at <= slot.reached) return;
  reached_ += at - slot.reached;
  slot.reached = at;
  if (settings_.progress) settings_.progress->At(reached_);
}

void Pool::Redraw() {
  if (!settings_.progress) return;
  settings_.progress->Start(std::to_string(done_) + "/" + std::to_string(slots_.size()) +
                                " done, " + std::to_string(running_) + " running",
                            total_);
  settings_.progress->At(reached_);
}

std::string Pool::Captured(Slot& slot) {
  std::string text;
  if (slot.capture < 0) return text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(slot.capture, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  close(slot.capture);
  slot.capture = -1;
  return text;
}

bool Pool::Play(std::size_t index, const std::vector<Sink*>& sinks, Summary* summary,
                std::string* error, const std::function<std::FILE*()>& notes) {
  Slot& slot = slots_[head_];
  if (slot.source != index) {
    *error = "the scenarios were played out of their order";
    return false;
  }
  replay_ = Replay{};
  replay_.sinks = &sinks;
  Fill();
  std::string carry;
  slot.spool.Drain([&](std::string_view chunk) {
    carry.append(chunk.data(), chunk.size());
    std::size_t used = 0;
    while (const std::optional<wire::Record> r =
               wire::NextRecord(std::string_view(carry).substr(used))) {
      Deliver(*r);
      used += r->size;
    }
    carry.erase(0, used);
  });
  if (!replay_.failure.empty() && !replay_.startFailed && slot.state == Slot::State::Running) {
    slot.broken = true;
    kill(slot.pid, SIGKILL);
  }
  while (slot.state != Slot::State::Ended) {
    Wait();
    Fill();
  }
  ++head_;
  Fill();  // its place goes to the next scenario while this one's outputs are written
  if (const std::string text = Captured(slot); !text.empty()) std::fputs(text.c_str(), notes());
  if (!slot.startError.empty()) {
    *error = "cannot start a worker process: " + slot.startError;
    return false;
  }
  if (replay_.startFailed) {
    *error = replay_.failure;
    return false;
  }
  if (!replay_.finished || !replay_.failure.empty() || slot.broken) {
    EndEarly(slot, summary);
    return true;
  }
  for (Sink* k : sinks) k->Finish(replay_.summary);
  *summary = replay_.summary;
  if (!EndedWell(slot.status)) {
    // Its results are whole; what went wrong came after them.
    std::fprintf(notes(), "%s: %s: its worker %s after the run\n", kProgram,
                 Printable(sources_[index].name).c_str(), HowItEnded(slot.status).c_str());
    status_ = 1;
  }
  return true;
}

// The run ended before its summary came: a failed run with what it sent
// until then and an error that says how its worker ended.
void Pool::EndEarly(Slot& slot, Summary* summary) {
  Event e;
  e.at = replay_.last;
  e.kind = EventKind::Error;
  e.fields.push_back({"reason", std::string("device-error")});
  if (!replay_.failure.empty() || slot.broken) {
    e.text = replay_.failure.empty() ? kUnreadable : replay_.failure;
  } else {
    e.text = "worker " + HowItEnded(slot.status);
    if (WIFSIGNALED(slot.status))
      if (const char* name = sigabbrev_np(WTERMSIG(slot.status)))
        e.fields.push_back({"signal", "SIG" + std::string(name)});
  }
  for (Sink* k : *replay_.sinks) k->OnEvent(e);
  Summary m;
  m.scenario = sources_[slot.source].name;
  m.virtualMs = replay_.last;
  m.samples = replay_.samples;
  m.errors = replay_.errors + 1;
  m.unexpectedErrors = replay_.unexpected + 1;
  m.seed = settings_.common.seed.value_or(1);
  replay_.lines.CountInto(&m);
  for (Sink* k : *replay_.sinks) k->Finish(m);
  *summary = m;
}

int RunInWorkers(const ProgramOptions& args, const std::vector<Source>& sources,
                 Invocation& invocation) {
  PoolSettings settings;
  settings.workers = args.jobs;
  settings.common.seed = args.seed;
  settings.common.deviceFolder = args.device;
  settings.common.samples = invocation.SamplesNeeded();
  settings.progress = invocation.progress();
  if (settings.progress) invocation.ShowWholeOnBar();
  Pool pool(sources, invocation.runs(), std::move(settings));
  Progress* bar = invocation.progress();
  const auto notes = [bar] {
    if (bar) bar->Clear();
    return stderr;
  };
  for (std::size_t p = 0; p < invocation.runs().size(); ++p) {
    invocation.RunOne(
        p, [&](std::size_t i, const std::vector<Sink*>& sinks, Summary* summary, std::string* why) {
          return pool.Play(i, sinks, summary, why, notes);
        });
  }
  const int status = invocation.Close(pool.Elapsed());
  if (bar) bar->Done();
  return std::max(status, pool.Status());
}

}  // namespace sim::program
