// Running the installer on the device: its program image is loaded once into
// the process (as the device's loader would start the program) and the
// dialog framework runs its application object with the given user actions.
// A restart it asks for ends the program's run at the call; the device then
// restarts.
#include <dlfcn.h>

#include <mutex>

#include <ceos/backend.h>

#include "internal.h"

#ifdef DEVICE_QUILLON_APP
#include <cli/controls.h>
#include <dialog/runtime.h>
#endif

namespace device {

#ifdef DEVICE_QUILLON_APP
namespace {

// The program's image stays loaded: its application object carries no state
// from one run to the next, and the framework finds the program's resources
// once per process.
void* ProgramImage(std::string* error) {
  static std::once_flag once;
  static void* image = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    image = dlopen(DEVICE_QUILLON_APP, RTLD_NOW | RTLD_GLOBAL);
    if (image == nullptr) {
      const char* why = dlerror();
      failure = why != nullptr ? why : "cannot load the installer";
    }
  });
  if (image == nullptr) *error = failure;
  return image;
}

}  // namespace
#endif

bool Device::RunInstaller(const std::vector<std::string>& actions, std::string* transcript,
                          InstallerRun* run) {
  std::string ignored;
  if (transcript == nullptr) transcript = &ignored;
  transcript->clear();
  InstallerRun unused;
  if (run == nullptr) run = &unused;
  *run = InstallerRun{};
  Impl& d = *impl_;
  if (!d.running || d.suspended) {
    *transcript = "the device is not running";
    return false;
  }
#ifdef DEVICE_QUILLON_APP
  const dlg::NameTable& names = cli::InstallerControls();
  std::vector<dlg::Action> script;
  for (const std::string& text : actions) {
    std::string error;
    auto parsed = dlg::ParseActions(text, names, &error);
    if (!parsed) {
      *transcript = "bad installer action \"";
      transcript->append(text).append("\": ").append(error);
      return false;
    }
    script.insert(script.end(), parsed->begin(), parsed->end());
  }
  std::string error;
  if (ProgramImage(&error) == nullptr) {
    *transcript = error;
    d.Log(EventKind::Error, {}, "installer: " + error);
    return false;
  }
  // One transcript, in the order things happened: what the user saw and what
  // the program wrote to the device's files and registry.
  // The device's log gets what happened up to the restart request before the
  // request itself, so that it too keeps the order.
  dlg::ScriptSource source(script);
  std::size_t logged = 0;
  auto logSoFar = [&] {
    if (transcript->size() > logged) d.Log(EventKind::Installer, {}, transcript->substr(logged));
    logged = transcript->size();
  };
  ceos::SetWriteTrace([&](const std::string& line) {
    transcript->append("write: ").append(line).append("\n");
    run->writes.push_back(line);
    if (line == "restart") logSoFar();
  });
  dlg::RunApplication(source, [transcript, run](const dlg::Event& event) {
    transcript->append(dlg::Describe(event)).append("\n");
    if (event.kind == dlg::Event::Kind::MessageBoxShown && event.caption == L"Error")
      run->errorBoxes.push_back(dlg::Narrow(event.text));
    if (event.kind == dlg::Event::Kind::Clicked && event.id == IDC_APPLY) run->applyClicked = true;
  });
  ceos::SetWriteTrace({});
  const std::size_t left = source.Remaining();
  for (std::size_t i = script.size() - left; i < script.size(); ++i)
    run->leftOver.push_back(script[i].text);
  logSoFar();
  Step();
  return true;
#else
  (void)actions;
  *transcript = "this build has no installer";
  return false;
#endif
}

}  // namespace device
