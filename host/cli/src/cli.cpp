#include "cli/cli.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#ifndef VOLTMON_PROJECT_VERSION
#define VOLTMON_PROJECT_VERSION "?"
#endif

namespace cli {

std::vector<std::string> KnownNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
    for (const std::string& n : o->get_snames()) names.push_back("-" + n);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

namespace {

// The subcommand the error happened in: the last one parsed, or the program.
const CLI::App& Innermost(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    auto parsed = at->get_subcommands();
    if (parsed.empty()) return *at;
    at = parsed.back();
  }
}

// The misspelt word of an error, if there is one: the first extra argument
// that looks like an option, else the first extra of a program that expects
// a subcommand.
std::string Misspelt(const CLI::App& at) {
  std::vector<std::string> extras = at.remaining();
  for (const std::string& e : extras) {
    if (e.size() > 1 && e[0] == '-') return e.substr(0, e.find('='));
  }
  const bool wantsSubcommand =
      !at.get_subcommands([](const CLI::App*) { return true; }).empty() &&
      at.get_subcommands().empty();
  if (wantsSubcommand && !extras.empty()) return extras.front();
  return {};
}

}  // namespace

namespace {

// An option that takes a value and was given "--x=" (or "--x ''") names no
// file, folder or count; the first such, or null.
const CLI::Option* EmptyValue(const CLI::App& app) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_lnames().empty() || o->get_type_size() == 0 || o->count() == 0) continue;
    for (const std::string& v : o->results())
      if (v.empty()) return o;
  }
  for (const CLI::App* sub : app.get_subcommands())
    if (const CLI::Option* o = EmptyValue(*sub)) return o;
  return nullptr;
}

}  // namespace

int Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    if (const CLI::Option* o = EmptyValue(app)) {
      std::cerr << app.get_name() << ": --" << o->get_lnames().front()
                << " needs a non-empty value\n(" << app.get_name()
                << " --help shows the options)\n";
      return kExitUsage;
    }
    return -1;
  } catch (const CLI::CallForHelp&) {
    // The help of the subcommand that was asked about, if any (the program
    // hands it on, with its own name in the usage line).
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const CLI::App& at = Innermost(app);
    std::string message = e.what();
    if (message.empty()) message = e.get_name();
    const std::string word = Misspelt(at);
    if (!word.empty()) message = (word[0] == '-' ? "unknown option " : "unknown command ") + word;
    std::cerr << app.get_name() << ": " << message << "\n";
    if (!word.empty()) {
      const std::string near = Suggest(word, KnownNames(at));
      if (!near.empty() && near != word) std::cerr << app.get_name() << ": did you mean " << near
                                                   << "?\n";
    }
    std::string help = app.get_name();
    if (&at != &app) help += " " + at.get_name();
    std::cerr << "(" << help << " --help shows the options)\n";
    return kExitUsage;
  }
}

std::string DriverVersion(const std::filesystem::path& file, std::string* error) {
  if (file.empty()) {
    *error = "this tree was built without the driver";
    return {};
  }
  // Loaded apart from every other copy, and let go again at once.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "cannot load " + file.string();
    return {};
  }
  using VersionFn = const char* (*)();
  auto version = reinterpret_cast<VersionFn>(dlsym(module, "VoltmonVersion"));
  std::string text;
  if (version == nullptr)
    *error = file.string() + " has no VoltmonVersion entry";
  else if (const char* v = version(); v != nullptr)
    text = v;
  dlclose(module);
  return text;
}

std::string VersionText(std::string_view program, const std::filesystem::path& driver) {
  std::string text = std::string(program) + " " + VOLTMON_PROJECT_VERSION;
  std::string error;
  const std::string v = DriverVersion(driver, &error);
  text += "\nvoltmon driver build " + (v.empty() ? "unknown (" + error + ")" : v);
  return text;
}

bool CheckOutputPath(std::string_view option, const std::string& path, std::string* error) {
  if (path == "-") return true;
  auto fail = [&](const std::string& why) {
    *error = std::string(option) + " " + path + ": " + why;
    return false;
  };
  if (path.empty()) return fail("an empty file name");
  std::error_code ec;
  const std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return fail("is a folder");
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  if (!std::filesystem::is_directory(parent, ec)) return fail("no such folder " + parent.string());
  if (std::filesystem::exists(p, ec) && !std::filesystem::is_regular_file(p, ec) &&
      !std::filesystem::is_character_file(p, ec) && !std::filesystem::is_fifo(p, ec))
    return fail("not a file");
  if (std::filesystem::exists(p, ec) ? access(p.c_str(), W_OK) != 0
                                     : access(parent.c_str(), W_OK | X_OK) != 0)
    return fail(std::strerror(errno));
  return true;
}

bool WriteOutput(const std::string& path, std::string_view bytes, std::string* error) {
  if (path == "-") {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    if (!std::cout) return *error = "cannot write to standard output", false;
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return *error = "cannot write " + path + ": " + std::strerror(errno), false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return *error = "cannot write " + path, false;
  return true;
}

int RunMain(const char* program, int (*main)(int, char**), int argc, char** argv) {
  try {
    return main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unexpected failure\n", program);
  }
  return kExitFailed;
}

}  // namespace cli
