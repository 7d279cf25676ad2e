// The installer's user actions as the host programs take them from their
// command lines: "check gps" may come as one argument or as two, several may
// share one argument separated by commas, and a bad one is reported by the
// argument it came in ("argument 3: unknown control 'gsp' in 'check gsp'"),
// before anything on the device is touched.  A control is one the names
// table has, by name or by number: "click 1005" names nothing in the dialog
// and is refused as the scenario language refuses it.
#pragma once

#include <cli/cli.h>
#include <cli/controls.h>
#include <dialog/runtime.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// `label` names the arguments in messages ("argument", "--actions item");
// they are counted from 1.
inline std::optional<std::vector<dlg::Action>> ParseActionArguments(
    const std::vector<std::string>& arguments, std::string_view label,
    const dlg::NameTable& names, std::string* error) {
  struct Word {
    std::string text;
    std::size_t argument;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string word;
    auto flush = [&] {
      if (!word.empty()) words.push_back({word, i + 1});
      word.clear();
    };
    for (char c : arguments[i]) {
      if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)) != 0)
        flush();
      else
        word += c;
    }
    flush();
    if (arguments[i].find_first_not_of(" \t\r\n,;") == std::string::npos) {
      *error = std::string(label) + " " + std::to_string(i + 1) + ": an empty action";
      return std::nullopt;
    }
  }
  auto takesId = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w == "check" || w == "uncheck" || w == "click";
  };
  std::vector<dlg::Action> actions;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string text = words[i].text;
    const std::size_t argument = words[i].argument;
    if (takesId(text) && i + 1 < words.size()) text += " " + words[++i].text;
    std::string why;
    auto action = dlg::ParseAction(text, names, &why);
    if (!action) {
      *error = std::string(label) + " " + std::to_string(argument) + ": " + why;
      // A near action word or control name, as for a misspelt option.
      const std::size_t split = text.find_first_of(" :=");
      const std::string verb = text.substr(0, split);
      std::string near;
      if (!takesId(verb) && why.rfind("unknown action", 0) == 0) {
        near = Suggest(verb, {"check", "uncheck", "click", "dismiss", "title-ok", "cancel", "tab",
                              "space"});
      } else if (split != std::string::npos && why.rfind("unknown control", 0) == 0) {
        std::vector<std::string> controls;
        for (const auto& [name, id] : names) controls.push_back(name);
        near = Suggest(text.substr(split + 1), controls);
      }
      if (!near.empty()) *error += "; did you mean '" + near + "'?";
      return std::nullopt;
    }
    const bool namesControl = action->kind == dlg::Action::Kind::Check ||
                              action->kind == dlg::Action::Kind::Uncheck ||
                              action->kind == dlg::Action::Kind::Click;
    std::set<int> ids;
    for (const auto& [name, id] : names) ids.insert(id);
    if (namesControl && ids.count(action->id) == 0) {
      std::string numbers, short_names;
      for (int id : ids) {
        numbers += (numbers.empty() ? "" : ", ") + std::to_string(id);
        for (const auto& [name, named] : names)
          if (named == id && name.rfind("IDC_", 0) != 0)
            short_names += (short_names.empty() ? "" : ", ") + name;
      }
      *error = std::string(label) + " " + std::to_string(argument);
      error->append(": the installer's dialog has no control ")
          .append(std::to_string(action->id))
          .append(" (its controls: ")
          .append(numbers)
          .append("; by name: ")
          .append(short_names)
          .append(")");
      return std::nullopt;
    }
    actions.push_back(*action);
  }
  return actions;
}

}  // namespace cli
