// The reading of one line's tokens, as every grammar of the scenario language
// reads them: a cursor that takes words, numbers, durations and choices
// among words, and fails with the column and what it found otherwise.
//
// Calls the lexer (lexer.h) and the shared "did you mean" (cli/suggest.h)
// only.
#pragma once

#include "language/lexer.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sim::language {

// "; did you mean 'unplug'?" when one of `names` is near enough to `word`
// to be a slip of the fingers; empty otherwise.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& names);
std::string DidYouMean(std::string_view word, std::initializer_list<std::string_view> names);

class LineReader {
 public:
  LineReader(const std::vector<Token>& tokens, int lineEndColumn)
      : tokens_(tokens), endColumn_(lineEndColumn) {}

  bool AtEnd() const { return pos_ >= tokens_.size(); }
  const Token& Peek() const { return tokens_[pos_]; }
  int Column() const { return AtEnd() ? endColumn_ : tokens_[pos_].column; }
  bool PeekIs(std::string_view word) const {
    return !AtEnd() && !Peek().quoted && Peek().text == word;
  }
  bool PeekAt(std::size_t ahead, std::string_view word) const {
    return pos_ + ahead < tokens_.size() && !tokens_[pos_ + ahead].quoted &&
           tokens_[pos_ + ahead].text == word;
  }
  bool PeekNumberAt(std::size_t ahead) const;
  // The rest of the line as written (quoted text quoted again).
  std::string Rest() const;
  bool Accept(std::string_view word) {
    if (!PeekIs(word)) return false;
    ++pos_;
    return true;
  }

  const Token& Next(std::string_view what) {
    if (AtEnd()) Fail(endColumn_, "expected " + std::string(what));
    return tokens_[pos_++];
  }

  void Expect(std::string_view word) {
    if (!Accept(word)) Fail(Column(), "expected '" + std::string(word) + "'" + Found());
  }

  // One of a set of words; returns its index.
  std::size_t Choose(std::initializer_list<std::string_view> words, std::string_view what);

  bool OnOff() { return Choose({"off", "on"}, "on or off") == 1; }

  Millis Duration(std::string_view what);
  std::int64_t Number(std::string_view what, std::int64_t lo, std::int64_t hi);
  std::string Word(std::string_view what) { return Next(what).text; }

  void ExpectEnd() {
    if (!AtEnd()) Fail(Column(), "unexpected '" + Peek().text + "' at the end of the command");
  }

  std::string Found() const {
    return AtEnd() ? ", found the end of the line" : ", found '" + Peek().text + "'";
  }

 private:
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  int endColumn_;
};

}  // namespace sim::language
