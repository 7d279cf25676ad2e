// A worker of voltmon-sim -j (see worker.h): reads its job, runs the one
// scenario on a device of its own, and sends what the run hands its outputs
// to the program that started it.
#include "program/worker.h"

#include "options.h"
#include "program/record_spool.h"
#include "program/wire.h"
#include "sim/language.h"
#include "sim/runner.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace sim::program {
namespace {

// Records are sent in batches of about this size, and at once when the run
// reports how far it has come.
constexpr std::size_t kBatchBytes = 64 * 1024;
// How often the run says how far it has come, in wall seconds.
constexpr double kTickSeconds = 0.1;

// The records on their way to the program.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  void Send(wire::Tag tag, const wire::Writer& body) {
    wire::Frame(&batch_, tag, body.bytes());
    if (batch_.size() >= kBatchBytes) Flush();
  }
  void Flush() {
    // The program is gone (or its end of the pipe): nobody reads the rest
    // of the run.
    if (!WriteAll(fd_, batch_)) _exit(3);
    batch_.clear();
  }

 private:
  int fd_;
  std::string batch_;
};

// What the run hands its outputs, as records; samples only as far as the
// program's outputs read them.
class RecordSink final : public Sink {
 public:
  RecordSink(Channel& channel, bool samples) : channel_(channel), samples_(samples) {}
  void OnSample(const Sample& s) override {
    if (!samples_) return;
    body_.Clear();
    wire::Put(body_, s);
    channel_.Send(wire::Tag::Sample, body_);
  }
  void OnEvent(const Event& e) override {
    body_.Clear();
    wire::Put(body_, e);
    channel_.Send(wire::Tag::Event, body_);
  }
  void OnExpectation(const Expectation& x) override {
    body_.Clear();
    wire::Put(body_, x);
    channel_.Send(wire::Tag::Expectation, body_);
  }
  void Finish(const Summary& m) override {
    body_.Clear();
    wire::Put(body_, m);
    channel_.Send(wire::Tag::Summary, body_);
  }

 private:
  Channel& channel_;
  bool samples_;
  wire::Writer body_;
};

// How far the run has come, a few times a second of wall time.
class TickSink final : public Sink {
 public:
  explicit TickSink(Channel& channel) : channel_(channel) {}
  void OnSample(const Sample& s) override { At(s.at); }
  void OnEvent(const Event& e) override { At(e.at); }
  void OnExpectation(const Expectation& x) override { At(x.at); }
  void Finish(const Summary&) override {}

 private:
  void At(Millis t) {
    if (++calls_ % 256 != 0) return;  // the clock is read now and then only
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::duration<double>(kTickSeconds)) return;
    last_ = now;
    wire::Writer body;
    body.U64(t);
    channel_.Send(wire::Tag::Tick, body);
    channel_.Flush();
  }
  Channel& channel_;
  std::uint64_t calls_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The test hook (kCrashHook): a worker that dies of a signal after its
// first event has reached the program, or (kJunk) sends a record of no kind.
constexpr int kJunk = -1;

class CrashSink final : public Sink {
 public:
  CrashSink(Channel& channel, int signal) : channel_(channel), signal_(signal) {}
  void OnSample(const Sample&) override {}
  void OnEvent(const Event&) override {
    if (signal_ == kJunk) {
      // A record of no kind, once: the program stops a worker that sends one.
      if (sent_) return;
      sent_ = true;
      channel_.Send(static_cast<wire::Tag>(0xEE), wire::Writer{});
      channel_.Flush();
      return;
    }
    channel_.Flush();
    // What a dying worker says reaches the program's standard error in its turn.
    std::fprintf(stderr, "%s worker: test hook: dying of SIG%s\n", kProgram, sigabbrev_np(signal_));
    std::signal(signal_, SIG_DFL);  // past the fault guard's and any sanitizer's handler
    raise(signal_);
    _exit(4);  // a signal that does not end the process
  }
  void Finish(const Summary&) override {}

 private:
  Channel& channel_;
  int signal_;
  bool sent_ = false;
};

int SignalNamed(const std::string& name) {
  for (int s = 1; s < NSIG; ++s) {
    const char* abbrev = sigabbrev_np(s);
    if (abbrev && (name == abbrev || name == std::string("SIG") + abbrev)) return s;
  }
  return 0;
}

// The signal the test hook asks the worker of `scenario` to die of; 0 for none.
int CrashSignal(const std::string& scenario) {
  const char* hook = std::getenv(kCrashHook);
  if (!hook) return 0;
  const std::string value = hook;
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos || value.substr(colon + 1) != scenario) return 0;
  return value.substr(0, colon) == "JUNK" ? kJunk : SignalNamed(value.substr(0, colon));
}

bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// The temporary device folder of the run, made here rather than by the run
// so that the program knows it and removes it if this process dies; named
// as the run names its own.  Empty when it cannot be made: the run then
// tries, and says why it cannot, in its own words.
std::string MakeScratch(Channel& channel) {
  std::string ignored;  // the run tries again and says why (above)
  const std::string name = MakeTemporaryDeviceFolder(&ignored).string();
  if (name.empty()) return {};
  wire::Writer body;
  body.Text(name);
  channel.Send(wire::Tag::Scratch, body);
  channel.Flush();
  return name;
}

void SendStartFailed(Channel& channel, const std::string& why) {
  wire::Writer body;
  body.Text(why);
  channel.Send(wire::Tag::StartFailed, body);
}

}  // namespace

bool IsWorker(int argc, char** argv) {
  return argc == 2 && std::strcmp(argv[1], kWorkerArgument) == 0;
}

int WorkerMain() {
  std::string input;
  wire::Job job;
  if (!ReadAll(STDIN_FILENO, &input) || !wire::DecodeJob(input, &job)) {
    std::fprintf(stderr, "%s: %s is for the program's own workers (-j), not a command\n", kProgram,
                 kWorkerArgument);
    return 2;
  }
  input.clear();
  input.shrink_to_fit();
  // Nobody would read the rest of a run whose program has gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != job.parent) return 3;

  Channel channel(kRecordFd);
  ParseError perr;
  std::optional<Scenario> scenario = Parse(job.text, job.name, &perr, DeviceVocabulary());
  job.text.clear();
  job.text.shrink_to_fit();
  if (!scenario) {
    // Parsed once by the program already: a trace it names changed since.
    SendStartFailed(channel, "the scenario no longer reads as it did: " + perr.ToString());
    channel.Flush();
    return 0;
  }
  RecordSink records(channel, job.samples.kind != wire::SampleNeed::None);
  TickSink ticks(channel);
  std::unique_ptr<Sink> thinning;
  std::vector<Sink*> sinks = {&ticks, &records};
  if (job.samples.kind == wire::SampleNeed::Thinned) {
    thinning = MakeThinningSink(&records, job.samples.every);
    sinks[1] = thinning.get();
  }
  std::unique_ptr<CrashSink> crash;
  if (const int sig = CrashSignal(job.name)) {
    crash = std::make_unique<CrashSink>(channel, sig);
    sinks.push_back(crash.get());
  }
  RunOptions options;
  options.deviceFolder = job.deviceFolder;
  options.seed = job.seed;
  const std::string scratch = job.deviceFolder.empty() ? MakeScratch(channel) : std::string();
  if (!scratch.empty()) options.deviceFolder = scratch;
  Summary summary;
  std::string error;
  if (!RunScenario(*scenario, sinks, options, &summary, &error)) SendStartFailed(channel, error);
  channel.Flush();
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  return 0;
}

}  // namespace sim::program
