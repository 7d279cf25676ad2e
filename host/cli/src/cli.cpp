#include "cli/cli.h"

#include <drivers/driver_module.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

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

// A flag expects no value (CLI11 gives it a type size of one all the same).
bool TakesValue(const CLI::Option* o) { return o->get_items_expected_max() != 0; }

// "--csv" alone gives "-": standard output.
bool IsOptionalFile(const CLI::Option* o) {
  return !TakesValue(o) && !o->get_fnames().empty() &&
         o->get_flag_value(o->get_fnames().front(), "") == "-";
}

bool IsPlainFlag(const CLI::Option* o) { return !TakesValue(o) && !IsOptionalFile(o); }

// "--device", or "FOLDER" for an argument.
std::string Shown(const CLI::Option* o) {
  if (!o->get_lnames().empty()) return "--" + o->get_lnames().front();
  if (!o->get_snames().empty()) return "-" + o->get_snames().front();
  return o->get_type_name().empty() ? o->get_name() : o->get_type_name();
}

// What the value of `o` is, for messages ("a FILE").
std::string ValueName(const CLI::Option* o) {
  std::string t = o->get_type_name();
  t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '[' || c == ']' || c == '='; }),
          t.end());
  return t.empty() ? "value" : t;
}

// The help as the programs word it: an option with the name of its value
// ("--refreshes N"), arguments by that name ("FOLDER"), and none of the
// library's type, range or REQUIRED marks.
class Formatter : public CLI::Formatter {
 public:
  Formatter() {
    label("SUBCOMMAND", "COMMAND");
    label("SUBCOMMANDS", "COMMANDS");
    label("Positionals", "Arguments");
  }
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    if (positional) return opt->get_type_name().empty() ? opt->get_name() : opt->get_type_name();
    std::string name = CLI::Formatter::make_option_name(opt, positional);
    // "--csv{-}": the default value of a bare --csv is not part of its name.
    for (std::size_t open; (open = name.find('{')) != std::string::npos;) {
      const std::size_t close = name.find('}', open);
      name.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
    }
    return name;
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() || IsPlainFlag(opt) || opt->get_type_name().empty()) return {};
    return " " + opt->get_type_name();
  }
  std::string make_option_usage(const CLI::Option* opt) const override {
    std::string name = make_option_name(opt, true);
    if (opt->get_expected_max() > 1) name += "...";
    return opt->get_required() ? name : "[" + name + "]";
  }
};

void Configure(CLI::App& app, const std::shared_ptr<Formatter>& formatter) {
  app.formatter(formatter);
  for (CLI::Option* o : app.get_options()) {
    // Repeats are counted and refused after the parse, in the program's words.
    if (o->get_items_expected_max() == 1)
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    sub->group("Commands");
    Configure(*sub, formatter);
  }
}

const CLI::Option* FindLong(const CLI::App& app, std::string_view name) {
  for (const CLI::Option* o : app.get_options())
    for (const std::string& n : o->get_lnames())
      if (n == name) return o;
  return nullptr;
}

const CLI::Option* FindShort(const CLI::App& app, std::string_view name) {
  for (const CLI::Option* o : app.get_options())
    for (const std::string& n : o->get_snames())
      if (n == name) return o;
  return nullptr;
}

const CLI::App* FindCommand(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (sub->get_name() == name) return sub;
  return nullptr;
}

struct Refusal {
  std::string message;
  const CLI::App* at;
};

// Reads the arguments as CLI11 will, for what it would get wrong or word
// as its own: an empty "--x=", a value for an option that takes none, a
// missing value, and "--csv -" (standard output, not a scenario from
// standard input).  `args` gets the arguments to hand on.
std::optional<Refusal> PreScan(const CLI::App& root, int argc, char** argv,
                               std::vector<std::string>* args) {
  const CLI::App* at = &root;
  bool positionalOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    args->push_back(arg);
    if (positionalOnly) continue;
    if (arg == "--") {
      positionalOnly = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      // A short option that takes a value and has none ("-j" at the end) is
      // worded as its long form is.
      const CLI::Option* o =
          arg.size() == 2 && arg[0] == '-' ? FindShort(*at, arg.substr(1)) : nullptr;
      if (o != nullptr && TakesValue(o) && i + 1 == argc)
        return Refusal{arg + " needs a " + ValueName(o), at};
      if (arg.size() > 1 && arg[0] == '-') continue;  // short flags
      if (const CLI::App* sub = FindCommand(*at, arg)) at = sub;
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const CLI::Option* o = FindLong(*at, name);
    if (o == nullptr) continue;  // unknown: CLI11 reports it, with a near name
    if (eq != std::string::npos) {
      if (IsPlainFlag(o)) return Refusal{"--" + name + " takes no value", at};
      if (eq + 1 == arg.size()) return Refusal{"--" + name + " needs a non-empty value", at};
      continue;
    }
    if (IsOptionalFile(o)) {
      if (i + 1 < argc && std::strcmp(argv[i + 1], "-") == 0) {
        args->back() += "=-";
        ++i;
      }
      continue;
    }
    if (!TakesValue(o)) continue;
    const bool next = i + 1 < argc;
    const std::string value = next ? argv[i + 1] : "";
    const bool looksLikeOption = value.size() > 1 && value[0] == '-' &&
                                 !(std::isdigit(static_cast<unsigned char>(value[1])) != 0);
    if (!next || looksLikeOption)
      return Refusal{"--" + name + " needs a " + ValueName(o), at};
    args->push_back(value);
    ++i;
  }
  return std::nullopt;
}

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

// What is missing when CLI11 says something is required.
std::string Missing(const CLI::App& at) {
  const auto commands = at.get_subcommands([](const CLI::App*) { return true; });
  if (!commands.empty() && at.get_subcommands().empty() && at.get_require_subcommand_min() > 0) {
    std::string names;
    for (std::size_t i = 0; i < commands.size(); ++i)
      names += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i]->get_name();
    return "no command given: " + names;
  }
  for (const CLI::Option* o : at.get_options()) {
    if (!o->get_required() || o->count() > 0) continue;
    std::string what = o->get_positional() ? Shown(o) : Shown(o) + " " + ValueName(o);
    if (!o->get_description().empty()) what += " (" + o->get_description().substr(0, o->get_description().find('\n')) + ")";
    return "missing " + what;
  }
  return "an argument is missing";
}

// After the parse: empty values and options given more than once.
std::optional<Refusal> PostCheck(const CLI::App& app) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->count() == 0) continue;
    const bool single = o->get_items_expected_max() <= 1;  // a flag, or one value
    if (!IsPlainFlag(o) && single && o->count() > 1)
      return Refusal{Shown(o) + " is given " + std::to_string(o->count()) + " times; give it once",
                     &app};
    if (TakesValue(o) && single) {
      for (const std::string& v : o->results())
        if (v.empty()) return Refusal{Shown(o) + " needs a non-empty value", &app};
    }
  }
  for (const CLI::App* sub : app.get_subcommands())
    if (auto r = PostCheck(*sub)) return r;
  return std::nullopt;
}

std::string HelpPointer(const CLI::App& root, const CLI::App& at) {
  std::string help = root.get_name();
  if (&at != &root) help += " " + at.get_name();
  return "(" + help + " --help shows the options)\n";
}

}  // namespace

void Setup(CLI::App& app) {
  app.set_help_flag("-h,--help", "show this help and exit");
  app.formatter(std::make_shared<Formatter>());
}

void SetVersion(CLI::App& app, std::string_view program, const std::filesystem::path& driver) {
  app.set_version_flag(
      "--version", [p = std::string(program), driver] { return VersionText(p, driver); },
      "show the program's version and the driver build's, and exit");
}

CLI::Option* AddOptionalFile(CLI::App& app, const std::string& name, std::string* value,
                             const std::string& help) {
  return app.add_flag(name + "{-}", *value, help)->type_name("[=FILE]");
}

int UsageError(std::string_view program, const std::string& message, std::string_view command) {
  std::string help(program);
  if (!command.empty()) help += " " + std::string(command);
  std::cerr << program << ": " << message << "\n(" << help << " --help shows the options)\n";
  return kExitUsage;
}

int Parse(CLI::App& app, int argc, char** argv) {
  Configure(app, std::make_shared<Formatter>());
  std::vector<std::string> args;
  if (auto refusal = PreScan(app, argc, argv, &args)) {
    std::cerr << app.get_name() << ": " << refusal->message << "\n" << HelpPointer(app, *refusal->at);
    return kExitUsage;
  }
  try {
    // CLI11 takes the arguments last first.
    std::reverse(args.begin(), args.end());
    app.parse(args);
    if (auto refusal = PostCheck(app)) {
      std::cerr << app.get_name() << ": " << refusal->message << "\n"
                << HelpPointer(app, *refusal->at);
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
    if (!word.empty()) {
      message = (word[0] == '-' ? "unknown option " : "unknown command ") + word;
    } else if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      message = Missing(at);
    } else if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !at.remaining().empty()) {
      message = "unexpected argument '" + at.remaining().front() + "'";
    }
    std::cerr << app.get_name() << ": " << message << "\n";
    if (!word.empty()) {
      const std::string near = Suggest(word, KnownNames(at));
      if (!near.empty() && near != word)
        std::cerr << app.get_name() << ": did you mean " << near << "?\n";
    }
    std::cerr << HelpPointer(app, at);
    return kExitUsage;
  }
}

std::optional<unsigned long long> ParseCount(std::string_view option, const std::string& text,
                                             unsigned long long lo, unsigned long long hi,
                                             std::string* error) {
  unsigned long long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) {
    *error = std::string(option) + " needs a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not '" + text + "'";
    return std::nullopt;
  }
  return v;
}

std::string DriverVersion(const std::filesystem::path& file, std::string* error) {
  if (file.empty()) {
    *error = "this tree was built without the driver";
    return {};
  }
  // Loaded as the device manager loads it (a shared object or, in the
  // 32-bit x86 build, the device build's PE), by its path, and let go again
  // at once.
  std::unique_ptr<drivers::DriverModule> module =
      drivers::DriverModule::Load(file, error, drivers::DriverModule::Copy::ByPath);
  if (!module) return {};
  std::string text = module->Version();
  if (text.empty() && module->Symbol("VoltmonVersion") == nullptr)
    *error = file.string() + " has no VoltmonVersion entry";
  return text;
}

std::string VersionText(std::string_view program, const std::filesystem::path& driver) {
  std::string text = std::string(program) + " " + VOLTMON_PROJECT_VERSION;
  std::string error;
  const std::string v = DriverVersion(driver, &error);
  text += "\nvoltmon driver build " + (v.empty() ? "unknown (" + error + ")" : v);
  return text;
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
  int status = kExitFailed;
  try {
    status = main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unexpected failure\n", program);
  }
  // Whatever the program wrote may still sit in a buffer; a disk that is
  // full takes none of it, and the run must not say it went well.
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed || std::ferror(stdout) != 0 || !std::cout) {
    const int why = errno;
    std::fprintf(stderr, "%s: writing standard output failed%s%s\n", program,
                 why != 0 ? ": " : "", why != 0 ? std::strerror(why) : "");
    status = std::max(status, kExitFailed);
  }
  return status;
}

}  // namespace cli
