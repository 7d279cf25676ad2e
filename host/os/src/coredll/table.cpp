// The DLLs that PE code imports from, by name: the host OS's own tables and
// those that libraries above it register; what an import binds to.
#include "exports.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

namespace ceos::pe {
namespace {

struct Dll {
  std::string name;  // lower case, "coredll.dll"
  std::vector<std::span<const HostExport>> parts;
};

struct Tables {
  std::mutex lock;
  std::vector<Dll> dlls;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Dll& DllLocked(Tables& t, std::string_view name) {
  const std::string lower = Lower(name);
  for (Dll& dll : t.dlls)
    if (dll.name == lower) return dll;
  t.dlls.push_back(Dll{lower, {}});
  return t.dlls.back();
}

Tables& T() {
  static Tables* tables = [] {
    auto* t = new Tables;  // lookups may come from static destructors; never freed
    DllLocked(*t, "coredll.dll").parts = {detail::KernelExports(), detail::SystemExports()};
    DllLocked(*t, "ceddk.dll").parts = {detail::CeddkExports()};
    return t;
  }();
  return *tables;
}

std::atomic<bool> gChecked{true};

}  // namespace

const HostExport* FindHostExport(std::string_view dll, std::string_view function) {
  Tables& t = T();
  const std::string lower = Lower(dll);
  std::lock_guard<std::mutex> hold(t.lock);
  for (const Dll& d : t.dlls) {
    if (d.name != lower) continue;
    for (std::span<const HostExport> part : d.parts)
      for (const HostExport& e : part)
        if (function == e.name) return &e;
  }
  return nullptr;
}

bool IsHostDll(std::string_view dll) {
  Tables& t = T();
  const std::string lower = Lower(dll);
  std::lock_guard<std::mutex> hold(t.lock);
  for (const Dll& d : t.dlls)
    if (d.name == lower) return true;
  return false;
}

bool RegisterHostExports(std::string_view dll, std::span<const HostExport> exports) {
  Tables& t = T();
  std::lock_guard<std::mutex> hold(t.lock);
  DllLocked(t, dll).parts.push_back(exports);
  return true;
}

void SetCheckedCalls(bool on) { gChecked.store(on, std::memory_order_relaxed); }
bool CheckedCalls() { return gChecked.load(std::memory_order_relaxed); }

void* BindHostImport(std::string_view dll, std::string_view function) {
  const HostExport* entry = FindHostExport(dll, function);
  if (entry == nullptr || entry->address == nullptr) return nullptr;
#if defined(CEOS_PE_RUNTIME)
  if (CheckedCalls()) return detail::MakeCheckedStub(Lower(dll), *entry);
#endif
  return entry->address;
}

#if defined(CEOS_PE_RUNTIME)
void* CheckedStub(std::string_view dll, const HostExport& entry) {
  return detail::MakeCheckedStub(Lower(dll), entry);
}
#endif

}  // namespace ceos::pe
