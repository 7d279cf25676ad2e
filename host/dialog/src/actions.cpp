// User actions: their text form, the script and terminal sources, and the
// text of events for reports.
#include <dialog/runtime.h>

#include <cctype>
#include <charconv>
#include <iostream>
#include <sstream>
#include <type_traits>

namespace dlg {
namespace {

// Turns typed or scripted text into Action values, hands them out one at a time, and turns actions
// and events back into text. ParseActions cuts a script into items and passes each to ParseAction,
// which looks the word up in kKinds and resolves a control through ParseId. ScriptSource replays a
// list parsed beforehand, while TerminalSource parses each line as it is typed and asks again
// after a mistake. Both signal the end of input with nullopt.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The cast matters because std::tolower is undefined for negative values, which a plain char can
// hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tries an exact name, then a name in any case, then a number, so a table name wins over a number
// spelled the same. *id is written only on success.
bool ParseId(std::string_view word, const NameTable& names, int* id) {
  if (auto it = names.find(word); it != names.end()) {
    *id = it->second;
    return true;
  }
  for (const auto& [name, value] : names)
    if (Lower(name) == Lower(word)) {
      *id = value;
      return true;
    }
  int base = 10;
  // from_chars does not accept a 0x prefix, so it is removed here: "0x3EA" is read as 3EA in base
  // 16, giving 1002. A bare "0x" stays decimal and fails below.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // from_chars stops at the first character it cannot use, so the end check is what rejects
  // "12ab". Control ids are limited to 16 bits.
  if (ec != std::errc() || end != word.data() + word.size() || word.empty() || value > 0xFFFF)
    return false;
  *id = static_cast<int>(value);
  return true;
}

// takesId makes ParseAction demand a control after the word; without it, any text after the word
// is an error.
struct KindName {
  const char* word;
  Action::Kind kind;
  bool takesId;
};
// Words must be lower case here, since ParseAction lowers the input before comparing.
constexpr KindName kKinds[] = {
    {"check", Action::Kind::Check, true},       {"uncheck", Action::Kind::Uncheck, true},
    {"click", Action::Kind::Click, true},       {"dismiss", Action::Kind::Dismiss, false},
    {"title-ok", Action::Kind::TitleOk, false}, {"titleok", Action::Kind::TitleOk, false},
    {"cancel", Action::Kind::Cancel, false},    {"tab", Action::Kind::Tab, false},
    {"space", Action::Kind::Space, false},
};

}  // namespace

std::optional<Action> ParseAction(std::string_view text, const NameTable& names,
                                  std::string* error) {
  std::string_view s = Trim(text);
  // The first separator ends the word, so "check:1000" splits into "check" and "1000". The hyphen
  // is not a separator, which keeps "title-ok" whole.
  std::size_t split = s.find_first_of(" \t:=");
  std::string_view word = s.substr(0, split);
  std::string_view rest =
      split == std::string_view::npos ? std::string_view{} : Trim(s.substr(split + 1));
  std::string lower = Lower(word);
  for (const KindName& k : kKinds) {
    if (lower != k.word) continue;
    Action a;
    a.kind = k.kind;
    a.text = std::string(s);
    if (k.takesId) {
      if (rest.empty()) {
        if (error) *error = "action '" + std::string(s) + "' needs a control id";
        return std::nullopt;
      }
      if (!ParseId(rest, names, &a.id)) {
        if (error)
          *error = "unknown control '" + std::string(rest) + "' in '" + std::string(s) + "'";
        return std::nullopt;
      }
    } else if (!rest.empty()) {
      if (error)
        *error = "action '" + std::string(word) + "' takes no argument: '" + std::string(s) + "'";
      return std::nullopt;
    }
    return a;
  }
  if (error)
    *error = "unknown action '" + std::string(s) +
             "' (known: check ID, uncheck ID, click ID, dismiss, title-ok, cancel, tab, space)";
  return std::nullopt;
}

// One bad item discards the whole list, so a caller never gets part of a script.
std::optional<std::vector<Action>> ParseActions(std::string_view text, const NameTable& names,
                                                std::string* error) {
  std::vector<Action> actions;
  std::size_t line = 1;
  std::size_t start = 0;
  // The bound includes text.size(), where the item is empty and skipped; start then moves past the
  // end and stops the loop. "tab;space" has 9 characters and gives items at 0 and 4, then start is
  // 10.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    if (auto hash = item.find('#'); hash != std::string_view::npos) item = item.substr(0, hash);
    if (!Trim(item).empty()) {
      std::string why;
      auto a = ParseAction(item, names, &why);
      if (!a) {
        if (error) *error = "line " + std::to_string(line) + ": " + why;
        return std::nullopt;
      }
      actions.push_back(*a);
    }
    // Counted after the item is parsed, so an error names the line the item is on. Commas and
    // semicolons do not advance the count.
    if (end < text.size() && text[end] == '\n') ++line;
    start = end + 1;
  }
  return actions;
}

// Prints the numeric id even where a name was written: with IDC_APPLY as 1002, "click IDC_APPLY"
// becomes "click 1002".
std::string Describe(const Action& a) {
  switch (a.kind) {
    case Action::Kind::Check:
      return "check " + std::to_string(a.id);
    case Action::Kind::Uncheck:
      return "uncheck " + std::to_string(a.id);
    case Action::Kind::Click:
      return "click " + std::to_string(a.id);
    case Action::Kind::Dismiss:
      return "dismiss";
    case Action::Kind::TitleOk:
      return "title-ok";
    case Action::Kind::Cancel:
      return "cancel";
    case Action::Kind::Tab:
      return "tab";
    case Action::Kind::Space:
      return "space";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "?";
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t wc : text) {
    // wchar_t is signed on some hosts: widen through its unsigned form.
    auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wc));
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two-byte form: U+00E9 gives C3 from its upper bits and A9 from its low six.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three-byte form: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string Describe(const Event& e) {
  switch (e.kind) {
    case Event::Kind::DialogShown:
      return "dialog \"" + Narrow(e.caption) + "\" shown";
    case Event::Kind::DialogEnded:
      return "dialog \"" + Narrow(e.caption) + "\" ended with " +
             (e.result == IDOK       ? std::string("OK")
              : e.result == IDCANCEL ? std::string("Cancel")
                                     : std::to_string(e.result));
    case Event::Kind::MessageBoxShown:
      return "message box \"" + Narrow(e.caption) + "\": \"" + Narrow(e.text) + "\"";
    case Event::Kind::MessageBoxClosed:
      return "message box \"" + Narrow(e.caption) + "\" closed with " +
             (e.result == IDOK       ? "OK"
              : e.result == IDCANCEL ? "Cancel"
                                     : std::to_string(e.result));
    case Event::Kind::Clicked:
      return "clicked " + std::to_string(e.id) +
             (e.text.empty() ? "" : " \"" + Narrow(e.text) + "\"");
    case Event::Kind::Ignored:
      return "ignored: " + e.note;
    case Event::Kind::ScriptEnded:
      return "no more actions: " + e.note;
    case Event::Kind::ProgramEnded:
      return "program ended at the call: " + e.note;
  }
  return "?";
}

// Ignores the UI state. An action counts as used once handed out, and after the last one next_
// stays put, so further calls keep returning nullopt.
std::optional<Action> ScriptSource::Next(const UiState&) {
  if (next_ >= actions_.size()) return std::nullopt;
  return actions_[next_++];
}

std::optional<Action> TerminalSource::Next(const UiState& state) {
  for (;;) {
    // Tested before the dialog because an open message box is what waits for the action, even with
    // a dialog behind it.
    if (state.messageBoxOpen) {
      out_ << "\n[" << Narrow(state.messageBoxCaption) << "] " << Narrow(state.messageBoxText)
           << "\n  (dismiss)\n";
    } else if (state.dialog) {
      const DialogView& d = *state.dialog;
      out_ << "\n== " << Narrow(d.caption) << (d.exStyle & WS_EX_CAPTIONOKBTN ? "  [OK]" : "")
           << " ==\n";
      for (const ControlView& c : d.controls) {
        if (!c.visible) continue;
        // The button type is a number in the style's low bits, not a flag, so it is masked out and
        // compared whole.
        bool box = (c.style & BS_TYPEMASK) == BS_AUTOCHECKBOX;
        out_ << (c.focused ? " > " : "   ") << c.id << "  "
             << (box ? (c.check == BST_CHECKED ? "[x] " : "[ ] ") : "<") << Narrow(c.text)
             << (box ? "" : ">") << "\n";
      }
    }
    // Flushed so that the prompt is visible before getline blocks.
    out_ << "action> " << std::flush;
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    // A blank line or a rejected action goes round the loop, which prints the waiting window
    // again.
    if (Trim(line).empty()) continue;
    std::string error;
    if (auto a = ParseAction(line, names_, &error)) return a;
    out_ << error << "\n";
  }
}

}  // namespace dlg
