// voltmon-device: makes device folders, boots them and installs onto them.
//
//   voltmon-device create FOLDER [--rom-tag TAG|none] [--voltmon DLL] [--ram-drivers]
//                                [--stage DLL]
//   voltmon-device boot FOLDER [--refreshes N]
//   voltmon-device install FOLDER ACTION...
//
// "boot" powers the device on, boots it, makes N status refreshes (default
// 25, past the driver's warm-up), prints the event log and the last status
// as the simulator's timeline shows them (virtual time, kind, text; a status
// row), and shuts it down again (which saves the registry and the page).  It
// also says how long the refreshes took in wall time.  "install" checks the
// user actions ("check gps", "click apply", "dismiss", ...) first, then boots
// the device, runs the installer, lets a restart it asks for happen, and
// shuts the device down, then reports the run as quillon does (what it left
// on the device, the actions left over, one outcome line) with the same exit
// status.
//
// Exit status: 0 done; 1 the work failed (the installer showed an error or
// actions were left over, a device could not be made); 2 bad arguments or a
// folder that is no device (nothing was run or touched).
#include <ceos/backend.h>
#include <cli/actions.h>
#include <cli/cli.h>
#include <cli/install_report.h>
#include <device/device.h>
#include <drivers/driver_module.h>
#include <sim/runner.h>
#include <sim/timeline.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kProgram = "voltmon-device";

int Fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return cli::kExitFailed;
}

int UsageError(const std::string& message, std::string_view command = {}) {
  return cli::UsageError(kProgram, message, command);
}

// The device's log as the simulator's timeline shows it: its table, one row
// per event (a transcript's lines a row each).
void PrintEvent(sim::Sink& table, const device::Event& e) {
  const std::string text = sim::DeviceEventText(e);
  sim::Event row;
  row.at = e.atNs / 1'000'000;
  row.kind = sim::MapKind(e.kind);
  std::size_t start = 0;
  do {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start || start == 0) {
      row.text = text.substr(start, end - start);
      table.OnEvent(row);
    }
    start = end + 1;
  } while (start < text.size());
  std::fflush(stdout);
}

// A driver build is a library that loads and exports the stream entry points
// the device manager calls (without a prefix, as the default registry says).
bool CheckDriverBuild(const std::string& option, const std::string& file, std::string* error) {
  std::string why;
  std::unique_ptr<drivers::DriverModule> module =
      drivers::DriverModule::Load(file, &why, drivers::DriverModule::Copy::ByPath);
  if (!module) {
    *error = option + " " + file + " is not a driver build: " + why;
    return false;
  }
  std::string missing;
  for (const char* entry :
       {"Init", "Deinit", "Open", "Close", "IOControl", "PowerUp", "PowerDown"}) {
    if (module->Symbol(entry) == nullptr)
      missing += std::string(missing.empty() ? "" : ", ") + entry;
  }
  if (!missing.empty()) {
    *error = option + " " + file + " is not a driver build: it does not export " + missing;
    return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  CLI::App app{"Makes simulated device folders, boots them and installs onto them.", kProgram};
  cli::Setup(app);
  cli::SetVersion(app, kProgram, device::BuiltVoltmon());
  app.require_subcommand(1);
  app.footer(
      "A device folder holds registry.reg, rom.bin, page.bin, fs/ (the device's root)\n"
      "and romfs/ (the files that come with the ROM).\n"
      "'voltmon-device COMMAND --help' shows a command's options.\n"
      "Exit status: 0 done; 1 the work failed (the installer showed an error, actions\n"
      "were left over); 2 bad arguments or no device in FOLDER (nothing was run).");

  std::string folder;
  device::CreateOptions create;
  std::string voltmonDll, stagedDll, refreshesText = "25";
  std::vector<std::string> actionArgs;

  CLI::App* createCmd = app.add_subcommand("create", "make a default device in FOLDER");
  createCmd->add_option("folder", folder, "the new device's folder (missing or empty)")
      ->required()
      ->type_name("FOLDER");
  createCmd->add_option("--rom-tag", create.romTag,
                        "the ROM's build tag (8 ASCII characters), or 'none' for a ROM\n"
                        "without one; default: the tag the installer looks for")
      ->type_name("TAG");
  createCmd->add_option("--voltmon", voltmonDll,
                        "the battery driver build installed as \\Windows\\voltmon.dll;\n"
                        "default: the one built with this tree")
      ->type_name("DLL");
  bool ramDrivers = false;
  createCmd->add_flag("--ram-drivers", ramDrivers,
                      "the battery and serial drivers as RAM files in fs/Windows;\n"
                      "default: they come with the ROM (romfs/Windows)");
  createCmd->add_option("--stage", stagedDll,
                        "also stage this driver build (and the serial driver) in\n"
                        "\\My Documents, where the installer takes them from")
      ->type_name("DLL");

  CLI::App* bootCmd = app.add_subcommand(
      "boot", "boot the device in FOLDER, refresh its status, show its log, shut it down");
  bootCmd->add_option("folder", folder, "the device's folder")->required()->type_name("FOLDER");
  constexpr unsigned long long kMaxRefreshes = 1000000;
  bootCmd
      ->add_option("--refreshes", refreshesText,
                   "status refreshes after the boot, 0 to 1000000 (default 25)")
      ->type_name("N");

  CLI::App* installCmd = app.add_subcommand(
      "install", "boot the device in FOLDER, run the installer with the user's ACTIONs, restart");
  installCmd->add_option("folder", folder, "the device's folder")->required()->type_name("FOLDER");
  installCmd
      ->add_option("actions", actionArgs,
                   "what the user does: check ID, uncheck ID, click ID (gps, battery, apply,\n"
                   "or 1000, 1001, 1002), dismiss, title-ok, cancel, tab, space;\n"
                   "\"check gps\" may be one argument or two")
      ->required()
      ->type_name("ACTION");

  if (int status = cli::Parse(app, argc, argv); status >= 0) return status;
  const std::string command = *createCmd ? "create" : *bootCmd ? "boot" : "install";
  if (folder.empty()) return UsageError("FOLDER needs a non-empty value", command);

  std::string error;
  if (*createCmd) {
    if (!voltmonDll.empty() && !CheckDriverBuild("--voltmon", voltmonDll, &error))
      return UsageError(error, command);
    if (!stagedDll.empty() && !CheckDriverBuild("--stage", stagedDll, &error))
      return UsageError(error, command);
    create.voltmonDll = voltmonDll;
    create.stagedVoltmon = stagedDll;
    create.romDrivers = !ramDrivers;
    if (!device::CheckCreate(folder, create, &error)) return UsageError(error, command);
    if (!device::CreateDevice(folder, create, &error)) return Fail(error);
    std::cout << "created " << folder << "\n";
    return cli::kExitOk;
  }

  unsigned long refreshes = 0;
  if (*bootCmd) {
    auto n = cli::ParseCount("--refreshes", refreshesText, 0, kMaxRefreshes, &error);
    if (!n) return UsageError(error, command);
    refreshes = static_cast<unsigned long>(*n);
  }
  // Every action is checked before the device is opened: a bad one changes
  // nothing in the folder.
  std::vector<std::string> actions;
  if (*installCmd) {
    auto parsed =
        cli::ParseActionArguments(actionArgs, "argument", cli::InstallerControls(), &error);
    if (!parsed) return UsageError(error, command);
    if (parsed->empty()) return UsageError("no installer actions", command);
    for (const dlg::Action& a : *parsed) actions.push_back(a.text);
  }

  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return UsageError("no such device folder: " + folder, command);
  // The device's log is in the order things happened, the installer's
  // transcript (what the user saw, what it wrote) up to its restart request
  // before the request.  The table starts once the device is open, so that
  // a folder that is no device prints nothing but the reason.
  std::unique_ptr<sim::Sink> table;
  device::Options options;
  options.createIfMissing = false;
  options.onEvent = [&table](const device::Event& e) {
    if (table) PrintEvent(*table, e);
  };
  auto dev = device::Device::Open(folder, options, &error);
  if (!dev) return UsageError(error, command);
  table = sim::MakeTableSink(stdout);
  dev->Boot();

  if (*installCmd) {
    std::string transcript;
    const cli::InstallReport before;
    cli::InstallerRun run;
    const bool started = dev->RunInstaller(actions, &transcript, &run);
    std::fflush(stdout);
    if (!started) {
      dev->Shutdown();
      return Fail("the installer did not run: " + transcript);
    }
    std::printf("battery driver: %s\n", dev->batteryDriverVersion().empty()
                                            ? "none running"
                                            : dev->batteryDriverVersion().c_str());
    // What the run left, as quillon reports it.
    // Read while the device runs; shown after its log, which the shutdown ends.
    const std::vector<std::string> changes = before.Changes(run);
    const std::string outcome = before.Outcome(run);
    dev->Shutdown();
    for (const std::string& line : changes) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!run.errors.empty())
      std::cerr << kProgram << ": the installer reported an error (its message box above)\n";
    if (const std::string left = cli::InstallReport::LeftOver(run); !left.empty())
      std::cerr << kProgram << ": " << left << "\n";
    std::printf("%s\n", outcome.c_str());
    return cli::InstallReport::Status(run);
  }

  SYSTEM_POWER_STATUS_EX2 status{};
  DWORD length = 0;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < refreshes; ++i)
    length = dev->GetSystemPowerStatusEx2(&status, sizeof status, TRUE);
  const auto wall = std::chrono::steady_clock::now() - start;
  if (refreshes > 0) {
    const double ns = std::chrono::duration<double, std::nano>(wall).count();
    std::printf("%lu refreshes in %.1f ms of wall time, %.0f ns each\n", refreshes, ns / 1e6,
                ns / static_cast<double>(refreshes));
    // The last answer, as a row of the table.
    sim::Sample row;
    row.at = ceos::NowNs() / 1'000'000;
    row.call = 2;
    row.update = true;
    row.ok = length != 0;
    row.error = row.ok ? 0 : GetLastError();
    row.status = status;
    row.lifetimeOk =
        dev->BatteryGetLifeTimeInfo(&row.lastChange, &row.usage, &row.previousUsage) != FALSE;
    table->OnSample(row);
  }
  dev->Shutdown();
  return cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return cli::RunMain(kProgram, Main, argc, argv); }
