// The names the host defines for the scenario language (DeviceVocabulary
// of sim/runner.h): the services its fault injection knows, and the actions
// the installer's dialog takes, checked against its compiled resources.
//
// Calls the host's fault injection (ceos/backend.h) and, where the build
// has the installer, the dialog framework and the shared installer actions.
#include "sim/runner.h"

#include <ceos/backend.h>

#ifdef SIM_HAVE_INSTALLER
#include <cli/actions.h>
#include <dialog/resources.h>
#include <dialog/runtime.h>

#include "resource.h"  // the installer's dialog and control ids
#endif

#include <memory>
#include <set>
#include <string>

namespace sim {

Vocabulary DeviceVocabulary() {
  Vocabulary v;
  v.services = ceos::FaultServices();
#ifdef SIM_HAVE_INSTALLER
  // The controls of the installer's dialog as its resources define them;
  // without the compiled resources (a program moved away from its build),
  // the control names still are checked, numbers are not.
  auto ids = std::make_shared<std::set<int>>();
  std::string ignored;
  if (auto res = dlg::ReadResFile(SIM_QUILLON_RES, &ignored)) {
    if (const dlg::Resource* r =
            dlg::FindResource(*res, dlg::kRtDialog, dlg::ResId{std::uint16_t{IDD_PATCH_DIALOG}})) {
      if (auto t = dlg::ParseDialog(r->data, &ignored))
        for (const dlg::DialogItem& item : t->items) ids->insert(item.id);
    }
  }
  v.installerAction = [ids](const std::string& text, std::string* error) {
    auto action = dlg::ParseAction(text, cli::InstallerControls(), error);
    if (!action) return false;
    const bool namesControl = action->kind == dlg::Action::Kind::Check ||
                              action->kind == dlg::Action::Kind::Uncheck ||
                              action->kind == dlg::Action::Kind::Click;
    if (namesControl && !ids->empty() && ids->count(action->id) == 0) {
      std::string list;
      for (int id : *ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
      *error = "the installer's dialog has no control " + std::to_string(action->id) +
               " (its controls: " + list + "; by name: gps, battery, apply)";
      return false;
    }
    return true;
  };
#endif
  return v;
}

}  // namespace sim
