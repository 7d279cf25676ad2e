// The scenarios of one invocation of voltmon-sim: read from the names the
// command line gives (files, folders, standard input, or the built-in day),
// parsed, and split into shards.
//
// Calls the scenario language, the runner's vocabulary and the C++ library.
#pragma once

#include "options.h"
#include "sim/scenario.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sim::program {

struct Source {
  std::string name;  // as the user gave it (a folder's files under the folder)
  std::string text;  // kept after parsing only for workers (-j), which parse it again
  std::optional<Scenario> scenario;
};

// The scenarios the inputs name, in order; a folder gives its *.scn files
// sorted by name.  False with a message on the first one that cannot be
// read.  A scenario is read whole, at most 256 MiB, from standard input too.
bool Collect(const std::vector<std::string>& inputs, std::vector<Source>* out, std::string* error);

// Parses every scenario, printing each error on standard error.  An exit
// status (2) when any has an error, nothing to go on.  `keepText` keeps
// the texts for workers; else they are let go once parsed.
std::optional<int> ParseAll(std::vector<Source>* sources, bool keepText);

// The positions in `sources` that run, in the order given: all, or those
// of the shard (see Shard in options.h).
std::vector<std::size_t> Select(const std::vector<Source>& sources, const Shard& shard);

}  // namespace sim::program
