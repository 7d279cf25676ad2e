// The scenario parser: any bytes give either a whole program within the
// language's limits or its errors, each at a line and column the text has.
#include <sim/language.h>
#include <sim/scenario.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  sim::ParseError error;
  const std::optional<sim::Scenario> scenario = sim::Parse(text, "input.scn", &error);
  if (!scenario) {
    const std::string message = error.ToString();
    FUZZ_CHECK(error.further.size() < sim::kMaxParseErrors, "%zu errors shown",
               error.further.size() + 1);
    FUZZ_CHECK(error.unshown == 0 || error.further.size() + 1 == sim::kMaxParseErrors,
               "%zu errors counted but not shown while there was room", error.unshown);
    // Every error reported is at a line and column the text has, in order.
    int previous = 0;
    for (std::size_t i = 0; i <= error.further.size(); ++i) {
      const sim::ParseError& e = i == 0 ? error : error.further[i - 1];
      FUZZ_CHECK(e.file == "input.scn", "%s", message.c_str());
      FUZZ_CHECK(e.line >= 1 && e.line <= lines, "line %d of %d: %s", e.line, lines,
                 message.c_str());
      FUZZ_CHECK(e.line >= previous, "line %d after line %d: %s", e.line, previous,
                 message.c_str());
      FUZZ_CHECK(e.column >= 1, "%s", message.c_str());
      FUZZ_CHECK(!e.message.empty(), "%s", message.c_str());
      FUZZ_CHECK(i == 0 || (e.further.empty() && e.unshown == 0), "a nested error: %s",
                 message.c_str());
      previous = e.line;
    }
    FUZZ_CHECK(message.compare(0, 10, "input.scn:") == 0, "%s", message.c_str());
    return 0;
  }

  const sim::Scenario& s = *scenario;
  FUZZ_CHECK(s.items.size() + s.atEnd.size() <= sim::kMaxItems, "%zu items, %zu at the end",
             s.items.size(), s.atEnd.size());
  FUZZ_CHECK(s.traceRows + s.traces.size() <= sim::kMaxTraceRows, "%llu trace rows",
             static_cast<unsigned long long>(s.traceRows + s.traces.size()));
  FUZZ_CHECK(s.end <= sim::kMaxScenarioSpan, "ends at %llu ms",
             static_cast<unsigned long long>(s.end));
  std::uint64_t occurrences = 0;
  for (const sim::Item& item : s.items) {
    FUZZ_CHECK(item.command < s.commands.size(), "item of command %u of %zu", item.command,
               s.commands.size());
    FUZZ_CHECK(item.count >= 1, "an item that never runs");
    FUZZ_CHECK(item.count == 1 || item.period > 0, "a repeated item without a period");
    // The last occurrence, computed without overflowing.
    const sim::Millis span = item.count > 1 ? item.period * (item.count - 1) : 0;
    FUZZ_CHECK(item.count == 1 || span / (item.count - 1) == item.period, "span overflows");
    FUZZ_CHECK(item.start + span <= s.end, "item runs until %llu ms, past the end %llu ms",
               static_cast<unsigned long long>(item.start + span),
               static_cast<unsigned long long>(s.end));
    occurrences += item.count;
  }
  FUZZ_CHECK(occurrences == s.occurrences,
             "%llu occurrences counted, %llu recorded",
             static_cast<unsigned long long>(occurrences),
             static_cast<unsigned long long>(s.occurrences));
  for (const sim::Command& c : s.commands)
    FUZZ_CHECK(c.line >= 1 && c.line <= lines && c.column >= 1, "command at %d:%d of %d lines",
               c.line, c.column, lines);
  return 0;
}
