// The nearest of a set of names to a word that is none of them, for the
// "did you mean" of a misspelt option, command or name: the host programs'
// command lines (cli.h) and the scenario language of voltmon-sim share this
// one answer.  Free of CLI11, so that whatever reads words can link it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Edit distance: insertions, deletions, substitutions and swaps of two
// neighbouring bytes, each one edit.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, if it is near enough to be a misspelling
// of it (at most a third of its letters changed, at least one allowed);
// empty otherwise.  A tie goes to the first candidate.
std::string Suggest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace cli
