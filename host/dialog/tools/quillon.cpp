// quillon on the host: runs the installer against a device folder, with the
// user's actions from the command line (or the terminal), and reports what
// the user saw and what the run left on the device.
//
//   quillon --device DIR [--rom FILE] [--svg FILE] [--png FILE] [ACTION ...]
//
// A device folder holds registry.reg (REGEDIT4), rom.bin and fs/, the
// device's root ("\Windows" is fs/Windows), and romfs/, the files that come
// with the ROM, if it has any.  Registry changes are saved back
// to registry.reg at the end of the run.  Everything the arguments name is
// checked before the installer runs, so bad arguments change nothing.  The
// report ends with one outcome line: what was applied, and whether the
// device restarts.
//
// Exit status: 0 the run went as the actions said; 1 the installer reported
// an error, actions were left over when the dialog ended, or a result could
// not be written; 2 bad arguments (nothing was run).
#include <board/board.h>
#include <ceos/backend.h>
#include <cli/actions.h>
#include <cli/cli.h>
#include <dialog/render.h>
#include <dialog/runtime.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "quillon";

constexpr int kBatteryControl = 1001;
constexpr int kApplyControl = 1002;

struct DriverFile {
  const wchar_t* source;
  const wchar_t* target;
};
constexpr DriverFile kDrivers[] = {
    {L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll"},
    {L"\\My Documents\\uartdrv.ex_", L"\\Windows\\uartdrv.dll"},
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return cli::kExitFailed;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n(%s --help shows the options and actions)\n", kProgram,
               message.c_str(), kProgram);
  return cli::kExitUsage;
}

// What is at a path of the device: the installer may meet a folder, or
// something unreadable, where a driver file should be; the report says so
// instead of reading it as a file.
struct FileState {
  enum class Kind { Absent, File, Folder, Other, Unreadable } kind = Kind::Absent;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

FileState Inspect(const fs::path& p) {
  FileState s;
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return s;
  if (st.type() == fs::file_type::directory) return s.kind = FileState::Kind::Folder, s;
  if (st.type() != fs::file_type::regular) return s.kind = FileState::Kind::Other, s;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return s.kind = FileState::Kind::Unreadable, s;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.bytes.append(buf, n);
  s.kind = std::ferror(f) != 0 ? FileState::Kind::Unreadable : FileState::Kind::File;
  std::fclose(f);
  return s;
}

std::optional<DWORD> UnloadDelay() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\StorageManager", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG rc = RegQueryValueExW(key, L"PNPUnloadDelay", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return std::nullopt;
  return value;
}

// PNG is drawn into a file; for "-" the file is a temporary one, then copied
// to standard output.
bool WritePng(const dlg::DialogView& view, const std::string& path, std::string* error) {
  if (path != "-") return dlg::RenderPng(view, path, 2, error);
  std::string name = (fs::temp_directory_path() / "quillon-png-XXXXXX").string();
  const int fd = mkstemp(name.data());
  if (fd < 0) return *error = "cannot make a temporary file for the PNG image", false;
  close(fd);
  bool ok = dlg::RenderPng(view, name, 2, error);
  if (ok) {
    const FileState png = Inspect(name);
    ok = png.kind == FileState::Kind::File && cli::WriteOutput("-", png.bytes, error);
  }
  std::error_code ec;
  fs::remove(name, ec);
  return ok;
}

int Main(int argc, char** argv) {
  CLI::App app{"Runs the installer on the device in DIR (registry.reg, rom.bin, fs/).", kProgram};
  app.set_version_flag("--version", [] {
    return cli::VersionText(kProgram,
#ifdef QUILLON_BUILT_VOLTMON
                            QUILLON_BUILT_VOLTMON
#else
                            ""
#endif
    );
  });
  std::string device, romFile, actionList, svgFile, pngFile;
  bool interactive = false, quiet = false;
  std::vector<std::string> actionArgs;
  app.add_option("--device", device, "the device folder")->required()->type_name("DIR");
  app.add_option("--rom", romFile, "the ROM image (default DIR/rom.bin)")->type_name("FILE");
  app.add_option("--actions", actionList, "actions separated by commas, after the ACTION arguments")
      ->type_name("LIST");
  app.add_flag("--interactive", interactive, "read actions from the terminal instead");
  app.add_option("--svg", svgFile, "draw the dialog as it was last shown, as SVG ('-': stdout)")
      ->type_name("FILE");
  app.add_option("--png", pngFile, "the same as a PNG image ('-': stdout)")->type_name("FILE");
  app.add_flag("--quiet,-q", quiet, "print only the message boxes and the outcome");
  app.add_option("actions", actionArgs, "what the user does, in order (see below)");
  app.footer(
      "actions:\n"
      "  check ID | uncheck ID | click ID   a control: 1000 (gps), 1001 (battery), 1002 (apply)\n"
      "  dismiss                            press OK in the message box\n"
      "  title-ok | cancel                  close the dialog with its title-bar OK, or Escape\n"
      "  tab | space                        move the focus, press the focused control\n"
      "\"check gps\" may be one argument or two; one argument may hold several, with commas.\n"
      "\n"
      "example: quillon --device dev \"check gps\" \"click apply\" dismiss");
  if (int status = cli::Parse(app, argc, argv); status >= 0) return status;

  // ---- everything is checked before the device is touched ----
  if (interactive && (!actionArgs.empty() || !actionList.empty()))
    return UsageError("--interactive takes no actions from the command line");
  if (!pngFile.empty() && !dlg::PngSupported())
    return UsageError("PNG output is not built into this quillon (needs cairo); use --svg");
  std::string error;
  if (!svgFile.empty() && !cli::CheckOutputPath("--svg", svgFile, &error)) return UsageError(error);
  if (!pngFile.empty() && !cli::CheckOutputPath("--png", pngFile, &error)) return UsageError(error);
  if (svgFile == "-" && pngFile == "-")
    return UsageError("--svg and --png cannot both write to standard output");
  // With an image on standard output, the report goes to standard error.
  std::FILE* report = (svgFile == "-" || pngFile == "-") ? stderr : stdout;

  auto actions =
      cli::ParseActionArguments(actionArgs, "argument", cli::InstallerControls(), &error);
  if (!actions) return UsageError(error);
  if (!actionList.empty()) {
    // Counted by item of the list, as arguments are.
    std::vector<std::string> items(1);
    for (char c : actionList) {
      if (c == ',' || c == ';' || c == '\n')
        items.emplace_back();
      else
        items.back() += c;
    }
    auto more =
        cli::ParseActionArguments(items, "--actions item", cli::InstallerControls(), &error);
    if (!more) return UsageError(error);
    actions->insert(actions->end(), more->begin(), more->end());
  }

  const fs::path folder = device;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Fail("no such device folder: " + device);
  const fs::path registryFile = folder / "registry.reg";
  const fs::path root = folder / "fs";
  const fs::path rom = romFile.empty() ? folder / "rom.bin" : fs::path(romFile);
  if (!fs::is_regular_file(registryFile, ec))
    return Fail(device + " is not a device folder: no registry.reg");
  if (!fs::is_directory(root, ec)) return Fail(device + " is not a device folder: no fs/ folder");
  const FileState romImage = Inspect(rom);
  if (romImage.kind != FileState::Kind::File)
    return Fail("cannot read the ROM image " + rom.string() +
                (romImage.kind == FileState::Kind::Folder ? ": it is a folder" : ""));

  if (!ceos::LoadRegistryFile(registryFile, &error)) return Fail(error);
  if (!board::LoadRom(std::vector<std::uint8_t>(romImage.bytes.begin(), romImage.bytes.end()),
                      &error))
    return Fail(rom.string() + ": " + error);
  ceos::SetDeviceRoot(root);
  // The files that come with the device's ROM, if its folder says which.
  if (fs::is_directory(folder / "romfs", ec)) ceos::SetRomFilesRoot(folder / "romfs");

  const std::string registryBefore = ceos::SaveRegistryText();
  const std::optional<DWORD> delayBefore = UnloadDelay();
  std::vector<FileState> targetsBefore;
  for (const DriverFile& d : kDrivers) targetsBefore.push_back(Inspect(ceos::HostPath(d.target)));

  // Writing a value or a file that is already there changes nothing visible,
  // so the calls are counted as well.
  const std::uint64_t setsBefore = ceos::CallCount("RegSetValueExW");
  const std::uint64_t copiesBefore = ceos::CallCount("CopyFileW");

  // ---- the run ----
  std::optional<dlg::DialogView> lastView;
  std::optional<bool> batteryOffered;
  bool applyClicked = false;
  std::vector<std::string> errors;  // texts of the "Error" message boxes
  dlg::EventSink sink = [&](const dlg::Event& e) {
    if (e.view) lastView = e.view;
    if (e.kind == dlg::Event::Kind::DialogShown && e.view) {
      for (const dlg::ControlView& c : e.view->controls)
        if (c.id == kBatteryControl) batteryOffered = c.visible;
      if (batteryOffered == false)
        std::fprintf(report,
                     "the battery and serial driver fix is not offered: this device's ROM does "
                     "not have the build tag it is for\n");
    }
    if (e.kind == dlg::Event::Kind::Clicked && e.id == kApplyControl) applyClicked = true;
    if (e.kind == dlg::Event::Kind::MessageBoxShown && e.caption == L"Error")
      errors.push_back(dlg::Narrow(e.text));
    // Quiet runs still show every message box: it is what the user saw.
    if (!quiet || e.kind == dlg::Event::Kind::MessageBoxShown)
      std::fprintf(report, "%s\n", dlg::Describe(e).c_str());
  };
  // The changes the installer makes to the device (files, registry, the
  // restart), shown among its message boxes in the order they happen.
  if (!quiet)
    ceos::SetWriteTrace(
        [report](const std::string& line) { std::fprintf(report, "write: %s\n", line.c_str()); });
  std::size_t leftOver = 0;
  if (interactive) {
    dlg::TerminalSource source(std::cin, std::cout, cli::InstallerControls());
    dlg::RunApplication(source, sink);
  } else {
    dlg::ScriptSource source(*actions);
    dlg::RunApplication(source, sink);
    leftOver = source.Remaining();
  }
  ceos::SetWriteTrace({});
  std::fflush(report);

  // ---- what the run left on the device ----
  int status = cli::kExitOk;
  std::optional<DWORD> delayAfter = UnloadDelay();
  const bool valueSet = ceos::CallCount("RegSetValueExW") > setsBefore;
  const bool filesCopied = ceos::CallCount("CopyFileW") >= copiesBefore + std::size(kDrivers);
  const bool registryApplied = delayAfter && (delayAfter != delayBefore || valueSet);
  if (!quiet) {
    if (registryApplied)
      std::fprintf(report,
                   "registry value written: HKEY_LOCAL_MACHINE\\System\\StorageManager "
                   "PNPUnloadDelay = %u\n",
                   static_cast<unsigned>(*delayAfter));
    else
      std::fprintf(report, "registry unchanged\n");
  }
  std::size_t copied = 0;
  for (std::size_t i = 0; i < std::size(kDrivers); ++i) {
    const std::string target = dlg::Narrow(kDrivers[i].target);
    const FileState after = Inspect(ceos::HostPath(kDrivers[i].target));
    const FileState source = Inspect(ceos::HostPath(kDrivers[i].source));
    const bool isCopy = after.kind == FileState::Kind::File && after == source;
    std::string line;
    if (isCopy && (after != targetsBefore[i] || filesCopied)) {
      ++copied;
      line = "file copied: " + dlg::Narrow(kDrivers[i].source) + " -> " + target;
    } else if (after == targetsBefore[i]) {
      line = target + " unchanged";
    } else {
      line = target + " changed";
    }
    if (after.kind == FileState::Kind::Folder) line += " (a folder, not a driver file)";
    if (after.kind == FileState::Kind::Absent) line += " (missing)";
    if (!quiet) std::fprintf(report, "%s\n", line.c_str());
  }
  const bool restart = ceos::RebootRequests() > 0;

  if (ceos::SaveRegistryText() != registryBefore && !ceos::SaveRegistryFile(registryFile, &error))
    status = Fail("cannot save the registry: " + error);

  if (!svgFile.empty() || !pngFile.empty()) {
    if (!lastView) {
      status = Fail("the dialog was never shown; nothing to draw");
    } else {
      if (!svgFile.empty() && !cli::WriteOutput(svgFile, dlg::RenderSvg(*lastView), &error))
        status = Fail(error);
      if (!pngFile.empty() && !WritePng(*lastView, pngFile, &error)) status = Fail(error);
    }
  }

  if (leftOver > 0) {
    std::string unused;
    for (std::size_t i = actions->size() - leftOver; i < actions->size(); ++i)
      unused += (unused.empty() ? "" : ", ") + (*actions)[i].text;
    status = Fail(std::to_string(leftOver) + (leftOver == 1 ? " action was" : " actions were") +
                  " left over when the dialog ended: " + unused);
  }
  if (!errors.empty()) status = cli::kExitFailed;

  // ---- the outcome, in one line ----
  std::string applied;
  if (registryApplied) applied = "the registry fix";
  if (copied == std::size(kDrivers))
    applied += std::string(applied.empty() ? "" : " and ") + "the battery and serial driver fix";
  else if (copied > 0)
    applied += std::string(applied.empty() ? "" : "; ") + "only part of the driver fix (" +
               std::to_string(copied) + " of " + std::to_string(std::size(kDrivers)) +
               " files)";
  std::string outcome = applied.empty() ? "nothing applied" : applied + " applied";
  if (!errors.empty())
    outcome = "failed (\"" + errors.back() + "\"); " + outcome;
  else if (applied.empty() && !applyClicked)
    outcome += " (Apply was not pressed)";
  outcome += restart ? "; the device restarts" : "; no restart";
  std::fprintf(report, "outcome: %s\n", outcome.c_str());
  std::fflush(report);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return cli::RunMain(kProgram, Main, argc, argv); }
