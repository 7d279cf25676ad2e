// The JSON document and the JSON Lines stream, fed by hand: both validate
// against the documented schema, every record has one shape (all its keys,
// null where a value is missing), events carry their fields, and several
// runs stay apart.  The validator itself is shown to reject what the schema
// forbids, so a pass means something.
#include "json_schema.h"
#include "sim/timeline.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace sim {
namespace {

using nlohmann::json;

// A schema file that can't be opened is first reported with its path; json::parse then throws on
// the empty stream, so the calling test fails instead of validating against nothing.
json LoadSchema() {
  std::ifstream in(VOLTMON_SCHEMA_FILE);
  EXPECT_TRUE(in) << VOLTMON_SCHEMA_FILE;
  return json::parse(in);
}

// The schema is read on the first call and shared by the tests after that. If loading throws, the
// static stays uninitialised and the next call tries again.
const jsonschema::SchemaValidator& Validator() {
  static const jsonschema::SchemaValidator v(LoadSchema());
  return v;
}

std::string Joined(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) out += e + "\n";
  return out;
}

// The voltage is filled in whatever the call, so a null voltage in an ex record comes from the
// call number 1 and not from an unset value.
Sample OkSample(Millis at, int call) {
  Sample s;
  s.at = at;
  s.call = call;
  s.ok = true;
  s.status.ACLineStatus = 1;
  s.status.BatteryFlag = BATTERY_FLAG_HIGH;
  s.status.BatteryLifePercent = 100;
  s.status.BackupBatteryLifePercent = 101;
  s.status.BatteryLifeTime = 0xFFFFFFFFu;
  s.status.BatteryVoltage = 4;
  s.status.BatteryChemistry = BATTERY_CHEMISTRY_LION;
  s.lifetimeOk = true;
  // SYSTEMTIME puts the day of the week before the day: 4 is Thursday and the 1 after it the day,
  // giving 2026-01-01 00:00:05.
  s.lastChange = SYSTEMTIME{2026, 1, 4, 1, 0, 0, 5, 0};
  s.usage = 5000;
  return s;
}

// One run with each kind of sample and record: an ex2 and an ex call, a
// failed call whose lifetime could not be read, events with integer,
// boolean and string fields, an expected error, a passed and a failed expectation.
void FeedRun(Sink& sink, const std::string& scenario, int index, int count) {
  // The tests pick records by position: the run start is 0, the samples 1 to 3, the events 4 and
  // 5, the expectations 6 and 7, the summary 8. A second run on the same sink starts at 9. A
  // record added here shifts every index after it.
  sink.OnRunStart(RunStart{scenario, index, count});
  sink.OnSample(OkSample(1000, 2));
  sink.OnSample(OkSample(2000, 1));
  // Only the time and the error are set; the default-constructed rest has to mean a failed call
  // with no lifetime, which the tests see as nulls.
  Sample failed;
  failed.at = 3000;
  failed.error = 31;
  sink.OnSample(failed);
  Event sampling{4000, EventKind::Sampling, "codec reads 584; backup 57%", {}, false};
  sampling.fields = {{"frames", std::int64_t{41}},
                     {"ms", std::int64_t{85}},
                     {"sampled", true},
                     {"percent", std::int64_t{57}},
                     {"flag", std::string("high")}};
  sink.OnEvent(sampling);
  sink.OnEvent(Event{5000, EventKind::Error, "ReadFile failed, error 5",
                     {{"reason", std::string("call-failed")}}, true});
  sink.OnExpectation(Expectation{5000, 7, "expect pct >= 50", ">= 50", "100", true});
  sink.OnExpectation(Expectation{6000, 8, "expect bkp% in 40..60", "in 40..60", "101", false});
  // These totals are written by hand and must be kept in step with the records fed above: three
  // samples, one expectation passed and one failed.
  Summary m;
  m.scenario = scenario;
  m.virtualMs = 6000;
  m.samples = 3;
  m.errors = 1;
  m.expectationsPassed = 1;
  m.expectationsFailed = 1;
  // This is 2^64 - 1. A double is exact for whole numbers only up to 2^53 and would round it to
  // 18446744073709551616.
  m.seed = 18446744073709551615u;  // every bit of the seed survives
  // Only the run with index 0 has a lifetime, so feeding two runs covers both a summary with usage
  // and one where it is null.
  m.lifetimeOk = index == 0;
  sink.Finish(m);
}

// A blank line or a record broken over two lines makes json::parse throw, so this also checks that
// each line is a whole JSON value.
std::vector<json> ParseLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(JsonSchema, TheValidatorRejectsWhatTheSchemaForbids) {
  Capture c;
  auto sink = MakeJsonlSink(c.file(), "1.0.0");
  FeedRun(*sink, "t.scn", 0, 1);
  const auto records = ParseLines(c.Text());
  const json& sample = records.at(1);
  // The untouched sample has to pass first; otherwise the rejections below could come from
  // something other than the fault applied.
  ASSERT_TRUE(Validator().Validate(sample).empty()) << Joined(Validator().Validate(sample));

  struct Fault {
    const char* name;
    std::function<void(json&)> apply;
  };
  // Each entry breaks one thing. 256, for instance, is one more than the BYTE behind
  // BatteryLifePercent can hold.
  const std::vector<Fault> faults = {
      {"missing key", [](json& r) { r.erase("BatteryFlag"); }},
      {"unknown key", [](json& r) { r["Bogus"] = 1; }},
      {"wrong type", [](json& r) { r["ok"] = "yes"; }},
      {"out of range", [](json& r) { r["BatteryLifePercent"] = 256; }},
      {"negative", [](json& r) { r["time_ms"] = -1; }},
      {"unknown type", [](json& r) { r["type"] = "samples"; }},
      {"unknown call", [](json& r) { r["call"] = "ex3"; }},
  };
  for (const Fault& f : faults) {
    // A fresh copy each time keeps faults from piling up: after the erased key, every later case
    // would be rejected for that alone.
    json broken = sample;
    f.apply(broken);
    EXPECT_FALSE(Validator().Validate(broken).empty()) << f.name;
  }
  json event = records.at(4);
  ASSERT_EQ(event["type"], "event");
  event["fields"]["nested"] = json::object();
  EXPECT_FALSE(Validator().Validate(event).empty()) << "a field that is not a plain value";
  json run = records.at(0);
  // Counting from the constant keeps this version wrong when the schema's own version is raised.
  run["schema"] = kJsonSchemaVersion + 1;
  EXPECT_FALSE(Validator().Validate(run).empty()) << "another version of the shape";
}

TEST(JsonlOutput, EveryLineIsARecordOfTheSchemaInTheOrderOfTheRun) {
  Capture c;
  auto sink = MakeJsonlSink(c.file(), "1.0.0");
  FeedRun(*sink, "first.scn", 0, 2);
  FeedRun(*sink, "second.scn", 1, 2);
  sink->Close();
  const auto records = ParseLines(c.Text());
  std::vector<std::string> types;
  for (const json& r : records) {
    EXPECT_TRUE(Validator().Validate(r).empty()) << r.dump() << "\n"
                                                 << Joined(Validator().Validate(r));
    // Without a name the schema accepts a whole document as well as a single record; naming the
    // definition pins the line to a record.
    EXPECT_TRUE(Validator().Validate(r, "record").empty()) << r.dump();
    types.push_back(r["type"]);
  }
  const std::vector<std::string> oneRun = {"run",   "sample",      "sample",      "sample", "event",
                                           "event", "expectation", "expectation", "summary"};
  std::vector<std::string> both = oneRun;
  both.insert(both.end(), oneRun.begin(), oneRun.end());
  EXPECT_EQ(types, both);

  EXPECT_EQ(records[0]["schema"], kJsonSchemaVersion);
  EXPECT_EQ(records[0]["scenario"], "first.scn");
  EXPECT_EQ(records[9]["scenario"], "second.scn");
  EXPECT_EQ(records[9]["index"], 1);

  // One shape: the three samples have the same keys; what a call did not
  // give is null, not absent.
  std::set<std::string> keys;
  for (int i = 1; i <= 3; ++i) {
    std::set<std::string> k;
    for (const auto& [name, v] : records[i].items()) k.insert(name);
    // The first sample, a full ex2 call, sets the keys that the ex call and the failed call must
    // match.
    if (i == 1) keys = k;
    EXPECT_EQ(k, keys) << records[i].dump();
  }
  EXPECT_EQ(records[1]["BatteryVoltage"], 4);
  EXPECT_EQ(records[1]["BatteryLifeTime"], 4294967295u);
  EXPECT_TRUE(records[2]["BatteryVoltage"].is_null()) << "an ex call has no voltage";
  EXPECT_EQ(records[2]["BatteryLifePercent"], 100);
  EXPECT_TRUE(records[3]["ACLineStatus"].is_null()) << "a failed call has no status";
  EXPECT_EQ(records[3]["error"], 31);
  EXPECT_TRUE(records[3]["LastChange"].is_null());
  EXPECT_EQ(records[1]["LastChange"], "2026-01-01 00:00:05");

  const json& sampling = records[4];
  EXPECT_EQ(sampling["kind"], "sampling");
  EXPECT_EQ(sampling["fields"],
            json::parse(R"({"frames":41,"ms":85,"sampled":true,"percent":57,"flag":"high"})"));
  EXPECT_EQ(records[5]["expected"], true);
  EXPECT_EQ(records[7]["passed"], false);
  EXPECT_EQ(records[7]["line"], 8);
  EXPECT_EQ(records[7]["actual"], "101");
  // FeedRun gives no counts: a single expectation shows as one check, with failed_checks 1 or 0
  // according to its result.
  EXPECT_EQ(records[7]["checks"], 1);
  EXPECT_EQ(records[7]["failed_checks"], 1);
  EXPECT_EQ(records[6]["failed_checks"], 0);
  const json& summary = records[8];
  // A string: a JSON reader that keeps numbers as doubles keeps every digit.
  EXPECT_EQ(summary["seed"], "18446744073709551615");
  EXPECT_EQ(summary["exit_status"], 1);
  EXPECT_EQ(summary["expectations_failed"], 1);
  // Record 17 is the second run's summary: 9 records of the first run, then position 8.
  EXPECT_TRUE(records[17]["Usage"].is_null()) << "the second run's lifetime was not read";
}

TEST(JsonOutput, OneDocumentOfTheSchemaWithARunPerScenario) {
  Capture c;
  auto sink = MakeJsonSink(c.file(), "1.0.0");
  FeedRun(*sink, "first.scn", 0, 2);
  FeedRun(*sink, "second.scn", 1, 2);
  // Close completes the document, so the text is parsed only after it.
  sink->Close();
  const json doc = json::parse(c.Text());
  EXPECT_TRUE(Validator().Validate(doc).empty()) << Joined(Validator().Validate(doc));
  EXPECT_TRUE(Validator().Validate(doc, "document").empty());
  EXPECT_EQ(doc["schema"], kJsonSchemaVersion);
  EXPECT_EQ(doc["version"], "1.0.0");
  // Stops the test here if a run is missing, because indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(doc["runs"].size(), 2u);
  const json& first = doc["runs"][0];
  EXPECT_EQ(first["scenario"], "first.scn");
  EXPECT_EQ(first["samples"].size(), 3u);
  EXPECT_EQ(first["events"].size(), 2u);
  EXPECT_EQ(first["expectations"].size(), 2u);
  EXPECT_EQ(first["summary"]["scenario"], "first.scn");
  EXPECT_EQ(doc["runs"][1]["summary"]["scenario"], "second.scn");
  EXPECT_EQ(doc["runs"][1]["events"].size(), 2u) << "the first run's events stay in it";
  EXPECT_EQ(doc["runs"][1]["expectations"].size(), 2u);

  // The document's records are the stream's records.
  Capture lines;
  auto jsonl = MakeJsonlSink(lines.file(), "1.0.0");
  FeedRun(*jsonl, "first.scn", 0, 2);
  const auto records = ParseLines(lines.Text());
  EXPECT_EQ(first["samples"][2], records[3]);
  EXPECT_EQ(first["events"][0], records[4]);
  EXPECT_EQ(first["expectations"][1], records[7]);
  json a = first["summary"], b = records[8];
  EXPECT_EQ(a, b);
}

// Bytes that are not UTF-8 are shown as \xNN, as in every other output;
// JSON carries control characters as they are, escaped in its own way.
TEST(JsonOutput, TextThatIsNotUtf8IsEscapedNotFatal) {
  Capture c;
  auto sink = MakeJsonlSink(c.file(), "1.0.0");
  sink->OnRunStart(RunStart{"bad\xff name.scn", 0, 1});
  sink->OnEvent(Event{0, EventKind::Note, "caf\xe9 \x01", {{"line", std::int64_t{3}}}, false});
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and no continuation byte. Only
  // the first byte is escaped and the bracket stays as it is.
  sink->OnExpectation(Expectation{0, 3, "expect note \"\xc3\x28\"", "a note", "none", false});
  Summary m;
  m.scenario = "bad\xff name.scn";
  sink->Finish(m);
  const auto records = ParseLines(c.Text());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["scenario"], "bad\\xff name.scn");
  // The doubled backslash is a literal backslash in the parsed text, while \x01 is the control
  // character itself, restored by the parser from its JSON escape.
  EXPECT_EQ(records[1]["text"], "caf\\xe9 \x01");
  EXPECT_EQ(records[2]["text"], "expect note \"\\xc3(\"");
  EXPECT_EQ(records[3]["scenario"], "bad\\xff name.scn");
  for (const json& r : records) EXPECT_TRUE(Validator().Validate(r).empty()) << r.dump();
}

TEST(JsonOutput, ANoRunDocumentIsStillValid) {
  Capture c;
  auto sink = MakeJsonSink(c.file(), "1.0.0");
  // No run was started, so Close alone has to produce a complete document with an empty list of
  // runs.
  sink->Close();
  const json doc = json::parse(c.Text());
  EXPECT_TRUE(Validator().Validate(doc).empty()) << Joined(Validator().Validate(doc));
  EXPECT_TRUE(doc["runs"].empty());
}

}  // namespace
}  // namespace sim
