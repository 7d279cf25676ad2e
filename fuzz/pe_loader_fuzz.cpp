// The PE loader on any bytes, as far as it goes without running code:
// parsing, checking, mapping, relocating and binding.  Every input either
// loads or is refused with a known error and a message naming the image; a
// loaded image sits below 4 GB on a 64 KB boundary, its exports lie inside
// it, and unloading it (or a refusal) leaves no image registered.
#include <ceos/pe.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

// coredll.dll and ceddk.dll, in any case, know every name except those that
// start with "Missing"; any other DLL is unknown.  Addresses are never called.
ceos::pe::Binding Resolve(std::string_view dll, std::string_view function) {
  std::string lower(dll);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower != "coredll.dll" && lower != "ceddk.dll") return {nullptr, false};
  if (function.substr(0, 7) == "Missing") return {nullptr, true};
  std::uint32_t hash = 2166136261u;
  for (char c : function) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return {reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5EED0000u | (hash & 0xFFFCu))),
          true};
}

void CheckInside(const ceos::pe::ModuleInfo& info, const void* address, const char* what) {
  if (address == nullptr) return;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  FUZZ_CHECK(at >= info.base && at < info.base + info.size, "export %s at %p is outside the image",
             what, address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<DWORD> kErrors = {ERROR_BAD_EXE_FORMAT, ERROR_NOT_SUPPORTED,
                                          ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
                                          ERROR_NOT_ENOUGH_MEMORY};
  ceos::pe::LoadOptions options;
  options.resolve = Resolve;
  options.runEntry = false;
  const std::span<const std::uint8_t> bytes(data, size);
  const ceos::pe::LoadResult r = ceos::pe::Load(bytes, "fuzz.dll", options);
  if (r.module == nullptr) {
    FUZZ_CHECK(kErrors.count(r.error) == 1, "refused with error %u: %s", r.error,
               r.message.c_str());
    FUZZ_CHECK(r.message.rfind("fuzz.dll: ", 0) == 0 && r.message.size() > 10,
               "a refusal without its image's name or a reason: %s", r.message.c_str());
    FUZZ_CHECK(ceos::pe::RegisteredImages().empty(), "a refused image stayed registered");
    return 0;
  }
  const ceos::pe::ModuleInfo info = ceos::pe::Info(r.module);
  FUZZ_CHECK(ceos::pe::IsImage(bytes), "an image loaded that IsImage does not take for one");
  FUZZ_CHECK(info.base % 0x10000 == 0 && std::uint64_t{info.base} + info.size <= (1ull << 32),
             "mapped at %p for %zu bytes", reinterpret_cast<void*>(info.base), info.size);
  const auto images = ceos::pe::RegisteredImages();
  FUZZ_CHECK(
      images.size() == 1 && images[0].begin == info.base && images[0].end == info.base + info.size,
      "the image is not registered as mapped");
  for (const char* name : {"DllMain", "Init", "IOControl", "Deinit", "VoltmonVersion"})
    CheckInside(info, ceos::pe::Export(r.module, name), name);
  for (std::uint32_t ordinal = 0; ordinal < 20; ++ordinal)
    CheckInside(info, ceos::pe::ExportByOrdinal(r.module, ordinal), "by ordinal");
  ceos::pe::Unload(r.module);
  FUZZ_CHECK(ceos::pe::RegisteredImages().empty(), "an unloaded image stayed registered");
  return 0;
}
