// Lexing of the scenario language (see lexer.h): tokens, columns, the UTF-8
// and NUL checks, and the literals.
#include "language/lexer.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace sim::language {

[[noreturn]] void Fail(int column, std::string message) {
  // Unwinds out of the line being read; Parse() catches it per line and supplies the line number
  // itself, so only the column and message matter here.
  throw Failure{column, std::move(message), 0};
}

// For "é x" and byte column 4, the three bytes before x hold two that start a character, so the
// result is 3.
int CharacterColumn(std::string_view line, int byteColumn) {
  std::size_t end = std::min(line.size(), static_cast<std::size_t>(std::max(byteColumn, 1) - 1));
  int column = 1;
  for (std::size_t i = 0; i < end; ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  // A column past the end of the line keeps its distance from the end, so an error at "end of
  // line" still points just after the last character.
  return column + static_cast<int>(static_cast<std::size_t>(std::max(byteColumn, 1) - 1) - end);
}

std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token t;
    t.column = static_cast<int>(i) + 1;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // A backslash before anything but a quote or another backslash stays in the text as it is.
        if (d == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) d = line[i++];
        t.text += d;
      }
      if (!closed) Fail(t.column, "unterminated quoted text");
    } else {
      // A '#' ends a word even without a space before it, while a quote inside a word is an
      // ordinary character.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
             line[i] != '#') {
        t.text += line[i++];
      }
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::size_t FirstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    // Narrowed below for the lead bytes E0, ED, F0 and F4, whose full range would let in overlong
    // forms, surrogates or values above U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut short by the end is reported at its lead byte.
      if (i + k >= s.size()) return i;
      unsigned d = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return i;
    }
    i += n + 1;
  }
  return std::string_view::npos;
}

std::optional<Millis> ParseDurationText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s == "0") return 0;
  Millis total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
    if (ec != std::errc() || p == s.data() + i) return std::nullopt;
    i = static_cast<std::size_t>(p - s.data());
    Millis unit = 0;
    // Tested before the single letters, or "500ms" would be taken as 500 minutes followed by a
    // stray "s".
    if (s.substr(i, 2) == "ms") {
      unit = 1;
      i += 2;
    } else if (i < s.size()) {
      switch (s[i]) {
        case 's':
          unit = kSecond;
          break;
        case 'm':
          unit = kMinute;
          break;
        case 'h':
          unit = kHour;
          break;
        case 'd':
          unit = kDay;
          break;
        default:
          return std::nullopt;
      }
      ++i;
    } else {
      return std::nullopt;
    }
    // Dividing first keeps n * unit from wrapping around for a huge n.
    if (n > kMaxScenarioSpan / unit) return std::nullopt;
    total += n * unit;
    if (total > kMaxScenarioSpan) return std::nullopt;
  }
  return total;
}

std::optional<std::int64_t> PlainNumber(std::string_view s) {
  int base = 10;
  // A bare "0x" is too short for this branch and fails below as a decimal, because reading stops
  // at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Comparing p with the end rejects trailing characters, as in "12ab"; a leading minus is
  // accepted.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace sim::language
