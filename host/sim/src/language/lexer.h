// Lexing of the scenario language: a line's tokens with their columns, the
// checks of the text itself (NUL bytes, UTF-8) and the literals every
// grammar shares (durations, numbers).  Also the one way any part of the
// parser gives up: Fail(), caught by Parse().
//
// Calls nothing of the simulator but the scenario's data (sim/scenario.h).
#pragma once

#include "sim/scenario.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::language {

// Thrown only inside the parser, to unwind from deep in a line to Parse().
struct Failure {
  int column;
  std::string message;
  int line = 0;  // set when the failure is found before the line is read
};

[[noreturn]] void Fail(int column, std::string message);

struct Token {
  std::string text;
  int column = 0;  // 1-based
  bool quoted = false;
};

// Splits a line into words and quoted texts ("..." with \" and \\), up to a
// '#' that starts a comment.  Columns are byte columns here; Parse() turns
// the one of an error into a column of characters.
std::vector<Token> Tokenize(std::string_view line);

// A byte column as a column of characters (code points), as editors count:
// the bytes before it that do not continue a UTF-8 sequence, plus one.
int CharacterColumn(std::string_view line, int byteColumn);

// The byte offset of the first byte that is not part of well-formed UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF), or npos.
std::size_t FirstInvalidUtf8(std::string_view s);

// Reads "1h30m", "500ms", "0": a sum of numbers with units, at most
// kMaxScenarioSpan.
std::optional<Millis> ParseDurationText(std::string_view s);

// A decimal or 0x-hexadecimal number, the whole text.
std::optional<std::int64_t> PlainNumber(std::string_view s);

}  // namespace sim::language
