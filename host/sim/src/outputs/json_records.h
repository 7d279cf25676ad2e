// The records of the JSON outputs, one shape wherever they appear: the JSON
// document (json.cpp) and JSON Lines (jsonl.cpp) are built from them.  Every
// key of a record is always there; a value the record does not have (the
// status of a failed call, the ex2-only fields of an ex call, the lifetime
// values when they could not be read) is null.  The JSON Schema of both is
// scenarios/schema/voltmon-sim.schema.json.
//
// Calls nlohmann-json, the records' words (sim/records.h) and the outputs'
// text escapes only.
#pragma once

#include "sim/records.h"
#include "sim/results.h"
#include "sim/timeline.h"

#include <nlohmann/json.hpp>

#include <string>

namespace sim::json_records {

// Keys in the order written here, "type" first, for people reading the lines.
using json = nlohmann::ordered_json;

// Fills *r, which may hold the previous sample: its keys are found again
// rather than made anew, which is most of the cost of a record when a week
// of 1 Hz polling writes 600 000 of them.
void FillSampleRecord(const Sample& s, json* record);
json EventRecord(const Event& e);
json ExpectationRecord(const Expectation& x);
json SummaryRecord(const Summary& m);

// The records' text from outside the program (a scenario's file name, a
// note, an expectation as written) is ValidUtf8 (sim/timeline.h): a byte
// that is not UTF-8 is written as "\xNN", as in every other output.  Dump
// replaces what still is not (nothing should be) rather than fail.
std::string Dump(const json& j);

}  // namespace sim::json_records
