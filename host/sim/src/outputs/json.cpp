// The JSON document of an invocation (MakeJsonSink): {"schema", "version",
// "runs": [{"scenario", "samples", "events", "expectations", "summary"}]},
// written as the run goes: samples as they come, the events and
// expectations of a run spooled until its end to follow them.
//
// Calls the JSON records (json_records.h), the spool and the C library only.
#include "outputs/json_records.h"
#include "outputs/spool.h"
#include "sim/timeline.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

using json_records::Dump;
using json_records::json;

// Records held back until the end of a run, comma-separated, in a spool so
// that a run with a failure every second for a week does not grow in memory.
class Records {
 public:
  void Add(const std::string& record) { spool_.Add((count_++ ? ",\n" : "\n") + record); }
  // Writes the records and empties the spool for the next run.
  void WriteTo(std::FILE* out) {
    spool_.WriteTo(out);
    spool_.Clear();
    count_ = 0;
  }

 private:
  outputs::Spool spool_;
  std::uint64_t count_ = 0;
};

// One document for the invocation.  Samples are written as they come; the
// events and expectations of a run wait for its end to follow them.
class JsonSink final : public Sink {
 public:
  JsonSink(std::FILE* out, std::string version) : out_(out), version_(std::move(version)) {}

  void OnRunStart(const RunStart& start) override {
    Open();
    std::fprintf(out_, "%s\n{\"scenario\":%s,\"samples\":[", runs_ ? "," : "",
                 Dump(json(ValidUtf8(start.scenario))).c_str());
    ++runs_;
    inRun_ = true;
    firstSample_ = true;
  }

  void OnSample(const Sample& s) override {
    if (!inRun_) OnRunStart(RunStart{});
    json_records::FillSampleRecord(s, &sample_);
    std::fprintf(out_, "%s\n%s", firstSample_ ? "" : ",", Dump(sample_).c_str());
    firstSample_ = false;
  }

  void OnEvent(const Event& e) override {
    if (!inRun_) OnRunStart(RunStart{});
    events_.Add(Dump(json_records::EventRecord(e)));
  }

  void OnExpectation(const Expectation& x) override {
    if (!inRun_) OnRunStart(RunStart{});
    expectations_.Add(Dump(json_records::ExpectationRecord(x)));
  }

  void Finish(const Summary& m) override {
    if (!inRun_) OnRunStart(RunStart{m.scenario, 0, 1});
    std::fputs("\n],\n\"events\":[", out_);
    events_.WriteTo(out_);
    std::fputs("\n],\n\"expectations\":[", out_);
    expectations_.WriteTo(out_);
    std::fprintf(out_, "\n],\n\"summary\":%s}", Dump(json_records::SummaryRecord(m)).c_str());
    inRun_ = false;
    std::fflush(out_);
  }

  void Close() override {
    Open();
    std::fputs("\n]}\n", out_);
    std::fflush(out_);
  }

 private:
  void Open() {
    if (opened_) return;
    opened_ = true;
    std::fprintf(out_, "{\"schema\":%d,\"program\":\"voltmon-sim\",\"version\":%s,\"runs\":[",
                 kJsonSchemaVersion, Dump(json(version_)).c_str());
  }

  std::FILE* out_;
  std::string version_;
  bool opened_ = false;
  bool inRun_ = false;
  bool firstSample_ = true;
  int runs_ = 0;
  Records events_;
  Records expectations_;
  json sample_;
};

}  // namespace

std::unique_ptr<Sink> MakeJsonSink(std::FILE* out, std::string version) {
  return std::make_unique<JsonSink>(out, std::move(version));
}

}  // namespace sim
