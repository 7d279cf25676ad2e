// The device's registry as the device manager reads and keeps it: the default
// platform registry of a new device, typed value reads, and the persistent
// part that a restart keeps (everything but the per-boot Drivers\Active tree).
#include <ceos/backend.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "battery_registry.h"
#include "internal.h"

namespace device {

namespace {

constexpr std::string_view kMachine = "HKEY_LOCAL_MACHINE\\";
constexpr std::string_view kActive = "HKEY_LOCAL_MACHINE\\Drivers\\Active";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// "[HKEY_...\Path]" -> "HKEY_...\Path"; empty when the line is no section.
std::string_view SectionName(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return {};
  return line.substr(1, line.size() - 2);
}

bool QueryValue(std::wstring_view key, std::wstring_view value, DWORD* type,
                std::vector<BYTE>* data) {
  HKEY handle = nullptr;
  std::wstring keyName(key), valueName(value);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  LONG rc = RegQueryValueExW(handle, valueName.c_str(), nullptr, type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    data->assign(size, 0);
    rc = RegQueryValueExW(handle, valueName.c_str(), nullptr, type, data->data(), &size);
    data->resize(size);
  }
  RegCloseKey(handle);
  return rc == ERROR_SUCCESS;
}

}  // namespace

std::wstring Widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::string DefaultRegistryText(int resumePriority) {
  std::ostringstream out;
  out << "REGEDIT4\n"
         "\n"
         "; The platform's built-in drivers, loaded by the device manager at every\n"
         "; boot in ascending \"Order\".\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]\n"
         "\"RootKey\"=\"Drivers\\\\BuiltIn\"\n"
         "\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Touch]\n"
         "\"Dll\"=\"touch.dll\"\n"
         "\"Prefix\"=\"TCH\"\n"
         "\"Index\"=dword:00000001\n"
         "\"Order\"=dword:00000010\n"
         "\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Backlight]\n"
         "\"Dll\"=\"backlight.dll\"\n"
         "\"Prefix\"=\"BKL\"\n"
         "\"Index\"=dword:00000001\n"
         "\"Order\"=dword:00000020\n"
         "\n"
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Modem]\n"
         "\"Dll\"=\"modem.dll\"\n"
         "\"Prefix\"=\"MDM\"\n"
         "\"Index\"=dword:00000001\n"
         "\"Order\"=dword:00000030\n"
         "\n";
  // The battery driver's entries are the ones it ships for the platform image.
  std::string_view battery = kBatteryRegistryFragment;
  out << battery;
  if (!battery.empty() && battery.back() != '\n') out << '\n';
  if (resumePriority >= 0) {
    char priority[16];
    std::snprintf(priority, sizeof priority, "%08x", static_cast<unsigned>(resumePriority));
    out << "\n"
           "; This device's resume priority for the battery driver.\n"
           "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
           "\"ResumePriority256\"=dword:"
        << priority << "\n";
  }
  out << "\n"
         "[HKEY_LOCAL_MACHINE\\System\\StorageManager]\n"
         "\"Dll\"=\"storemgr.dll\"\n";
  return out.str();
}

std::vector<std::string> SubkeysOf(std::string_view parent) {
  std::string prefix = std::string(kMachine) + std::string(parent) + "\\";
  std::vector<std::string> keys;
  std::istringstream text(ceos::SaveRegistryText());
  std::string line;
  while (std::getline(text, line)) {
    std::string_view name = SectionName(line);
    if (name.empty() || !StartsWithNoCase(name, prefix)) continue;
    std::string_view child = name.substr(prefix.size());
    if (child.empty() || child.find('\\') != std::string_view::npos) continue;
    keys.emplace_back(child);
  }
  return keys;
}

bool ReadString(std::wstring_view key, std::wstring_view value, std::wstring* out) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!QueryValue(key, value, &type, &data) || type != REG_SZ) return false;
  std::wstring text = ceos::FromUtf16Bytes(data.data(), data.size());
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  *out = text;
  return true;
}

bool ReadStrings(std::wstring_view key, std::wstring_view value, std::vector<std::wstring>* out) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!QueryValue(key, value, &type, &data) || (type != REG_SZ && type != REG_MULTI_SZ))
    return false;
  out->clear();
  // A multi-string is NUL-separated and ends in an empty string; a plain
  // string is one entry whatever follows its NUL.
  std::size_t start = 0;
  while (start + 1 < data.size()) {
    std::size_t end = start;
    while (end + 1 < data.size() && (data[end] != 0 || data[end + 1] != 0)) end += 2;
    if (end == start) break;
    out->push_back(ceos::FromUtf16Bytes(data.data() + start, end - start));
    if (type == REG_SZ) break;
    start = end + 2;
  }
  return true;
}

bool AdvertisesClass(const std::vector<std::wstring>& entries, std::wstring_view guid) {
  const std::wstring wanted = Lower(std::wstring(guid));
  for (const std::wstring& entry : entries) {
    std::wstring name = entry.substr(0, entry.find(L'='));
    while (!name.empty() && name.back() == L' ') name.pop_back();
    std::size_t first = name.find_first_not_of(L' ');
    if (first == std::wstring::npos) continue;
    if (Lower(name.substr(first)) == wanted) return true;
  }
  return false;
}

bool ReadDword(std::wstring_view key, std::wstring_view value, DWORD* out) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!QueryValue(key, value, &type, &data) || type != REG_DWORD || data.size() != 4) return false;
  std::memcpy(out, data.data(), 4);
  return true;
}

bool WriteString(HKEY key, std::wstring_view value, std::wstring_view data) {
  std::vector<BYTE> bytes = ceos::Utf16Bytes(data);
  // REG_SZ data end in a NUL code unit, as the platform stores them.
  if (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0) {
    bytes.push_back(0);
    bytes.push_back(0);
  }
  std::wstring name(value);
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, bytes.data(),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

std::string PersistentRegistryText() {
  std::istringstream text(ceos::SaveRegistryText());
  std::string out, line;
  bool skipping = false;
  while (std::getline(text, line)) {
    std::string_view name = SectionName(line);
    if (!name.empty()) {
      skipping = StartsWithNoCase(name, kActive) &&
                 (name.size() == kActive.size() || name[kActive.size()] == '\\');
    }
    if (!skipping) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace device
