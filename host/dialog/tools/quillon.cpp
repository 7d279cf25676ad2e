// quillon on the host: runs the installer against a device folder, with the
// user's actions from the command line (or the terminal), and reports what
// the user saw and what the run left on the device.
//
//   quillon --device DIR [--rom FILE] [--svg FILE] [--png FILE] [ACTION ...]
//
// A device folder holds registry.reg (REGEDIT4), rom.bin and fs/, the
// device's root ("\Windows" is fs/Windows).  Registry changes are saved back
// to registry.reg at the end of the run.
#include <board/board.h>
#include <ceos/backend.h>
#include <dialog/render.h>
#include <dialog/runtime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: quillon --device DIR [options] [ACTION ...]\n"
    "\n"
    "Runs the installer on the device in DIR (registry.reg, rom.bin, fs/).\n"
    "\n"
    "options:\n"
    "  --device DIR     the device folder (required)\n"
    "  --rom FILE       the ROM image (default DIR/rom.bin)\n"
    "  --actions LIST   actions separated by commas, added after ACTION arguments\n"
    "  --interactive    read actions from the terminal instead\n"
    "  --svg FILE       draw the dialog as it was last shown, as SVG\n"
    "  --png FILE       the same as a PNG image\n"
    "  --quiet          print only the outcome\n"
    "  --help           this text\n"
    "\n"
    "actions:\n"
    "  check ID | uncheck ID | click ID   a control: 1000 (gps), 1001 (battery), 1002 (apply)\n"
    "  dismiss                            press OK in the message box\n"
    "  title-ok | cancel                  close the dialog with its title-bar OK, or Escape\n"
    "  tab | space                        move the focus, press the focused control\n"
    "\n"
    "example: quillon --device dev \"check gps\" \"click apply\" dismiss\n";

const dlg::NameTable kNames = {
    {"IDC_PATCH_GPS", 1000}, {"IDC_PATCH_BATTERY_SERIAL", 1001},
    {"IDC_APPLY", 1002},     {"gps", 1000},
    {"battery", 1001},       {"apply", 1002},
};

struct DriverFile {
  const wchar_t* source;
  const wchar_t* target;
};
constexpr DriverFile kDrivers[] = {
    {L"\\My Documents\\voltmon.ex_", L"\\Windows\\voltmon.dll"},
    {L"\\My Documents\\uartdrv.ex_", L"\\Windows\\uartdrv.dll"},
};

struct Options {
  fs::path device;
  fs::path rom;
  std::string actions;
  bool interactive = false;
  std::optional<fs::path> svg, png;
  bool quiet = false;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "quillon: %s\n", message.c_str());
  return 1;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "quillon: %s\n(quillon --help shows the options and actions)\n",
               message.c_str());
  return 2;
}

std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--device" || arg == "--rom" || arg == "--actions" || arg == "--svg" ||
               arg == "--png") {
      auto v = value();
      if (!v) return Usage(arg + " needs a value");
      if (arg == "--device") o.device = *v;
      if (arg == "--rom") o.rom = *v;
      if (arg == "--actions") o.actions = *v;
      if (arg == "--svg") o.svg = *v;
      if (arg == "--png") o.png = *v;
    } else if (arg == "--interactive") {
      o.interactive = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg.starts_with("--")) {
      return Usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (o.device.empty()) return Usage("no device folder given (--device DIR)");
  if (o.interactive && (!positional.empty() || !o.actions.empty()))
    return Usage("--interactive takes no actions from the command line");
  if (o.png && !dlg::PngSupported())
    return Usage("PNG output is not built into this quillon (needs cairo); use --svg");

  // Every action is checked before anything on the device is touched.
  // ACTION arguments are words: "check 1000" may come as one argument or two.
  std::vector<std::string> words;
  for (const std::string& p : positional) {
    std::istringstream in(p);
    for (std::string w; in >> w;) words.push_back(w);
  }
  std::string script;
  for (std::size_t i = 0; i < words.size(); ++i) {
    script += words[i];
    bool takesId = words[i] == "check" || words[i] == "uncheck" || words[i] == "click";
    if (takesId && i + 1 < words.size()) script += " " + words[++i];
    script += "\n";
  }
  script += o.actions;
  std::string error;
  auto actions = dlg::ParseActions(script, kNames, &error);
  if (!actions) return Usage(error);

  std::error_code ec;
  if (!fs::is_directory(o.device, ec)) return Fail("no such device folder: " + o.device.string());
  const fs::path registryFile = o.device / "registry.reg";
  const fs::path root = o.device / "fs";
  if (o.rom.empty()) o.rom = o.device / "rom.bin";
  if (!fs::is_regular_file(registryFile, ec))
    return Fail(o.device.string() + " is not a device folder: no registry.reg");
  if (!fs::is_directory(root, ec))
    return Fail(o.device.string() + " is not a device folder: no fs/ folder");
  auto rom = ReadFile(o.rom);
  if (!rom) return Fail("cannot read the ROM image " + o.rom.string());

  if (!ceos::LoadRegistryFile(registryFile, &error)) return Fail(error);
  if (!board::LoadRom(std::vector<std::uint8_t>(rom->begin(), rom->end()), &error))
    return Fail(o.rom.string() + ": " + error);
  ceos::SetDeviceRoot(root);

  const std::string registryBefore = ceos::SaveRegistryText();
  const std::optional<DWORD> delayBefore = UnloadDelay();
  std::vector<std::optional<std::string>> targetsBefore;
  for (const DriverFile& d : kDrivers) targetsBefore.push_back(ReadFile(ceos::HostPath(d.target)));

  // Writing a value or a file that is already there changes nothing visible,
  // so the calls are counted as well.
  const std::uint64_t setsBefore = ceos::CallCount("RegSetValueExW");
  const std::uint64_t copiesBefore = ceos::CallCount("CopyFileW");

  // The run.
  std::optional<dlg::DialogView> lastView;
  dlg::EventSink sink = [&](const dlg::Event& e) {
    if (e.view) lastView = e.view;
    // Quiet runs still show every message box: it is what the user saw.
    if (!o.quiet || e.kind == dlg::Event::Kind::MessageBoxShown)
      std::printf("%s\n", dlg::Describe(e).c_str());
  };
  dlg::RunResult result;
  if (o.interactive) {
    dlg::TerminalSource source(std::cin, std::cout, kNames);
    result = dlg::RunApplication(source, sink);
  } else {
    dlg::ScriptSource source(*actions);
    result = dlg::RunApplication(source, sink);
  }
  std::fflush(stdout);

  // The outcome.
  std::printf("outcome:\n");
  std::optional<DWORD> delayAfter = UnloadDelay();
  const bool valueSet = ceos::CallCount("RegSetValueExW") > setsBefore;
  const bool filesCopied = ceos::CallCount("CopyFileW") >= copiesBefore + std::size(kDrivers);
  if (delayAfter && (delayAfter != delayBefore || valueSet))
    std::printf(
        "  registry value written: HKEY_LOCAL_MACHINE\\System\\StorageManager "
        "PNPUnloadDelay = %u\n",
        static_cast<unsigned>(*delayAfter));
  else
    std::printf("  registry unchanged\n");
  for (std::size_t i = 0; i < std::size(kDrivers); ++i) {
    auto after = ReadFile(ceos::HostPath(kDrivers[i].target));
    auto source = ReadFile(ceos::HostPath(kDrivers[i].source));
    if (after && after == source && (after != targetsBefore[i] || filesCopied))
      std::printf("  file copied: %s -> %s\n", dlg::Narrow(kDrivers[i].source).c_str(),
                  dlg::Narrow(kDrivers[i].target).c_str());
    else if (after == targetsBefore[i])
      std::printf("  %s unchanged\n", dlg::Narrow(kDrivers[i].target).c_str());
    else
      std::printf("  %s changed\n", dlg::Narrow(kDrivers[i].target).c_str());
  }
  unsigned restarts = ceos::RebootRequests();
  std::printf("  %s\n", restarts ? "restart requested" : "no restart");

  if (ceos::SaveRegistryText() != registryBefore && !ceos::SaveRegistryFile(registryFile, &error))
    return Fail("cannot save the registry: " + error);

  int status = 0;
  if (o.svg || o.png) {
    if (!lastView) return Fail("the dialog was never shown; nothing to draw");
    if (o.svg) {
      std::ofstream out(*o.svg, std::ios::binary);
      out << dlg::RenderSvg(*lastView);
      if (!out) status = Fail("cannot write " + o.svg->string());
    }
    if (o.png && !dlg::RenderPng(*lastView, o.png->string(), 2, &error)) status = Fail(error);
  }
  return status;
}
