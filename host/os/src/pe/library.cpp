// LoadLibraryW, GetProcAddressW/A and FreeLibrary as the platform documents
// them, over the PE loader:
//  - a DLL is loaded once: path information is ignored when deciding whether
//    it is loaded already (so "\Windows\a.dll" and "\Other\A.DLL" are the same
//    module), and a name ending in ".cpl" is taken as ".dll";
//  - a name without a path is looked for in \Windows, then in the root; the
//    file layer's view decides which file that is (a RAM file shadows the ROM
//    file of the same name);
//  - each LoadLibraryW adds a reference and returns the same handle (the
//    image's base, as DllMain's module argument is); FreeLibrary drops one,
//    and the last one runs DllMain(DLL_PROCESS_DETACH) and unmaps the image;
//  - GetProcAddressW takes a Unicode name, or an ordinal in the low word of
//    the pointer with the high word zero; GetProcAddressA takes an ASCII name.
// Failures set the last error (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
// ERROR_BAD_EXE_FORMAT, ...) and keep a message for LastLibraryMessage.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "../internal.h"
#include "loader.h"

namespace fs = std::filesystem;

namespace ceos::pe {
namespace {

constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxProcName = 4096;
// Nothing larger than a process slot is worth reading.
constexpr std::uintmax_t kMaxFileSize = 64u << 20;

struct Library {
  Module* module;
  unsigned references;
  std::wstring key;  // the module name that identifies it
};

struct Libraries {
  // Held across DllMain, as the platform's loader serialises loads; recursive
  // so that a DllMain that loads another library does not hang.
  std::recursive_mutex m;
  std::map<std::uintptr_t, Library> byBase;
  LoadOptions options;
};

Libraries& L() {
  static Libraries* libraries = new Libraries;
  return *libraries;
}

thread_local std::string tMessage;

template <typename R>
R Fail(DWORD error, std::string message, R result) {
  tMessage = std::move(message);
  SetLastError(error);
  return result;
}

std::wstring_view FileNameOf(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

std::wstring ModuleKey(std::wstring_view path) {
  std::wstring key = ceos::detail::Fold(FileNameOf(path));
  constexpr std::wstring_view kCpl = L".cpl";
  if (key.size() >= kCpl.size() && key.compare(key.size() - kCpl.size(), kCpl.size(), kCpl) == 0)
    key.replace(key.size() - kCpl.size(), kCpl.size(), L".dll");
  return key;
}

// The visible file the name stands for; empty when there is none.
fs::path FindModuleFile(std::wstring_view name) {
  std::vector<std::wstring> candidates;
  if (name.find_first_of(L"\\/") != std::wstring_view::npos) {
    // The platform has no current folder: a path starts at the root.
    candidates.push_back((name[0] == L'\\' || name[0] == L'/' ? L"" : L"\\") + std::wstring(name));
  } else {
    candidates.push_back(L"\\Windows\\" + std::wstring(name));
    candidates.push_back(L"\\" + std::wstring(name));
  }
  for (const std::wstring& device : candidates) {
    const fs::path host = HostPath(device);
    std::error_code ec;
    if (!host.empty() && fs::is_regular_file(host, ec)) return host;
  }
  return {};
}

bool ReadFile(const fs::path& path, std::vector<std::uint8_t>* out) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxFileSize) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

Library* Find(HMODULE handle) {
  auto it = L().byBase.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == L().byBase.end() ? nullptr : &it->second;
}

std::string HandleText(HMODULE handle) {
  return format::Hex(reinterpret_cast<std::uintptr_t>(handle));
}

FARPROC Lookup(HMODULE handle, const std::string& name, bool byOrdinal, std::uint32_t ordinal,
               const char* function) {
  std::lock_guard<std::recursive_mutex> lock(L().m);
  const Library* library = Find(handle);
  if (library == nullptr)
    return Fail(ERROR_INVALID_HANDLE,
                std::string(function) + ": " + HandleText(handle) + " is not a loaded module",
                FARPROC{});
  std::string why;
  void* address = byOrdinal ? ExportByOrdinal(library->module, ordinal, &why)
                            : Export(library->module, name, &why);
  if (address == nullptr) {
    if (why.empty())
      why = library->module->name + ": no export " +
            (byOrdinal ? "of ordinal " + std::to_string(ordinal)
                       : "named " + format::Printable(name));
    return Fail(ERROR_PROC_NOT_FOUND, std::string(function) + ": " + why, FARPROC{});
  }
  return reinterpret_cast<FARPROC>(address);
}

// An ordinal is passed in the low word of the name pointer, the high word zero.
bool IsOrdinal(const void* name) { return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF; }

}  // namespace

void SetLibraryOptions(LoadOptions options) {
  std::lock_guard<std::recursive_mutex> lock(L().m);
  L().options = std::move(options);
}

std::string LastLibraryMessage() { return tMessage; }

// Forgets every library without running its code: a fresh boot runs nothing
// of the last one.
void DiscardLibraries() {
  std::lock_guard<std::recursive_mutex> lock(L().m);
  for (auto& [base, library] : L().byBase) detail::Discard(library.module);
  L().byBase.clear();
  L().options = {};
}

}  // namespace ceos::pe

namespace ceos::detail {
void ResetLibraries() { pe::DiscardLibraries(); }
}  // namespace ceos::detail

using namespace ceos::pe;

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
  ceos::detail::Self();
  if (fileName == nullptr)
    return Fail(ERROR_INVALID_PARAMETER, "LoadLibraryW: no file name", HMODULE{});
  const std::wstring_view name(fileName, ceos::detail::WideLength(fileName, kMaxPath + 1));
  const std::string shown = ceos::detail::ToUtf8(name);
  if (name.empty() || name.size() > kMaxPath || FileNameOf(name).empty())
    return Fail(ERROR_BAD_PATHNAME, "LoadLibraryW: \"" + shown + "\" is not a module's file name",
                HMODULE{});
  std::lock_guard<std::recursive_mutex> lock(L().m);
  const std::wstring key = ModuleKey(name);
  for (auto& [base, library] : L().byBase) {
    if (library.key == key) {
      ++library.references;
      return reinterpret_cast<HMODULE>(base);
    }
  }
  const fs::path file = FindModuleFile(name);
  if (file.empty())
    return Fail(ERROR_MOD_NOT_FOUND, "LoadLibraryW: no module \"" + shown + "\"", HMODULE{});
  std::vector<std::uint8_t> bytes;
  if (!ReadFile(file, &bytes))
    return Fail(ERROR_READ_FAULT, "LoadLibraryW: cannot read \"" + shown + "\"", HMODULE{});
  LoadResult loaded = Load(bytes, ceos::detail::ToUtf8(FileNameOf(name)), L().options);
  if (loaded.module == nullptr)
    return Fail(loaded.error, "LoadLibraryW: " + loaded.message, HMODULE{});
  const std::uintptr_t base = Info(loaded.module).base;
  L().byBase[base] = {loaded.module, 1, key};
  return reinterpret_cast<HMODULE>(base);
}

extern "C" FARPROC WINAPI GetProcAddressW(HMODULE module, LPCWSTR procName) {
  ceos::detail::Self();
  if (IsOrdinal(procName))
    return Lookup(module, {}, true,
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(procName)),
                  "GetProcAddressW");
  const std::wstring_view name(procName, ceos::detail::WideLength(procName, kMaxProcName + 1));
  return Lookup(module, ceos::detail::ToUtf8(name), false, 0, "GetProcAddressW");
}

extern "C" FARPROC WINAPI GetProcAddressA(HMODULE module, LPCSTR procName) {
  ceos::detail::Self();
  if (IsOrdinal(procName))
    return Lookup(module, {}, true,
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(procName)),
                  "GetProcAddressA");
  std::size_t length = 0;
  while (length <= kMaxProcName && procName[length] != '\0') ++length;
  return Lookup(module, std::string(procName, length), false, 0, "GetProcAddressA");
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module) {
  ceos::detail::Self();
  std::lock_guard<std::recursive_mutex> lock(L().m);
  auto it = L().byBase.find(reinterpret_cast<std::uintptr_t>(module));
  if (it == L().byBase.end())
    return Fail(ERROR_INVALID_HANDLE,
                "FreeLibrary: " + HandleText(module) + " is not a loaded module", BOOL{FALSE});
  if (--it->second.references == 0) {
    Module* m = it->second.module;
    L().byBase.erase(it);
    Unload(m);
  }
  return TRUE;
}
