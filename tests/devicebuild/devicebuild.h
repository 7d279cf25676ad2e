// What the device build checks share: running a tool and reading its output,
// and readers for the platform build tool's files (sources, .def, .bib).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace devicebuild {

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline std::string Trim(std::string s) {
  const char* space = " \t\r\n";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

inline std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

struct CommandResult {
  int status = -1;  // the exit status; -1 when the command could not run
  std::string output;
};

// Runs `command` through the shell, standard error with standard output.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.output.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The macros of a build tool's sources file (nmake syntax: NAME=value, a
// trailing backslash continues the value, # starts a comment).
inline std::map<std::string, std::string> SourcesMacros(const std::filesystem::path& file) {
  std::map<std::string, std::string> macros;
  std::string name, value;
  bool continued = false;
  for (std::string line : Lines(ReadFile(file))) {
    if (!continued) {
      std::string t = Trim(line);
      if (t.empty() || t[0] == '#') continue;
      const auto eq = t.find('=');
      if (eq == std::string::npos) continue;
      name = Trim(t.substr(0, eq));
      line = t.substr(eq + 1);
      value.clear();
    }
    std::string t = Trim(line);
    continued = !t.empty() && t.back() == '\\';
    if (continued) t.pop_back();
    value += " " + t;
    if (!continued) macros[name] = Trim(value);
  }
  if (continued) macros[name] = Trim(value);
  return macros;
}

// The names a module-definition file exports (EXPORTS section, ; comments,
// an @N argument size or @ordinal after the name not included).
inline std::vector<std::string> DefExports(const std::filesystem::path& file) {
  std::vector<std::string> names;
  bool exports = false;
  for (const std::string& raw : Lines(ReadFile(file))) {
    std::string line = Trim(raw.substr(0, raw.find(';')));
    if (line.empty()) continue;
    const std::vector<std::string> words = Words(line);
    if (words[0] == "EXPORTS") {
      exports = true;
      continue;
    }
    if (words[0] == "LIBRARY" || words[0] == "NAME") {
      exports = false;
      continue;
    }
    if (exports) names.push_back(words[0].substr(0, words[0].find('@')));
  }
  return names;
}

// The LIBRARY name of a module-definition file.
inline std::string DefLibrary(const std::filesystem::path& file) {
  for (const std::string& raw : Lines(ReadFile(file))) {
    const std::vector<std::string> words = Words(raw.substr(0, raw.find(';')));
    if (words.size() >= 2 && words[0] == "LIBRARY") return words[1];
  }
  return "";
}

// The entries of a .bib file's MODULES section: name, path, memory, type.
inline std::vector<std::vector<std::string>> BibModules(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> modules;
  bool inModules = false;
  for (const std::string& raw : Lines(ReadFile(file))) {
    const std::vector<std::string> words = Words(raw.substr(0, raw.find(';')));
    if (words.empty()) continue;
    if (words.size() == 1 && (words[0] == "MODULES" || words[0] == "FILES" ||
                              words[0] == "MEMORY" || words[0] == "CONFIG")) {
      inModules = words[0] == "MODULES";
      continue;
    }
    if (inModules) modules.push_back(words);
  }
  return modules;
}

inline const std::filesystem::path kSource = VOLTMON_SOURCE_DIR;

// The eleven entry points of the driver (the DLL entry and the stream
// interface), which the device manager looks up by their plain names.
inline const std::vector<std::string> kEntryPoints = {
    "DllMain", "Init", "Deinit", "Open", "Close", "Read",
    "Write",   "Seek", "IOControl", "PowerUp", "PowerDown"};

}  // namespace devicebuild
