// voltmon-device: makes and inspects device folders.
//
//   voltmon-device create <folder> [--rom-tag TAG|none] [--voltmon DLL] [--stage DLL]
//   voltmon-device boot <folder> [--refreshes N]
//   voltmon-device install <folder> ACTION...
//
// "boot" powers the device on, boots it, makes N status refreshes (default
// 25, past the driver's warm-up), prints the event log and the last status,
// and shuts it down again (which saves the registry and the page).  It also
// says how long the refreshes took in wall time.  "install" boots the device,
// runs the installer with the given user actions ("check IDC_PATCH_GPS",
// "click IDC_APPLY", "dismiss", ...), lets a restart it asks for happen, and
// shuts the device down.
#include <device/device.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Usage(const char* message) {
  if (message != nullptr) std::cerr << "voltmon-device: " << message << "\n";
  std::cerr << "usage: voltmon-device create <folder> [--rom-tag TAG|none] [--voltmon DLL] "
               "[--stage DLL]\n"
               "       voltmon-device boot <folder> [--refreshes N]\n"
               "       voltmon-device install <folder> ACTION...\n";
  return 2;
}

void PrintEvent(const device::Event& e) {
  std::printf("%10.3f ms  %-18s %-10s %s\n", static_cast<double>(e.atNs) / 1e6,
              std::string(device::EventKindName(e.kind)).c_str(), e.driver.c_str(),
              e.detail.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage(argc < 2 ? nullptr : "missing folder");
  const std::string command = argv[1];
  const std::filesystem::path folder = argv[2];
  device::CreateOptions create;
  unsigned long refreshes = 25;
  std::vector<std::string> actions;
  for (int i = 3; i < argc && command == "install"; ++i) actions.push_back(argv[i]);
  for (int i = 3; i < argc && command != "install"; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (command == "create" && arg == "--rom-tag") {
      create.romTag = value;
    } else if (command == "create" && arg == "--voltmon") {
      create.voltmonDll = value;
    } else if (command == "create" && arg == "--stage") {
      create.stagedVoltmon = value;
    } else if (command == "boot" && arg == "--refreshes") {
      char* end = nullptr;
      refreshes = std::strtoul(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || refreshes > 1000000)
        return Usage(("not a count: " + value).c_str());
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }

  std::string error;
  if (command == "create") {
    if (!device::CreateDevice(folder, create, &error)) {
      std::cerr << "voltmon-device: " << error << "\n";
      return 1;
    }
    std::cout << "created " << folder.string() << "\n";
    return 0;
  }
  if (command != "boot" && command != "install")
    return Usage(("unknown command " + command).c_str());
  if (command == "install" && actions.empty()) return Usage("no installer actions");

  device::Options options;
  options.createIfMissing = false;
  options.onEvent = PrintEvent;
  auto dev = device::Device::Open(folder, options, &error);
  if (!dev) {
    std::cerr << "voltmon-device: " << error << "\n";
    return 1;
  }
  dev->Boot();
  if (command == "install") {
    std::string transcript;
    const bool ran = dev->RunInstaller(actions, &transcript);
    std::cout << transcript;
    if (!transcript.empty() && transcript.back() != '\n') std::cout << '\n';
    if (!ran) {
      std::cerr << "voltmon-device: the installer did not run\n";
      return 1;
    }
    std::cout << "battery driver: " << dev->batteryDriverVersion() << "\n";
    dev->Shutdown();
    return 0;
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
  }
  if (length == 0) {
    std::printf("battery API: no answer (error %u)\n", static_cast<unsigned>(GetLastError()));
  } else {
    std::printf("battery API: AC %u, flag 0x%02X, %u%%, %u V; backup flag 0x%02X, %u%%\n",
                status.ACLineStatus, status.BatteryFlag, status.BatteryLifePercent,
                static_cast<unsigned>(status.BatteryVoltage), status.BackupBatteryFlag,
                status.BackupBatteryLifePercent);
  }
  dev->Shutdown();
  return 0;
}
