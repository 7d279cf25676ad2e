// The grammars of the scenario language's lines, as the parser (parser.cpp)
// calls them once a line's timing is read: a command, the part of an
// `expect` line after the word, and the trace file that a trace line names.
// Each reads to the end of the line or fails (lexer.h).
//
// Calls the token reader (reader.h) and the scenario's data only.
#pragma once

#include "language/reader.h"
#include "sim/language.h"
#include "sim/scenario.h"

#include <string>
#include <vector>

namespace sim::language {

// commands.cpp: a command (`boot`, `poll ex2 update`, `fault service ...`);
// `names` are the host's services and installer actions it checks;
// `timing`, the timing words that could stand where it does (`at`, `every`
// when the line has not had them), for the nearest to a misspelt command.
Command ReadCommand(LineReader& r, const Vocabulary& names,
                    const std::vector<std::string>& timing = {});

// expectations.cpp: `base` is the enclosing block's start (for `until T`),
// `t` the line's time; `atEnd` for a line of the end (`at end expect ...`),
// whose window is the whole run.
ExpectLine ReadExpect(LineReader& r, Millis base, Millis t, bool atEnd);

// traces.cpp: reads the trace file at `path` (shown as `shown`) of a
// `backup trace`, `level trace` or `input trace` line: every row is checked
// here, so that a bad one stops the scenario before it runs.  `what`: the
// column a two-column file feeds, or Trace::kColumns for `input trace`,
// whose header names its columns.  A failure is reported at `lineColumn` of
// the scenario's line, with the row's place in the file in front.
Trace ReadTrace(const std::string& path, const std::string& shown, int what, int lineColumn);
// The message for traces beyond kMaxTraceRows, which says why there is one.
std::string TooManyRows();

}  // namespace sim::language
