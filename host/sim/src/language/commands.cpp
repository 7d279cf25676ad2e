// The grammar of commands: what follows a line's timing when it is neither
// an expectation nor a trace, as a table from the command's first word to
// the reader of the rest.  A command is read into Op and its numbers a and b
// or its text (sim/scenario.h says what each means); the host's names (the
// services it can fail, the installer's actions) are checked here, so that
// a slip stops the scenario before it runs.
//
// Calls the token reader (reader.h), the host's Vocabulary and the shared
// "did you mean" (cli/suggest.h) only.
#include "language/grammar.h"

#include <cli/suggest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace sim::language {
namespace {

// The reader of what follows a command's word; it sets the Op too.
using Reader = void (*)(LineReader& r, Command& c, const Vocabulary& names);

std::int64_t On(LineReader& r) { return r.OnOff() ? 1 : 0; }

void ReadPlug(LineReader& r, Command& c, const Vocabulary&) {
  r.Expect("in");
  c.op = Op::PlugIn;
}

void ReadCharging(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Charging;
  c.a = On(r);
}

void ReadLevel(LineReader& r, Command& c, const Vocabulary&) {
  if (r.Accept("up")) {
    c.op = Op::LevelStep;
    c.a = 1;
  } else if (r.Accept("down")) {
    c.op = Op::LevelStep;
    c.a = -1;
  } else {
    c.op = Op::Level;
    c.a = r.Number("level code", 0, 7);
  }
}

void ReadBackup(LineReader& r, Command& c, const Vocabulary&) {
  if (r.Accept("noise")) {
    c.op = Op::BackupNoise;
    if (!r.Accept("off")) {
      c.a = r.Number("noise spread", 0, 4095);
      c.b = -1;  // the run's seed
      if (r.Accept("seed")) c.b = r.Number("seed", 0, 0xFFFFFFFF);
    }
  } else if (r.Accept("glitch")) {
    c.op = Op::BackupGlitch;
    if (!r.Accept("off")) {
      c.a = r.Number("glitch value", 0, 4095);
      r.Expect("every");
      c.b = r.Number("glitch interval in words", 1, 1'000'000);
    }
  } else if (r.Accept("untagged")) {
    c.op = Op::BackupUntagged;
    c.a = r.Number("untagged word count", 0, 1000);
  } else if (r.Accept("silent")) {
    c.op = Op::BackupSilent;
  } else if (r.Accept("clean")) {
    c.op = Op::BackupClean;
  } else {
    c.op = Op::BackupValue;
    c.a = r.Number("backup reading", 0, 4095);
  }
}

void ReadButton(LineReader& r, Command& c, const Vocabulary&) {
  if (r.Choose({"press", "release"}, "press or release") == 0) {
    c.op = Op::ButtonPress;
    if (r.Accept("for")) {
      c.a = static_cast<std::int64_t>(r.Duration("press duration"));
      if (c.a == 0) Fail(r.Column(), "a press lasts longer than 0");
    }
  } else {
    c.op = Op::ButtonRelease;
  }
}

void ReadSuspend(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Suspend;
  if (r.Accept("for")) {
    c.a = static_cast<std::int64_t>(r.Duration("suspend duration"));
    if (c.a == 0) Fail(r.Column(), "a suspend lasts longer than 0");
  }
}

void ReadClock(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Clock;
  int col = r.Column();
  std::string shift = r.Word("a clock shift such as +1h or -30m");
  if (shift.empty() || (shift[0] != '+' && shift[0] != '-')) {
    Fail(col, "bad clock shift '" + shift + "': expected a signed duration such as +1h or -30m");
  }
  auto d = ParseDurationText(std::string_view(shift).substr(1));
  if (!d) {
    Fail(col, "bad clock shift '" + shift + "': expected a signed duration such as +1h or -30m");
  }
  c.a = shift[0] == '-' ? -static_cast<std::int64_t>(*d) : static_cast<std::int64_t>(*d);
  c.b = r.Accept("silent") ? 0 : 1;
}

void ReadPoll(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Poll;
  c.a = 2;
  c.b = 1;
  if (r.Accept("ex"))
    c.a = 1;
  else
    r.Accept("ex2");
  if (r.Accept("cached"))
    c.b = 0;
  else
    r.Accept("update");
}

void ReadQuery(LineReader& r, Command& c, const Vocabulary&) {
  switch (r.Choose({"lifetime", "levels", "notification"}, "what to query")) {
    case 0:
      c.op = Op::QueryLifetime;
      break;
    case 1:
      c.op = Op::QueryLevels;
      break;
    default:
      c.op = Op::QueryNotification;
      break;
  }
}

void ReadInstall(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Install;
  while (!r.AtEnd()) c.a |= r.Choose({"gps", "battery"}, "a fix") == 0 ? 1 : 2;
}

void ReadQuillon(LineReader& r, Command& c, const Vocabulary& names) {
  c.op = Op::Quillon;
  // Each action (they are separated by commas) is checked against the
  // installer, so that a slip stops the scenario here, not at its time.
  std::string action;
  int actionColumn = 0;
  auto check = [&] {
    std::string why;
    if (!action.empty() && names.installerAction && !names.installerAction(action, &why))
      Fail(actionColumn, "the installer cannot take '" + action + "': " + why);
    action.clear();
  };
  while (!r.AtEnd()) {
    if (!c.text.empty()) c.text += ' ';
    const int column = r.Column();
    const std::string word = r.Next("an action").text;
    c.text += word;
    std::size_t from = 0;
    while (from <= word.size()) {
      std::size_t comma = word.find(',', from);
      const std::string piece =
          word.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (!piece.empty()) {
        if (action.empty()) actionColumn = column + static_cast<int>(from);
        action += (action.empty() ? "" : " ") + piece;
      }
      if (comma == std::string::npos) break;
      check();
      from = comma + 1;
    }
  }
  check();
  if (c.text.empty()) Fail(r.Column(), "expected the installer's actions");
}

void ReadStage(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Stage;
  c.text = r.Choose({"alternate", "built"}, "the build to stage") == 0 ? "alternate" : "built";
}

void ReadClient(LineReader& r, Command& c, const Vocabulary&) {
  c.a = r.Number("AC-link client type", 1, 2);
  c.op =
      r.Choose({"attach", "detach"}, "attach or detach") == 0 ? Op::ClientAttach : Op::ClientDetach;
}

void ReadHold(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Hold;
  c.text = r.Choose({"modemfifo", "aclink"}, "the mutex") == 0 ? "modemfifo" : "aclink";
  r.Expect("for");
  c.a = static_cast<std::int64_t>(r.Duration("hold duration"));
}

void ReadBacklight(LineReader& r, Command& c, const Vocabulary&) {
  switch (r.Choose({"request", "cancel", "level", "policy", "hold"}, "a backlight action")) {
    case 0:
      c.op = Op::BacklightRequest;
      c.a = -1;
      if (r.Accept("level")) c.a = r.Number("backlight level", 0, 0xFFFF);
      break;
    case 1:
      c.op = Op::BacklightCancel;
      break;
    case 2:
      c.op = Op::BacklightLevel;
      c.a = r.Number("backlight level", 0, 0xFFFF);
      break;
    case 3:
      c.op = Op::BacklightPolicy;
      c.a = static_cast<std::int64_t>(r.Choose({"ac", "battery"}, "the power source"));
      c.b = On(r);
      break;
    default:
      c.op = Op::BacklightHold;
      c.a = On(r);
      break;
  }
}

void ReadPage(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::PageByte;
  c.a = r.Number("page offset", 0, 4095);
  c.b = r.Number("byte value", 0, 255);
}

void ReadAc97Fault(LineReader& r, Command& c) {
  c.op = Op::Ac97Fault;
  int col = r.Column();
  c.text = r.Word("an AC97 fault");
  bool known = false;
  for (auto name : kAc97FaultNames) known = known || name == c.text;
  if (!known) {
    std::string list;
    for (auto name : kAc97FaultNames) list += (list.empty() ? "" : ", ") + std::string(name);
    Fail(col, "unknown AC97 fault '" + c.text + "' (" + list + ")" +
                  DidYouMean(c.text, std::vector<std::string>(std::begin(kAc97FaultNames),
                                                              std::end(kAc97FaultNames))));
  }
  c.a = On(r);
}

void ReadServiceFault(LineReader& r, Command& c, const Vocabulary& names) {
  c.op = Op::ServiceFault;
  int col = r.Column();
  c.text = r.Word("a service name such as CopyFileW");
  if (!names.services.empty() &&
      !std::binary_search(names.services.begin(), names.services.end(), c.text)) {
    const std::string near = cli::Suggest(c.text, names.services);
    Fail(col, "unknown service '" + c.text + "': not one the host can fail" +
                  (near.empty() ? " (e.g. CopyFileW, RegOpenKeyExW, ReadFile)"
                                : "; did you mean " + near + "?"));
  }
  switch (r.Choose({"never", "always", "next"}, "never, always or next")) {
    case 0:
      c.a = 0;
      break;
    case 1:
      c.a = 1;
      break;
    default:
      c.a = 2;
      c.b = r.AtEnd() ? 1 : r.Number("call count", 1, 1'000'000);
      break;
  }
}

void ReadFault(LineReader& r, Command& c, const Vocabulary& names) {
  if (r.Choose({"ac97", "service"}, "the kind of fault") == 0)
    ReadAc97Fault(r, c);
  else
    ReadServiceFault(r, c, names);
}

void ReadSay(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::Say;
  while (!r.AtEnd()) {
    if (!c.text.empty()) c.text += ' ';
    c.text += r.Next("text").text;
  }
}

void ReadWake(LineReader& r, Command& c, const Vocabulary&) {
  c.op = Op::WakeAfter;
  if (!r.Accept("never")) {
    r.Expect("after");
    c.a = static_cast<std::int64_t>(r.Duration("suspend duration"));
  }
}

// A command's first word, and either the Op of a command that is that word
// alone or the reader of the rest.
struct Grammar {
  std::string_view word;
  Op op;
  Reader read;
};
constexpr Grammar kCommands[] = {
    {"boot", Op::Boot, nullptr},
    {"shutdown", Op::Shutdown, nullptr},
    {"restart", Op::Restart, nullptr},
    {"plug", Op::PlugIn, ReadPlug},
    {"unplug", Op::Unplug, nullptr},
    {"charging", Op::Charging, ReadCharging},
    {"level", Op::Level, ReadLevel},
    {"backup", Op::BackupValue, ReadBackup},
    {"button", Op::ButtonPress, ReadButton},
    {"suspend", Op::Suspend, ReadSuspend},
    {"resume", Op::Resume, nullptr},
    {"clock", Op::Clock, ReadClock},
    {"poll", Op::Poll, ReadPoll},
    {"query", Op::QueryLifetime, ReadQuery},
    {"install", Op::Install, ReadInstall},
    {"quillon", Op::Quillon, ReadQuillon},
    {"stage", Op::Stage, ReadStage},
    {"client", Op::ClientAttach, ReadClient},
    {"hold", Op::Hold, ReadHold},
    {"backlight", Op::BacklightRequest, ReadBacklight},
    {"page", Op::PageByte, ReadPage},
    {"fault", Op::ServiceFault, ReadFault},
    {"say", Op::Say, ReadSay},
    {"wake", Op::WakeAfter, ReadWake},
    {"end", Op::End, nullptr},
};

}  // namespace

Command ReadCommand(LineReader& r, const Vocabulary& names,
                    const std::vector<std::string>& timing) {
  Command c;
  c.column = r.Column();
  const Token& head = r.Next("a command");
  const auto g = std::find_if(std::begin(kCommands), std::end(kCommands),
                              [&](const Grammar& g) { return g.word == head.text; });
  if (g == std::end(kCommands)) {
    // The words a line may start with after its timing, for the nearest;
    // the timing words last, so that a tie goes to a command.
    std::vector<std::string> words{"expect", "repeat"};
    for (const Grammar& k : kCommands) words.emplace_back(k.word);
    if (r.PeekIs("trace")) words.emplace_back("input");
    words.insert(words.end(), timing.begin(), timing.end());
    Fail(c.column, "unknown command '" + head.text + "'" +
                       (head.quoted ? std::string() : DidYouMean(head.text, words)));
  }
  c.op = g->op;
  if (g->read) g->read(r, c, names);
  r.ExpectEnd();
  return c;
}

}  // namespace sim::language
