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
// not be written; 2 bad arguments or a device folder, ROM or registry that
// cannot be used (nothing was run, nothing written).  The report of the run
// is the one voltmon-device install gives (cli/install_report.h).
#include <board/board.h>
#include <ceos/backend.h>
#include <cli/actions.h>
#include <cli/cli.h>
#include <cli/install_report.h>
#include <cli/outputs.h>
#include <dialog/render.h>
#include <dialog/runtime.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "quillon";

constexpr int kBatteryControl = IDC_PATCH_BATTERY_SERIAL;
constexpr int kApplyControl = IDC_APPLY;

using FileState = cli::InstallReport::FileState;

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return cli::kExitFailed;
}

int UsageError(const std::string& message) { return cli::UsageError(kProgram, message); }

// Why a file cannot be read, in a message's words.
std::string WhyUnreadable(const FileState& s) {
  switch (s.kind) {
    case FileState::Kind::Absent:
      return std::strerror(ENOENT);
    case FileState::Kind::Folder:
      return "it is a folder";
    case FileState::Kind::Other:
      return "not a file";
    case FileState::Kind::Unreadable:
      return std::strerror(s.error != 0 ? s.error : EIO);
    case FileState::Kind::File:
      break;
  }
  return {};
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
    const FileState png = cli::InstallReport::Inspect(name);
    ok = png.kind == FileState::Kind::File && cli::WriteOutput("-", png.bytes, error);
  }
  std::error_code ec;
  fs::remove(name, ec);
  return ok;
}

int Main(int argc, char** argv) {
  CLI::App app{"Runs the installer on the device in DIR (registry.reg, rom.bin, fs/).", kProgram};
  cli::Setup(app);
  cli::SetVersion(app, kProgram,
#ifdef QUILLON_BUILT_VOLTMON
                  QUILLON_BUILT_VOLTMON
#else
                  ""
#endif
  );
  std::string device, romFile, actionList, svgFile, pngFile;
  bool interactive = false, quiet = false;
  std::vector<std::string> actionArgs;
  app.add_option("--device", device, "the device folder")->required()->type_name("DIR");
  app.add_option("--rom", romFile, "the ROM image (default DIR/rom.bin)")->type_name("FILE");
  app.add_option("--actions", actionList, "actions separated by commas, after the ACTION arguments")
      ->type_name("LIST");
  app.add_flag("--interactive", interactive, "read actions from the terminal instead");
  app.add_option("--svg", svgFile,
                 "draw the dialog as it was last shown, as SVG ('-': standard output)")
      ->type_name("FILE");
  app.add_option("--png", pngFile, "the same as a PNG image ('-': standard output)")
      ->type_name("FILE");
  app.add_flag("--quiet,-q", quiet, "print only the message boxes and the outcome");
  app.add_option("actions", actionArgs, "what the user does, in order (see below)")
      ->type_name("ACTION");
  app.footer(
      "actions:\n"
      "  check ID | uncheck ID | click ID   a control: 1000 (gps), 1001 (battery), 1002 (apply)\n"
      "  dismiss                            press OK in the message box\n"
      "  title-ok | cancel                  close the dialog with its title-bar OK, or Escape\n"
      "  tab | space                        move the focus, press the focused control\n"
      "\"check gps\" may be one argument or two; one argument may hold several, with commas.\n"
      "\n"
      "Exit status: 0 done; 1 the installer showed an error, actions were left over\n"
      "or a file could not be written; 2 bad arguments or device (nothing was run).\n"
      "\n"
      "example: quillon --device dev \"check gps\" \"click apply\" dismiss");
  if (int status = cli::Parse(app, argc, argv); status >= 0) return status;

  // ---- everything is checked before the device is touched ----
  if (interactive && (!actionArgs.empty() || !actionList.empty()))
    return UsageError("--interactive takes no actions from the command line");
  if (!pngFile.empty() && !dlg::PngSupported())
    return UsageError("PNG output is not built into this quillon (needs cairo); use --svg");
  std::string error;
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
  if (!fs::is_directory(folder, ec)) return UsageError("no such device folder: " + device);
  const fs::path registryFile = folder / "registry.reg";
  const fs::path root = folder / "fs";
  const fs::path rom = romFile.empty() ? folder / "rom.bin" : fs::path(romFile);
  if (!fs::is_regular_file(registryFile, ec))
    return UsageError(device + " is not a device folder: no registry.reg");
  if (!fs::is_directory(root, ec))
    return UsageError(device + " is not a device folder: no fs/ folder");
  const FileState romImage = cli::InstallReport::Inspect(rom.string());
  if (romImage.kind != FileState::Kind::File)
    return UsageError("cannot read the ROM image " + rom.string() + ": " + WhyUnreadable(romImage));

  // The images may go anywhere but over what the run reads: the device
  // folder (its registry is saved back) and the ROM image.
  std::vector<cli::Output> outputs;
  if (!svgFile.empty()) outputs.push_back({"--svg", svgFile});
  if (!pngFile.empty()) outputs.push_back({"--png", pngFile});
  std::vector<cli::Input> inputs = {{folder, "the device folder " + device, true},
                                    {rom, "the ROM image " + rom.string(), false}};
  if (!cli::CheckOutputs(outputs, inputs, &error)) return UsageError(error);
  // With an image on standard output, the report goes to standard error.
  std::FILE* report = (svgFile == "-" || pngFile == "-") ? stderr : stdout;

  if (!ceos::LoadRegistryFile(registryFile, &error)) return UsageError(error);
  if (!board::LoadRom(std::vector<std::uint8_t>(romImage.bytes.begin(), romImage.bytes.end()),
                      &error))
    return UsageError(rom.string() + ": " + error);
  ceos::SetDeviceRoot(root);
  // The files that come with the device's ROM, if its folder says which.
  if (fs::is_directory(folder / "romfs", ec)) ceos::SetRomFilesRoot(folder / "romfs");

  const std::string registryBefore = ceos::SaveRegistryText();
  const cli::InstallReport before;

  // ---- the run ----
  std::optional<dlg::DialogView> lastView;
  std::optional<bool> batteryOffered;
  cli::InstallerRun run;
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
    if (e.kind == dlg::Event::Kind::Clicked && e.id == kApplyControl) run.applyClicked = true;
    if (e.kind == dlg::Event::Kind::MessageBoxShown && e.caption == L"Error")
      run.errors.push_back(dlg::Narrow(e.text));
    // Quiet runs still show every message box: it is what the user saw.
    if (!quiet || e.kind == dlg::Event::Kind::MessageBoxShown)
      std::fprintf(report, "%s\n", dlg::Describe(e).c_str());
  };
  // The changes the installer makes to the device (files, registry, the
  // restart), shown among its message boxes in the order they happen.
  ceos::SetWriteTrace([&](const std::string& line) {
    run.writes.push_back(line);
    if (!quiet) std::fprintf(report, "write: %s\n", line.c_str());
  });
  if (interactive) {
    dlg::TerminalSource source(std::cin, std::cout, cli::InstallerControls());
    dlg::RunApplication(source, sink);
  } else {
    dlg::ScriptSource source(*actions);
    dlg::RunApplication(source, sink);
    for (std::size_t i = actions->size() - source.Remaining(); i < actions->size(); ++i)
      run.leftOver.push_back((*actions)[i].text);
  }
  ceos::SetWriteTrace({});
  std::fflush(report);

  // ---- what the run left on the device ----
  int status = cli::InstallReport::Status(run);
  if (!quiet)
    for (const std::string& line : before.Changes(run)) std::fprintf(report, "%s\n", line.c_str());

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
  if (const std::string left = cli::InstallReport::LeftOver(run); !left.empty()) Fail(left);

  // ---- the outcome, in one line ----
  std::fprintf(report, "%s\n", before.Outcome(run).c_str());
  std::fflush(report);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return cli::RunMain(kProgram, Main, argc, argv); }
