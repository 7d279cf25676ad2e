// The device adapter's installer commands (see device.h): `install` (the
// user's usual way through the dialog), `quillon` (the installer's own
// action list) and `stage` (a driver build put where the installer takes
// it from).  The device logs the installer's transcript; the outcome
// follows it as one event.
#include "run/device.h"

#include "run/run.h"

#include <filesystem>
#include <string>
#include <vector>

namespace sim::run {
namespace {

// The user ticks the fixes, presses the dialog's OK button, dismisses the
// message that follows (if any) and closes the dialog from its title bar.
std::vector<std::string> InstallActions(unsigned fixes) {
  std::vector<std::string> a;
  if (fixes & 1) a.push_back("check gps");
  if (fixes & 2) a.push_back("check battery");
  a.push_back("click apply");
  if (fixes) a.push_back("dismiss");
  a.push_back("title-ok");
  return a;
}

// What a transcript says the installer did.
struct Outcome {
  std::int64_t boxes = 0, registryWrites = 0, fileWrites = 0;
  bool restart = false;
  std::string applied;  // "the registry fix and driver files"
};

Outcome ReadTranscript(const std::string& transcript) {
  Outcome o;
  auto add = [&](const char* what) {
    if (o.applied.find(what) == std::string::npos)
      o.applied += std::string(o.applied.empty() ? "" : " and ") + what;
  };
  for (std::size_t i = 0; i < transcript.size();) {
    std::size_t j = transcript.find('\n', i);
    if (j == std::string::npos) j = transcript.size();
    const std::string l = transcript.substr(i, j - i);
    i = j + 1;
    if (l.rfind("message box ", 0) == 0 && l.find("\" closed with ") == std::string::npos)
      ++o.boxes;
    if (l == "write: restart") {
      o.restart = true;
    } else if (l.rfind("write: set ", 0) == 0) {
      ++o.registryWrites;
      add("the registry fix");
    } else if (l.rfind("write: ", 0) == 0) {
      ++o.fileWrites;
      // A file put in place, not the backup of the one it replaces.
      const bool placed = l.rfind("write: copy ", 0) == 0 || l.rfind("write: move ", 0) == 0;
      if (placed && (l.size() < 4 || l.compare(l.size() - 4, 4, ".bak") != 0)) add("driver files");
    }
  }
  return o;
}

void RunInstaller(Run& run, const std::vector<std::string>& actions, const std::string& line) {
  device::Device& dev = run.device();
  if (!dev.running() || dev.suspended()) {
    run.EmitError("scenario-error", "install: the device is off or asleep" + line, 0);
    return;
  }
  // The device logs the installer's transcript and the restart it asked for.
  std::string transcript;
  if (!dev.RunInstaller(actions, &transcript)) {
    run.EmitError("installer-error", "install: " + transcript + line, 0);
    return;
  }
  // The transcript's lines are events already (the device logged them, in
  // the order they happened); the outcome follows them.
  run.Flush();
  const Outcome o = ReadTranscript(transcript);
  const std::string applied = o.applied.empty() ? std::string("nothing") : o.applied;
  std::string text =
      "outcome: " + applied + " applied; " + (o.restart ? "the device restarted" : "no restart");
  run.Emit(EventKind::Install, std::move(text),
           {{"step", std::string("outcome")},
            {"applied", applied},
            {"registry_writes", o.registryWrites},
            {"file_writes", o.fileWrites},
            {"message_boxes", o.boxes},
            {"restart", o.restart}});
}

}  // namespace

void Install(Run& run, const Command& c) {
  RunInstaller(run, InstallActions(static_cast<unsigned>(c.a)), LineNote(c));
}

void Quillon(Run& run, const Command& c) { RunInstaller(run, {c.text}, LineNote(c)); }

void Stage(Run& run, const Command& c) {
  const std::string& which = c.text;
  std::filesystem::path build;
  if (which == "alternate")
    build = device::AlternateVoltmon();
  else if (which == "built")
    build = device::BuiltVoltmon();
  if (build.empty()) {
    run.EmitError("scenario-error",
                  "stage: no " + which + " build of voltmon in this tree" + LineNote(c), 0);
    return;
  }
  std::string why;
  if (!run.device().StageDriverBuild(build, &why)) {
    run.EmitError("scenario-error", "stage: " + why + LineNote(c), 0);
  } else {
    run.EmitInput("staged the " + which + " build in \\My Documents for the installer", "stage",
                  {New(which)});
  }
}

}  // namespace sim::run
