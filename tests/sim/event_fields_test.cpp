// The machine-readable fields of every kind of event, from a real run on the
// simulated device: each event's JSON Lines record validates against the
// documented schema (whose per-kind shapes are strict), and a table of named
// cases pins the values a reader would take from the fields instead of the
// text.
#include "json_schema.h"
#include "sim/runner.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

using nlohmann::json;

// Every kind of event at least once.
constexpr const char* kEveryKind = R"(at 0s plug in
level 6
backlight level 1023
backlight policy ac on
boot
every 1s until 4m poll
at 10s unplug
+1s backlight request
+1s plug in
at 20s clock +1h
+0s clock -30m silent
at 25s query lifetime
+0s query levels
+0s query notification
at 30s suspend for 10s
at 45s say half way
+0s charging on
+0s button press for 500ms
at 50s resume
at 50s expect error scenario-error
at 60s stage alternate
+1s install battery
at 3m30s shutdown
)";

// The event records of a run of `text`, as JSON Lines gives them.
std::vector<json> EventsOf(const std::string& text, const std::string& file = "every-kind.scn") {
  ParseError perr;
  auto sc = Parse(text, file, &perr);
  EXPECT_TRUE(sc) << perr.ToString();
  if (!sc) return {};
  std::FILE* out = std::tmpfile();
  auto sink = MakeJsonlSink(out, "test");
  // Events are the subject: of the samples (a day of polling) one an hour will do.
  auto thinned = MakeThinningSink(sink.get(), kHour);
  sink->OnRunStart(RunStart{file, 0, 1});
  Summary summary;
  std::string error;
  EXPECT_TRUE(RunScenario(*sc, {thinned.get()}, RunOptions{}, &summary, &error)) << error;
  sink->Close();
  std::fflush(out);
  std::rewind(out);
  std::vector<json> events;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, out)) {
    json r = json::parse(buf);
    if (r["type"] == "event") events.push_back(std::move(r));
  }
  std::fclose(out);
  return events;
}

const std::vector<json>& Events() {
  static const std::vector<json> events = EventsOf(kEveryKind);
  return events;
}

const jsonschema::SchemaValidator& Schema() {
  static const jsonschema::SchemaValidator v = [] {
    std::ifstream in(VOLTMON_SCHEMA_FILE);
    return jsonschema::SchemaValidator(json::parse(in));
  }();
  return v;
}

TEST(EventFields, EveryKindOccursAndEveryEventValidatesAgainstItsKindsShape) {
  ASSERT_FALSE(Events().empty());
  std::set<std::string> kinds;
  for (const json& e : Events()) {
    kinds.insert(e["kind"].get<std::string>());
    for (const std::string& why : Schema().Validate(e, "event"))
      ADD_FAILURE() << e.dump() << "\n  " << why;
  }
  std::set<std::string> all;
  for (std::string_view k : kEventKindNames) all.insert(std::string(k));
  EXPECT_EQ(kinds, all) << "the scenario should show every kind";
}

// The example scenarios reach inputs and paths the scenario above does not
// (traces, faults, other drivers holding the codec): their events fit too.
TEST(EventFields, TheExampleScenariosEventsValidate) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VOLTMON_SCENARIOS_DIR)) {
    if (entry.path().extension() != ".scn") continue;
    ++files;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const json& e : EventsOf(text, entry.path().string()))
      for (const std::string& why : Schema().Validate(e, "event"))
        ADD_FAILURE() << entry.path().filename() << ": " << e.dump() << "\n  " << why;
  }
  EXPECT_GE(files, 8);
}

// A replayed trace: its start and the inputs it changes, each with its values.
TEST(EventFields, ATracesInputsCarryTheirValues) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("voltmon-event-fields-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "day.csv") << "time,power,level,charging\n0,1,7,\n5,0,6,\n8,on,,on\n";
  const std::vector<json> events =
      EventsOf("at 0s boot\n+0s input trace day.csv\nevery 1s until 10s poll\n",
               (dir / "trace.scn").string());
  std::filesystem::remove_all(dir);
  std::vector<json> inputs;
  for (const json& e : events) {
    for (const std::string& why : Schema().Validate(e, "event")) ADD_FAILURE() << e.dump() << why;
    if (e["kind"] == "input" || e["kind"] == "plug-in" || e["kind"] == "unplug")
      inputs.push_back(e["fields"]);
  }
  const std::vector<json> want = {
      json::parse(R"({"input":"trace","file":"day.csv","rows":3,"span_ms":8000,"line":2})"),
      json::parse(R"({"ac_line":1})"),
      json::parse(R"({"input":"level","old":7,"new":6})"),
      json::parse(R"({"ac_line":0})"),
      json::parse(R"({"ac_line":1})"),
      json::parse(R"({"input":"charging","old":false,"new":true})"),
  };
  // The touch panel attaching at boot is an input too; the trace's follow it
  // (its first level, 7, is the board's already: no change, no event).
  std::vector<json> fromTrace;
  for (const json& f : inputs)
    if (f.value("input", "") != "aclink_client") fromTrace.push_back(f);
  EXPECT_EQ(json(fromTrace), json(want));
}

// The schema's per-kind shapes are strict: a field of another kind, a missing
// one or one of the wrong type is refused.
TEST(EventFields, TheSchemaRefusesFieldsThatDoNotBelongToTheKind) {
  json plugIn;
  for (const json& e : Events())
    if (e["kind"] == "plug-in") plugIn = e;
  ASSERT_FALSE(plugIn.is_null());
  struct Case {
    const char* name;
    void (*apply)(json&);
  };
  const Case cases[] = {
      {"a field of another kind", [](json& e) { e["fields"]["level"] = 3; }},
      {"a missing field", [](json& e) { e["fields"].erase("ac_line"); }},
      {"a wrong value", [](json& e) { e["fields"]["ac_line"] = 0; }},
      {"another kind's fields", [](json& e) { e["kind"] = "backlight"; }},
  };
  for (const Case& c : cases) {
    json broken = plugIn;
    c.apply(broken);
    EXPECT_FALSE(Schema().Validate(broken, "event").empty()) << c.name;
  }
}

// The first event of `kind` whose text contains `text`.
const json* Find(const std::string& kind, const std::string& text) {
  for (const json& e : Events())
    if (e["kind"] == kind && e["text"].get<std::string>().find(text) != std::string::npos)
      return &e;
  return nullptr;
}

TEST(EventFields, TheFieldsCarryTheValuesOfTheText) {
  struct Case {
    const char* name;
    const char* kind;
    const char* text;    // a part of the event's text that picks it
    const char* fields;  // these fields, with these values (others may follow)
  };
  const Case cases[] = {
      {"plug-in", "plug-in", "connected", R"({"ac_line": 1})"},
      {"unplug", "unplug", "removed", R"({"ac_line": 0})"},
      {"boot done", "boot", "booted", R"({"phase": "done", "drivers": 4})"},
      {"boot start", "boot", "booting", R"({"phase": "started"})"},
      {"driver loaded", "driver", "Battery loaded",
       R"({"driver": "Battery", "action": "loaded", "file": "voltmon.dll", "version": "1.0.0"})"},
      {"driver started", "driver", "Battery started", R"({"driver": "Battery", "action": "started"})"},
      {"backlight (the duty of level 1023)", "backlight", "duty 255", R"({"level": 255})"},
      {"clock notified", "clock", "+1h",
       R"({"shift_ms": 3600000, "notify": true, "notified": true, "error": 0})"},
      {"clock silent", "clock", "-30m", R"({"shift_ms": -1800000, "notify": false, "notified": false})"},
      {"query lifetime", "query", "lifetime",
       R"({"call": "BatteryGetLifeTimeInfo", "ok": true, "error": 0})"},
      {"query levels", "query", "0x00030003",
       R"({"call": "BatteryDrvrGetLevels", "ok": true, "levels": 196611, "main": 3, "backup": 3})"},
      {"query notification", "query", "notification",
       R"({"call": "BatteryDrvrSupportsChangeNotification", "supported": false})"},
      {"suspend", "suspend", "suspended", R"({"phase": "suspended"})"},
      {"resume", "resume", "resumed", R"({"phase": "resumed", "suspended_ms": 10001})"},
      {"note", "note", "half way", R"({"line": 16})"},
      {"input charging", "input", "charging line on",
       R"({"input": "charging", "old": false, "new": true})"},
      {"input button", "input", "button pressed", R"({"input": "button", "old": false, "new": true})"},
      {"input button released", "input", "button released",
       R"({"input": "button", "old": true, "new": false})"},
      {"input level", "input", "main level code 6", R"({"input": "level", "new": 6})"},
      {"input stage", "input", "staged", R"({"input": "stage", "new": "alternate"})"},
      {"install click", "install", "clicked 1001", R"({"step": "clicked", "control": 1001})"},
      {"install message box", "install", "\"Reset Now\"",
       R"({"step": "message_box", "caption": "Message", "message": "Reset Now"})"},
      {"install file write", "install", "voltmon.ex_ ->",
       R"({"step": "file_write", "operation": "copy", "source": "\\My Documents\\voltmon.ex_",
           "target": "\\Windows\\voltmon.dll"})"},
      {"sampling", "sampling", "codec reads 584",
       R"({"sampled": true, "adc": 584, "percent": 101, "flag": "high"})"},
      {"install outcome", "install", "outcome",
       R"({"step": "outcome", "applied": "driver files", "message_boxes": 1, "restart": true})"},
      {"restart requested", "restart", "requested",
       R"({"phase": "requested", "cause": "IOCTL_HAL_REBOOT"})"},
      {"shutdown of the restart", "shutdown", "shut down", R"({"restart": true})"},
      {"error", "error", "resume", R"({"reason": "scenario-error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json* e = Find(c.kind, c.text);
    if (!e) {
      ADD_FAILURE() << "no " << c.kind << " event with \"" << c.text << "\"";
      continue;
    }
    const json want = json::parse(c.fields);
    for (const auto& [name, value] : want.items())
      EXPECT_EQ((*e)["fields"].value(name, json()), value) << name << " in " << e->dump();
  }
}

// The installer's transcript comes in the order things happened: the message
// the user is shown, then the restart it leads to, then the outcome.
TEST(EventFields, TheInstallersStepsComeInTheOrderTheyHappened) {
  std::vector<std::string> steps;
  for (const json& e : Events()) {
    if (e["kind"] == "install") steps.push_back(e["fields"]["step"]);
    if (e["kind"] == "restart" && e["fields"]["phase"] == "restarting") steps.push_back("restarting");
  }
  auto at = [&](const std::string& s) {
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i] == s) return static_cast<long>(i);
    return -1L;
  };
  ASSERT_GE(at("message_box"), 0);
  EXPECT_LT(at("dialog_shown"), at("clicked"));
  EXPECT_LT(at("file_write"), at("message_box"));
  EXPECT_LT(at("message_box"), at("message_box_closed"));
  EXPECT_LT(at("message_box_closed"), at("restart"));
  EXPECT_LT(at("restart"), at("restarting"));
  EXPECT_LT(at("restarting"), at("outcome"));
  EXPECT_EQ(steps.back(), "outcome");
}

// A run that fails: the error box stays in its place among the installer's
// steps, is an error as well, and the outcome says nothing was applied.  The
// default device has its drivers in ROM, which get no backups: the first
// CopyFileW is the first driver's copy.
TEST(EventFields, AFailedInstallKeepsItsErrorBoxInPlaceAndAppliesNothing) {
  const std::vector<json> events = EventsOf(
      "at 0s boot\n+1s stage alternate\n+1s fault service CopyFileW next 1\n"
      "+0s install battery\nat 1m shutdown\n");
  std::vector<std::string> steps;
  json outcome;
  int errors = 0;
  for (const json& e : events) {
    if (e["kind"] == "install") {
      std::string step = e["fields"]["step"].get<std::string>();
      if (e["fields"].contains("caption"))
        step.append(" ").append(e["fields"]["caption"].get<std::string>());
      steps.push_back(step);
      if (e["fields"]["step"] == "outcome") outcome = e["fields"];
    }
    if (e["kind"] == "error" && e["fields"]["reason"] == "installer-error") ++errors;
  }
  const std::vector<std::string> want = {"dialog_shown Setup 1.0",
                                         "clicked",
                                         "clicked",
                                         "message_box Error",
                                         "message_box_closed Error",
                                         "dialog_ended Setup 1.0",
                                         "outcome"};
  EXPECT_EQ(steps, want);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(outcome.value("applied", ""), "nothing") << outcome.dump();
  EXPECT_EQ(outcome.value("restart", true), false);
  EXPECT_EQ(outcome.value("message_boxes", 0), 1);
  EXPECT_EQ(outcome.value("file_writes", -1), 0);
}

}  // namespace
}  // namespace sim
