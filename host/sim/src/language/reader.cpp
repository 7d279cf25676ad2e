// The token cursor of the scenario language's grammars (see reader.h).
#include "language/reader.h"

#include <cli/suggest.h>

#include <optional>

namespace sim::language {

// Reads one line's tokens through a single position, `pos_`: the peeks leave it alone, while
// taking a token or matching a word moves it forward, so grammars test first and take after. A
// token that doesn't fit ends in `Fail` with its column. Quoted tokens are text, and never match a
// word or pass as a number or duration.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& names) {
  const std::string near = cli::Suggest(word, names);
  return near.empty() ? std::string() : "; did you mean '" + near + "'?";
}

std::string DidYouMean(std::string_view word, std::initializer_list<std::string_view> names) {
  return DidYouMean(word, std::vector<std::string>(names.begin(), names.end()));
}

// Looks at the first character only, so "90s" counts as well as "90"; `Number` or `Duration` does
// the full check.
bool LineReader::PeekNumberAt(std::size_t ahead) const {
  if (pos_ + ahead >= tokens_.size() || tokens_[pos_ + ahead].quoted) return false;
  const std::string& t = tokens_[pos_ + ahead].text;
  return !t.empty() && t[0] >= '0' && t[0] <= '9';
}

std::string LineReader::Rest() const {
  std::string out;
  for (std::size_t i = pos_; i < tokens_.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += tokens_[i].quoted ? '"' + tokens_[i].text + '"' : tokens_[i].text;
  }
  return out;
}

// The index follows the order of `words`, which callers depend on: `OnOff` lists "off" first, so
// "on" is 1.
std::size_t LineReader::Choose(std::initializer_list<std::string_view> words,
                               std::string_view what) {
  std::string list;
  std::size_t i = 0;
  for (auto w : words) {
    if (PeekIs(w)) {
      ++pos_;
      return i;
    }
    list += (i ? ", " : "") + std::string(w);
    ++i;
  }
  Fail(Column(), "expected " + std::string(what) + " (" + list + ")" + Found() +
                     (AtEnd() || Peek().quoted ? std::string() : DidYouMean(Peek().text, words)));
}

Millis LineReader::Duration(std::string_view what) {
  // Taken before `Next` moves the cursor, so the error points at the bad token and not the one
  // after it.
  int col = Column();
  const Token& t = Next(what);
  auto d = ParseDurationText(t.text);
  if (!d || t.quoted) {
    Fail(col, "bad " + std::string(what) + " '" + t.text +
                  "': expected a number with a unit (ms, s, m, h, d), at most 400d");
  }
  return *d;
}

std::int64_t LineReader::Number(std::string_view what, std::int64_t lo, std::int64_t hi) {
  int col = Column();
  const Token& t = Next(what);
  const std::optional<std::int64_t> n = t.quoted ? std::nullopt : PlainNumber(t.text);
  if (!n) Fail(col, "bad " + std::string(what) + " '" + t.text + "': expected a number");
  const std::int64_t v = *n;
  if (v < lo || v > hi) {
    Fail(col, std::string(what) + " " + t.text + " is out of range " + std::to_string(lo) + ".." +
                  std::to_string(hi));
  }
  return v;
}

}  // namespace sim::language
