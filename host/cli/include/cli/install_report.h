// What an installer run left on the device, told alike by every host
// program that runs the installer (quillon on a device folder,
// voltmon-device install on a running device): the registry value, each
// driver file, the actions left over when the dialog ended, and one outcome
// line with what was applied and whether the device restarts.
//
// The report is taken from the host OS as the installer saw it: the
// registry and files of the device that ceos has open (the state before the
// run is read when the report is made), and the run's own record of what it
// wrote, which message boxes said "Error" and which actions it never took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// What the run did, as the dialog framework and the host OS's write trace
// showed it.
struct InstallerRun {
  std::vector<std::string> writes;    // "set HKEY_...", "copy \A -> \B", "restart", in order
  std::vector<std::string> errors;    // texts of the "Error" message boxes
  bool applyClicked = false;          // the dialog's Apply (OK) button was pressed
  std::vector<std::string> leftOver;  // actions not taken when the dialog ended
};

class InstallReport {
 public:
  // Reads the state the report compares with: call before the run.
  InstallReport();

  // What the run left: "registry value written: ..." or "registry
  // unchanged", then a line for each driver file ("file copied: \A -> \B",
  // "\B unchanged", "\B changed", noting a folder or a missing file).
  std::vector<std::string> Changes(const InstallerRun& run) const;
  // "2 actions were left over when the dialog ended: dismiss, check gps", or
  // empty.
  static std::string LeftOver(const InstallerRun& run);
  // "outcome: the registry fix applied; the device restarts", ...
  std::string Outcome(const InstallerRun& run) const;
  // 1 when the installer showed an error or actions were left over, else 0.
  static int Status(const InstallerRun& run);

  // What is at a host path: the installer may meet a folder, or something
  // unreadable, where a driver file should be.
  struct FileState {
    enum class Kind { Absent, File, Folder, Other, Unreadable } kind = Kind::Absent;
    std::string bytes;
    int error = 0;  // errno of a file that could not be read
    bool operator==(const FileState&) const = default;
  };
  static FileState Inspect(const std::string& hostPath);

 private:
  std::optional<std::uint32_t> delayBefore_;
  std::vector<FileState> targetsBefore_;
};

}  // namespace cli
