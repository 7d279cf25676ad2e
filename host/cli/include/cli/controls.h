// The installer's dialog controls by the names its users and scenarios may
// give them, the one list that quillon, voltmon-device, the simulated device
// and the simulator take installer actions by.  Their numbers are the
// installer's own (resource.h); a control number that is not among them
// names nothing in the dialog.  (Header only, without the command-line
// library, so that the device library can use it too.)
#pragma once

#include <map>
#include <string>

#include "resource.h"  // the installer's resource ids

namespace cli {

// Names to control ids: the resource names and the short ones.  The same
// type as dlg::NameTable.
inline const std::map<std::string, int, std::less<>>& InstallerControls() {
  static const std::map<std::string, int, std::less<>> names = {
      {"IDC_PATCH_GPS", IDC_PATCH_GPS}, {"IDC_PATCH_BATTERY_SERIAL", IDC_PATCH_BATTERY_SERIAL},
      {"IDC_APPLY", IDC_APPLY},         {"gps", IDC_PATCH_GPS},
      {"battery", IDC_PATCH_BATTERY_SERIAL}, {"apply", IDC_APPLY},
  };
  return names;
}

}  // namespace cli
