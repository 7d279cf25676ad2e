// JSON Lines (MakeJsonlSink), written as the run goes: a "run" record, then
// "sample", "event" and "expectation" records in time order, then a
// "summary"; every record has a "type".
//
// Calls the JSON records (json_records.h) and the C library only.
#include "outputs/json_records.h"
#include "sim/timeline.h"

#include <cstdio>
#include <string>
#include <utility>

namespace sim {
namespace {

using json_records::Dump;
using json_records::json;

class JsonlSink final : public Sink {
 public:
  JsonlSink(std::FILE* out, std::string version) : out_(out), version_(std::move(version)) {}

  void OnRunStart(const RunStart& start) override {
    json r = json::object();
    r["type"] = "run";
    r["schema"] = kJsonSchemaVersion;
    r["program"] = "voltmon-sim";
    r["version"] = version_;
    r["scenario"] = ValidUtf8(start.scenario);
    r["index"] = start.index;
    r["count"] = start.count;
    Line(r);
  }
  void OnSample(const Sample& s) override {
    json_records::FillSampleRecord(s, &sample_);
    Line(sample_);
  }
  void OnEvent(const Event& e) override {
    Line(json_records::EventRecord(e));
    std::fflush(out_);
  }
  void OnExpectation(const Expectation& x) override { Line(json_records::ExpectationRecord(x)); }
  void Finish(const Summary& m) override {
    Line(json_records::SummaryRecord(m));
    std::fflush(out_);
  }

 private:
  // A reader following the stream (tail -f, a pipe) gets the samples as
  // stdio's buffer fills, and each event and each run's end at once.
  void Line(const json& r) { std::fprintf(out_, "%s\n", Dump(r).c_str()); }

  std::FILE* out_;
  std::string version_;
  json sample_;
};

}  // namespace

std::unique_ptr<Sink> MakeJsonlSink(std::FILE* out, std::string version) {
  return std::make_unique<JsonlSink>(out, std::move(version));
}

}  // namespace sim
