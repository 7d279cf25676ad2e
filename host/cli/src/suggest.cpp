// The "did you mean" of every host program and of the scenario language
// (see cli/suggest.h).
#include "cli/suggest.h"

#include <algorithm>
#include <vector>

namespace cli {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: two letters swapped are one slip of the
  // fingers, as a letter dropped, added or mistyped is.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min(
          {previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    before.swap(previous);
    previous.swap(row);
  }
  return previous[b.size()];
}

std::string Suggest(std::string_view word, const std::vector<std::string>& candidates) {
  // Dashes are not letters: "--devise" is one change from "--device".
  auto letters = [](std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
  };
  const std::string_view w = letters(word);
  // One letter is too little to guess from.
  if (w.size() < 2) return {};
  const std::size_t allowed = std::max<std::size_t>(1, w.size() / 3);
  std::string best;
  std::size_t bestDistance = allowed + 1;
  for (const std::string& c : candidates) {
    const std::string_view l = letters(c);
    // A one-letter name is never the "near" spelling of a longer word.
    if (l.size() < 2) continue;
    const std::size_t d = EditDistance(w, l);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

}  // namespace cli
