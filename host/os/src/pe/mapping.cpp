// The image's memory.  It is reserved whole, readable and writable, while the
// loader copies, relocates and binds it; only then does each part get its
// final protection, so that nothing is ever writable and executable at once
// after the load.  Nothing already mapped is ever replaced: the preferred
// base is taken only when it is free (MAP_FIXED_NOREPLACE).  The image's own
// addresses are 32-bit, so in a 64-bit process it must sit below 4 GB.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "loader.h"

#if defined(__SANITIZE_ADDRESS__)
#define CEOS_PE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define CEOS_PE_LEAK_CHECK 1
#endif
#endif
#if defined(CEOS_PE_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace ceos::pe::detail {
namespace {

using namespace format;

// Where the image goes when its base is taken: a 64 KB boundary, as the
// platform's allocation granularity places images.
constexpr std::uintptr_t kGranule = 0x10000;
constexpr std::uint64_t k4GB = std::uint64_t{1} << 32;

constexpr int kReadWrite = PROT_READ | PROT_WRITE;
constexpr int kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS;

void* TryFixed(std::uintptr_t at, std::size_t size) {
  void* want = reinterpret_cast<void*>(at);
  void* got = ::mmap(want, size, kReadWrite, kAnonymous | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  if (got != want) {  // a kernel that takes the flag for a hint put it elsewhere
    ::munmap(got, size);
    return nullptr;
  }
  return got;
}

// `span` bytes anywhere below 4 GB; null when there is no room.
void* MapLow(std::size_t span) {
  if constexpr (sizeof(void*) == 4) {
    void* p = ::mmap(nullptr, span, kReadWrite, kAnonymous, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  } else {
#ifdef MAP_32BIT
    void* p = ::mmap(nullptr, span, kReadWrite, kAnonymous | MAP_32BIT, -1, 0);
    if (p != MAP_FAILED) return p;
#endif
    // Without MAP_32BIT, or with its 2 GB full: free places up to 4 GB.
    constexpr std::uintptr_t kStep = 16u << 20;
    for (std::uintptr_t at = kStep; at + span <= k4GB; at += kStep) {
      if (void* p = TryFixed(at, span)) return p;
    }
    return nullptr;
  }
}

// `size` bytes on a 64 KB boundary below 4 GB: a larger mapping, trimmed.
std::uint8_t* MapAnywhere(std::size_t size) {
  const std::size_t span = size + kGranule;
  void* raw = MapLow(span);
  if (raw == nullptr) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kGranule - 1) & ~(kGranule - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const std::uintptr_t tail = aligned + size;
  if (begin + span > tail) ::munmap(reinterpret_cast<void*>(tail), begin + span - tail);
  return reinterpret_cast<std::uint8_t*>(aligned);
}

int ProtectionOf(std::uint32_t characteristics) {
  int prot = PROT_NONE;
  if ((characteristics & kScnMemRead) != 0) prot |= PROT_READ;
  if ((characteristics & kScnMemWrite) != 0) prot |= PROT_WRITE;
  if ((characteristics & kScnMemExecute) != 0) prot |= PROT_EXEC;
  return prot;
}

Problem ProtectRange(std::uint8_t* at, std::size_t size, int prot, const std::string& what) {
  if (size == 0 || ::mprotect(at, size, prot) == 0) return {};
  return {ERROR_NOT_ENOUGH_MEMORY,
          "cannot protect " + what + ": " + std::string(std::strerror(errno))};
}

// A running image's data may be the only place that holds a pointer to
// memory the host allocated for it (the storage behind a critical section it
// initialised): a leak check must read the image as it reads a shared
// object's data.
void ShowToLeakCheck(const Mapping& mapping) {
#if defined(CEOS_PE_LEAK_CHECK)
  __lsan_register_root_region(mapping.base, mapping.size);
#else
  (void)mapping;
#endif
}

void HideFromLeakCheck(const Mapping& mapping) {
#if defined(CEOS_PE_LEAK_CHECK)
  __lsan_unregister_root_region(mapping.base, mapping.size);
#else
  (void)mapping;
#endif
}

}  // namespace

Problem Reserve(const Headers& headers, Mapping* out) {
  const std::size_t size = headers.sizeOfImage;
  if (headers.imageBase != 0) {
    if (void* p = TryFixed(headers.imageBase, size)) {
      *out = {static_cast<std::uint8_t*>(p), size};
      ShowToLeakCheck(*out);
      return {};
    }
  }
  if ((headers.fileCharacteristics & kFileRelocsStripped) != 0)
    return {ERROR_NOT_ENOUGH_MEMORY, "its base " + Hex(headers.imageBase) +
                                         " is taken and it cannot move: its relocations are "
                                         "stripped (IMAGE_FILE_RELOCS_STRIPPED)"};
  std::uint8_t* p = MapAnywhere(size);
  if (p == nullptr)
    return {ERROR_NOT_ENOUGH_MEMORY, "no room for its " + Hex(size) + " bytes below 4 GB"};
  *out = {p, size};
  ShowToLeakCheck(*out);
  return {};
}

void CopyIn(std::span<const std::uint8_t> file, const Headers& headers, const Mapping& mapping) {
  std::memcpy(mapping.base, file.data(), headers.sizeOfHeaders);
  for (const Section& s : headers.sections) {
    if (s.copied != 0) std::memcpy(mapping.base + s.rva, file.data() + s.rawOffset, s.copied);
  }
}

Problem Protect(const Headers& headers, const Mapping& mapping) {
  // Everything no section claims stays inaccessible.
  if (Problem p = ProtectRange(mapping.base, mapping.size, PROT_NONE, "the image")) return p;
  const std::size_t headerPages = (headers.sizeOfHeaders + headers.sectionAlignment - 1) /
                                  headers.sectionAlignment * headers.sectionAlignment;
  if (Problem p = ProtectRange(mapping.base, headerPages, PROT_READ, "the headers")) return p;
  for (const Section& s : headers.sections) {
    if (Problem p = ProtectRange(mapping.base + s.rva, s.extent, ProtectionOf(s.characteristics),
                                 "section " + s.name))
      return p;
  }
  return {};
}

void Release(Mapping* mapping) {
  if (mapping->base != nullptr) {
    HideFromLeakCheck(*mapping);
    ::munmap(mapping->base, mapping->size);
  }
  *mapping = {};
}

}  // namespace ceos::pe::detail
