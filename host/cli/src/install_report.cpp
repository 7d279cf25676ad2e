/*
 * Works out what an installer run really did to a device by setting the run's write trace against
 * the current registry and files. The constructor takes the state before the run, so the object
 * must exist before the installer starts; Changes compares that snapshot with a fresh look, while
 * Outcome and Status sum the run up. A fix counts as applied only if the trace names it and the
 * device still shows it.
 */
#include "cli/install_report.h"

#include <ceos/backend.h>
#include <ceseam/platform.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace cli {

namespace {

// Both paths are device paths; ceos::HostPath maps them to host files before anything is opened.
struct DriverFile {
  const wchar_t* source;
  const wchar_t* target;
};
// The installer's driver fix: where it takes each file from and puts it.
constexpr DriverFile kDrivers[] = {
    {L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll"},
    {L"\\My Documents\\uartdrv.ex_", L"\\Windows\\uartdrv.dll"},
};
// Compared whole with a trace line, so case and spacing must match the trace exactly.
constexpr const char* kDelayWrite = "set HKEY_LOCAL_MACHINE\\System\\StorageManager PNPUnloadDelay";

std::string Narrow(const wchar_t* text) {
  std::string s;
  for (; *text != 0; ++text) s += static_cast<char>(*text);  // the paths are ASCII
  return s;
}

// Gives no value when the key or value is missing or is not a four-byte REG_DWORD, so a caller can
// tell "absent" from a stored 0.
std::optional<std::uint32_t> UnloadDelay() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\StorageManager", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // size goes in as the room available and comes back as the bytes stored, which is why it is
  // checked again below.
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG rc = RegQueryValueExW(key, L"PNPUnloadDelay", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size);
  // Closed before the result is judged, so neither return leaks the key.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return std::nullopt;
  return value;
}

bool Wrote(const InstallerRun& run, const std::string& line) {
  for (const std::string& w : run.writes)
    if (w == line) return true;
  return false;
}

// The registry fix is in place: the installer wrote the value, and it is
// there to be read.
bool RegistryApplied(const InstallerRun& run) { return Wrote(run, kDelayWrite) && UnloadDelay(); }

// The driver files the installer put in place that still hold the bytes of
// their source.
std::size_t Copied(const InstallerRun& run, std::vector<bool>* each = nullptr) {
  std::size_t n = 0;
  for (const DriverFile& d : kDrivers) {
    // Rebuilds the trace's wording, for example "copy \My Documents\voltmon.ex_ ->
    // \Windows\voltmon.dll".
    const std::string move = Narrow(d.source).append(" -> ").append(Narrow(d.target));
    const bool placed = Wrote(run, "copy " + move) || Wrote(run, "move " + move);
    const auto after = InstallReport::Inspect(ceos::HostPath(d.target).string());
    // The kind test matters: without it, a source and target that are both missing would compare
    // as equal.
    const bool copied = placed && after.kind == InstallReport::FileState::Kind::File &&
                        after == InstallReport::Inspect(ceos::HostPath(d.source).string());
    n += copied ? 1 : 0;
    // One entry per driver, false ones included, so positions match kDrivers.
    if (each) each->push_back(copied);
  }
  return n;
}

}  // namespace

// Never fails outright: whatever goes wrong is recorded in the returned state. An empty or missing
// path gives the default state, and contents are read only for regular files.
InstallReport::FileState InstallReport::Inspect(const std::string& hostPath) {
  FileState s;
  if (hostPath.empty()) return s;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(hostPath, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return s;
  if (st.type() == std::filesystem::file_type::directory) return s.kind = FileState::Kind::Folder, s;
  if (st.type() != std::filesystem::file_type::regular) return s.kind = FileState::Kind::Other, s;
  std::FILE* f = std::fopen(hostPath.c_str(), "rb");
  if (f == nullptr) {
    // Saved at once, before another library call can overwrite errno.
    s.error = errno;
    return s.kind = FileState::Kind::Unreadable, s;
  }
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.bytes.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  s.kind = std::ferror(f) != 0 ? FileState::Kind::Unreadable : FileState::Kind::File;
  if (s.kind == FileState::Kind::Unreadable) s.error = EIO;
  std::fclose(f);
  return s;
}

// Snapshots are stored in kDrivers order, since Changes looks them up by the same index.
InstallReport::InstallReport() : delayBefore_(UnloadDelay()) {
  for (const DriverFile& d : kDrivers)
    targetsBefore_.push_back(Inspect(ceos::HostPath(d.target).string()));
}

std::vector<std::string> InstallReport::Changes(const InstallerRun& run) const {
  std::vector<std::string> lines;
  // Read before RegistryApplied, which is true only if the value can be read, so the dereference
  // below has a value to use.
  const std::optional<std::uint32_t> delay = UnloadDelay();
  if (RegistryApplied(run))
    lines.push_back("registry value written: HKEY_LOCAL_MACHINE\\System\\StorageManager "
                    "PNPUnloadDelay = " +
                    std::to_string(*delay));
  else if (delay != delayBefore_)
    lines.push_back("registry changed");
  else
    lines.push_back("registry unchanged");
  std::vector<bool> copied;
  Copied(run, &copied);
  for (std::size_t i = 0; i < std::size(kDrivers); ++i) {
    const std::string target = Narrow(kDrivers[i].target);
    const FileState after = Inspect(ceos::HostPath(kDrivers[i].target).string());
    std::string line;
    // A copy from the trace is reported even when the target already held the same bytes;
    // comparing snapshots alone would call that unchanged.
    if (copied[i])
      line = "file copied: " + Narrow(kDrivers[i].source) + " -> " + target;
    else if (after == targetsBefore_[i])
      line = target + " unchanged";
    else
      line = target + " changed";
    if (after.kind == FileState::Kind::Folder) line += " (a folder, not a driver file)";
    if (after.kind == FileState::Kind::Absent) line += " (missing)";
    lines.push_back(line);
  }
  return lines;
}

// Empty when no action was left. Two actions "a" and "b" give "2 actions were left over when the
// dialog ended: a, b".
std::string InstallReport::LeftOver(const InstallerRun& run) {
  if (run.leftOver.empty()) return {};
  std::string unused;
  for (const std::string& a : run.leftOver) unused += (unused.empty() ? "" : ", ") + a;
  const std::size_t n = run.leftOver.size();
  return std::to_string(n) + (n == 1 ? " action was" : " actions were") +
         " left over when the dialog ended: " + unused;
}

// Builds one line from what was applied, any error and the restart. With the registry value set
// and one file of two copied, and no errors or restart, it reads "outcome: the registry fix; only
// part of the driver fix (1 of 2 files) applied; no restart".
std::string InstallReport::Outcome(const InstallerRun& run) const {
  std::string applied;
  if (RegistryApplied(run)) applied = "the registry fix";
  const std::size_t copied = Copied(run);
  if (copied == std::size(kDrivers))
    applied += std::string(applied.empty() ? "" : " and ") + "the battery and serial driver fix";
  else if (copied > 0)
    applied += std::string(applied.empty() ? "" : "; ") + "only part of the driver fix (" +
               std::to_string(copied) + " of " + std::to_string(std::size(kDrivers)) + " files)";
  std::string outcome = applied.empty() ? "nothing applied" : applied + " applied";
  // Only the last error is quoted, and what was applied still follows it, since a failed run may
  // have changed something first.
  if (!run.errors.empty())
    outcome = "failed (\"" + run.errors.back() + "\"); " + outcome;
  else if (applied.empty() && !run.applyClicked)
    outcome += " (Apply was not pressed)";
  outcome += Wrote(run, "restart") ? "; the device restarts" : "; no restart";
  return "outcome: " + outcome;
}

// Exit status: an error or an unused action gives 1; a run that applied nothing but had neither
// gives 0.
int InstallReport::Status(const InstallerRun& run) {
  return run.errors.empty() && run.leftOver.empty() ? 0 : 1;
}

}  // namespace cli
