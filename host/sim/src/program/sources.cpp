// The scenarios of an invocation (see sources.h).
#include "program/sources.h"

#include "sim/language.h"
#include "sim/runner.h"
#include "sim/timeline.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace sim::program {
namespace {

namespace fs = std::filesystem;

bool ReadFile(const std::string& file, std::string* text, std::string* error) {
  if (!ReadTextFile(file, text, error)) {
    if (error->rfind("cannot read ", 0) == 0) error->insert(12, "the scenario ");
    return false;
  }
  return true;
}

// Standard input, whole: as a file is read, up to the same size, so that
// `- < /dev/zero` is refused instead of filling the memory.
// A folder given as standard input reads as nothing at all (the stream
// sees an end, not an error), so it is refused as a folder given by name is.
bool ReadStdin(std::string* text, std::string* error) {
  const std::string shown = "the scenario on standard input";
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode))
    return *error = "cannot read " + shown + ": it is a folder, not a file", false;
  return ReadTextStream(std::cin, shown, text, error);
}

bool CollectFolder(const std::string& input, std::vector<Source>* out, std::string* error) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->path().extension() == ".scn" && it->is_regular_file(typeError))
      files.push_back(it->path());
  }
  if (ec) return *error = "cannot list the folder " + input + ": " + ec.message(), false;
  if (files.empty()) return *error = "the folder " + input + " has no *.scn files", false;
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    Source s{f.string(), {}, std::nullopt};
    if (!ReadFile(s.name, &s.text, error)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

// The errors of a scenario on standard error, one line each, escaped: a
// file name or a quoted word may hold control characters.
void PrintErrors(const ParseError& e) {
  const std::string text = e.ToString();
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::fprintf(stderr, "%s\n", Printable(text.substr(at, end - at)).c_str());
    at = end + 1;
  }
}

}  // namespace

bool Collect(const std::vector<std::string>& inputs, std::vector<Source>* out, std::string* error) {
  if (inputs.empty()) {
    out->push_back({kDefaultScenarioName, kDefaultScenario, std::nullopt});
    return true;
  }
  bool sawStdin = false;
  for (const std::string& input : inputs) {
    if (input == "-") {
      if (sawStdin) return *error = "standard input (-) can be read only once", false;
      sawStdin = true;
      Source s{"<stdin>", {}, std::nullopt};
      if (!ReadStdin(&s.text, error)) return false;
      out->push_back(std::move(s));
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
      if (!CollectFolder(input, out, error)) return false;
      continue;
    }
    Source s{input, {}, std::nullopt};
    if (!ReadFile(input, &s.text, error)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

std::optional<int> ParseAll(std::vector<Source>* sources, bool keepText) {
  int bad = 0;
  std::size_t errors = 0;  // every error found, over all the scenarios
  const Vocabulary vocabulary = DeviceVocabulary();
  for (Source& s : *sources) {
    ParseError perr;
    s.scenario = Parse(s.text, s.name, &perr, vocabulary);
    if (!s.scenario) {
      PrintErrors(perr);
      errors += perr.Count();
      ++bad;
    }
    if (!keepText) {
      s.text.clear();
      s.text.shrink_to_fit();
    }
  }
  if (!bad) return std::nullopt;
  if (sources->size() == 1)
    std::fprintf(stderr, "%s: the scenario has %s; nothing was run\n", kProgram,
                 errors == 1 ? "an error" : (std::to_string(errors) + " errors").c_str());
  else
    std::fprintf(stderr, "%s: %d of %zu scenarios have errors; nothing was run\n", kProgram, bad,
                 sources->size());
  return 2;
}

std::vector<std::size_t> Select(const std::vector<Source>& sources, const Shard& shard) {
  std::vector<std::size_t> all(sources.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  if (shard.n == 0) return all;
  std::vector<std::size_t> byName = all;
  std::stable_sort(byName.begin(), byName.end(),
                   [&](std::size_t a, std::size_t b) { return sources[a].name < sources[b].name; });
  std::vector<bool> mine(sources.size(), false);
  for (std::size_t i = 0; i < byName.size(); ++i)
    if (i % shard.n == shard.k - 1) mine[byName[i]] = true;
  std::vector<std::size_t> runs;
  for (std::size_t i : all)
    if (mine[i]) runs.push_back(i);
  return runs;
}

}  // namespace sim::program
