// Device folders: making a default device, recognising one, and putting
// driver builds where the installer looks for them.
#include <ceos/backend.h>

#include <fstream>
#include <system_error>

#include "internal.h"

namespace device {

namespace {

#ifndef DEVICE_DEFAULT_ROM_TAG
// A build may define its own tag. The default goes through CheckCreate like any other, so a
// replacement must also be 8 printable ASCII characters or "none".
#define DEVICE_DEFAULT_ROM_TAG "VM42R105"
#endif

// The serial-port driver lies outside this system; its files are stand-ins
// with a recognisable text.
constexpr std::string_view kUartOriginal = "uartdrv serial-port driver stand-in, build 1\n";
constexpr std::string_view kUartFixed = "uartdrv serial-port driver stand-in, build 2\n";

bool WriteBytes(const std::filesystem::path& file, std::string_view bytes, std::string* error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a write that fails only at that point also sets the
  // stream's error state tested below.
  out.close();
  if (!out) {
    *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

bool CopyInto(const std::filesystem::path& from, const std::filesystem::path& to,
              std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(from, ec)) {
    *error = "no such driver build: " + from.string();
    return false;
  }
  // Overwriting lets StageDriverBuild replace a build staged earlier; without the option an
  // existing target would be an error.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

std::string DefaultRomTag() { return DEVICE_DEFAULT_ROM_TAG; }

// An empty path means that this build has no driver of its own; CheckCreate then fails unless the
// options name one.
std::filesystem::path BuiltVoltmon() {
#ifdef DEVICE_BUILT_VOLTMON
  return DEVICE_BUILT_VOLTMON;
#else
  return {};
#endif
}

std::filesystem::path AlternateVoltmon() {
#ifdef DEVICE_ALTERNATE_VOLTMON
  return DEVICE_ALTERNATE_VOLTMON;
#else
  return {};
#endif
}

// The page file is not required, although CreateDevice writes one. The error_code overloads turn
// an unreadable path into false instead of an exception.
bool IsDevice(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / kRegistryFile, ec) &&
         std::filesystem::is_regular_file(folder / kRomFile, ec) &&
         std::filesystem::is_directory(folder / kFsFolder, ec);
}

// Only looks and writes nothing to disk, so a refusal leaves the folder as it was. CreateDevice
// relies on these checks and does not repeat them.
bool CheckCreate(const std::filesystem::path& folder, const CreateOptions& options,
                 std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::error_code ec;
  // An empty name is no folder: it must never become the working folder.
  if (folder.empty()) {
    *error = "the device folder needs a name";
    return false;
  }
  // An existing empty folder is accepted. One that cannot be listed counts as not empty, because
  // is_empty returns false on an error.
  if (std::filesystem::exists(folder, ec) &&
      !(std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec))) {
    *error = folder.string() + ": exists and is not an empty folder";
    return false;
  }
  const std::string tag = options.romTag.empty() ? DefaultRomTag() : options.romTag;
  if (tag != "none") {
    // The installer compares the ROM's bytes with its tag's: a character of
    // more than one byte would make a tag that never matches.
    for (unsigned char c : tag) {
      if (c < 0x20 || c > 0x7E) {
        *error = "a ROM build tag is 8 printable ASCII characters, and '" + tag +
                 "' has other characters";
        return false;
      }
    }
    // The size counts bytes, which equals characters only because the loop above has already
    // refused anything outside ASCII.
    if (tag.size() != 8) {
      *error = "a ROM build tag has 8 characters, not " + std::to_string(tag.size()) + ": " + tag;
      return false;
    }
  }
  // The whole tag has to fit: with a romSize of 4096 the last valid offset is 4088, since 4088 + 8
  // = 4096. This is checked even when the tag is "none".
  if (options.romTagOffset % 8 != 0 || options.romTagOffset + 8 > options.romSize) {
    *error = "the ROM tag's offset must be a multiple of 8 inside the ROM";
    return false;
  }
  const std::filesystem::path dll =
      options.voltmonDll.empty() ? BuiltVoltmon() : options.voltmonDll;
  if (dll.empty()) {
    *error = "no voltmon build to install (this tree was built without the driver)";
    return false;
  }
  // Here dll is known to be set, so the empty case skipped below is a stagedVoltmon that was not
  // asked for.
  for (const std::filesystem::path& build : {dll, options.stagedVoltmon}) {
    if (!build.empty() && !std::filesystem::is_regular_file(build, ec)) {
      *error = "no such driver build: " + build.string();
      return false;
    }
  }
  return true;
}

bool CreateDevice(const std::filesystem::path& folder, const CreateOptions& options,
                  std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!CheckCreate(folder, options, error)) return false;
  std::error_code ec;
  // Must be read before make() creates the folder, as it decides how a failure is cleaned up.
  const bool existed = std::filesystem::exists(folder, ec);
  const std::string tag = options.romTag.empty() ? DefaultRomTag() : options.romTag;
  const std::filesystem::path dll =
      options.voltmonDll.empty() ? BuiltVoltmon() : options.voltmonDll;

  // The steps sit in a lambda so that every early return false ends in the one cleanup below.
  auto make = [&]() -> bool {
    // This also creates the device folder itself, which the file writes below need.
    std::filesystem::create_directories(folder / kFsFolder / "Windows", ec);
    if (!ec) std::filesystem::create_directories(folder / kFsFolder / "My Documents", ec);
    if (ec) {
      *error = "cannot create " + (folder / kFsFolder).string() + ": " + ec.message();
      return false;
    }
    if (!WriteBytes(folder / kRegistryFile, DefaultRegistryText(options.resumePriority), error))
      return false;
    std::string rom(options.romSize, '\xFF');
    const std::string_view banner = "PXA25x handheld boot ROM";
    rom.replace(0, banner.size(), banner);
    // Written after the banner, so a tag at offset 0, 8 or 16 replaces part of its 24 characters.
    // Swapping 8 bytes for 8 keeps the image's size.
    if (tag != "none") rom.replace(options.romTagOffset, 8, tag);
    if (!WriteBytes(folder / kRomFile, rom, error)) return false;
    // A fresh page: nothing set by any driver yet, the backlight at full.
    std::string page(4096 + 2, '\0');
    // These two bytes follow the 4096 zero bytes, making the file 4098 bytes long.
    page[4096] = '\xFF';
    page[4097] = '\x03';
    if (!WriteBytes(folder / kPageFile, page, error)) return false;
    // The drivers are the platform's own: they come with the ROM unless asked
    // otherwise.
    const std::filesystem::path drivers =
        folder / (options.romDrivers ? kRomFilesFolder : kFsFolder) / "Windows";
    // Without romDrivers this folder already exists from the first step, and the call succeeds
    // without doing anything.
    std::filesystem::create_directories(drivers, ec);
    if (ec) {
      *error = "cannot create " + drivers.string() + ": " + ec.message();
      return false;
    }
    // The source may have any file name; on the device it becomes voltmon.dll.
    if (!CopyInto(dll, drivers / "voltmon.dll", error)) return false;
    if (!WriteBytes(drivers / "uartdrv.dll", kUartOriginal, error)) return false;
    if (!options.stagedVoltmon.empty()) {
      if (!CopyInto(options.stagedVoltmon, folder / kFsFolder / "My Documents" / "voltmon.ex_",
                    error))
        return false;
      if (!WriteBytes(folder / kFsFolder / "My Documents" / "uartdrv.ex_", kUartFixed, error))
        return false;
    }
    return true;
  };
  if (make()) return true;
  // Leave nothing half made.
  if (existed) {
    // CheckCreate found this folder empty, so what is in it now came from make(). The folder
    // itself was the caller's and stays.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      std::filesystem::remove_all(entry.path(), ec);
  } else {
    std::filesystem::remove_all(folder, ec);
  }
  return false;
}

bool Device::StageDriverBuild(const std::filesystem::path& voltmonDll, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const std::filesystem::path documents = folder() / kFsFolder / "My Documents";
  std::error_code ec;
  std::filesystem::create_directories(documents, ec);
  if (ec) {
    *error = "cannot create " + documents.string() + ": " + ec.message();
    return false;
  }
  // Uses the same two names as CreateDevice. If the first copy fails, the second file is not
  // written.
  return CopyInto(voltmonDll, documents / "voltmon.ex_", error) &&
         WriteBytes(documents / "uartdrv.ex_", kUartFixed, error);
}

}  // namespace device
