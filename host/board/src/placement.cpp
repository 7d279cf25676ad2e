// Placement of the board's fixed mappings: the memory and the no-access
// register pages at the platform's static kernel addresses.
//
// mmap with MAP_FIXED_NOREPLACE, falling back to a plain hint that is then
// verified, so nothing of the process is ever mapped over.  Under
// AddressSanitizer these addresses fall into the sanitizer's no-access shadow
// gap; there, and only after /proc/self/maps shows a no-access anonymous
// reservation, the mapping replaces part of the gap and its shadow bytes are
// mapped as well (zero: accessible), so instrumented target code can use the
// static addresses.  GCC announces the sanitizer with __SANITIZE_ADDRESS__,
// clang through __has_feature(address_sanitizer); both count.
#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "map.h"

#if defined(__SANITIZE_ADDRESS__)
#define BOARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOARD_ASAN 1
#endif
#endif

#if defined(BOARD_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace board::detail {
namespace {

// True when [addr, addr+len) lies inside one no-access anonymous mapping.
[[maybe_unused]] bool InsideNoAccessReservation(std::uintptr_t addr, std::size_t len) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[512];
  bool inside = false;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long beg = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {0}, dev[32] = {0};
    int consumed = 0;
    if (std::sscanf(line, "%llx-%llx %7s %llx %31s %llu %n", &beg, &end, perms, &offset, dev,
                    &inode, &consumed) < 6) {
      continue;
    }
    if (beg <= addr && addr + len <= end) {
      const char* path = line + consumed;
      inside = std::strcmp(perms, "---p") == 0 && inode == 0 && (*path == '\n' || *path == 0);
      break;
    }
  }
  std::fclose(maps);
  return inside;
}

#if defined(BOARD_ASAN)
// Makes the shadow bytes of [addr, addr+len) accessible memory when they lie in
// the sanitizer's protected gap.
bool MapSanitizerShadow(std::uintptr_t addr, std::size_t len) {
  std::size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  std::uintptr_t beg = ((addr >> scale) + offset) & ~(kPage - 1);
  std::uintptr_t end = (((addr + len - 1) >> scale) + offset + kPage) & ~(kPage - 1);
  if (!InsideNoAccessReservation(beg, end - beg)) return true;  // already real shadow
  void* p = mmap(reinterpret_cast<void*>(beg), end - beg, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  return p == reinterpret_cast<void*>(beg);
}
#endif

}  // namespace

bool PlaceFixed(const char* name, std::uintptr_t addr, std::size_t len, int prot, int flags, int fd,
                off_t offset) {
  void* want = reinterpret_cast<void*>(addr);
  void* p = mmap(want, len, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
  if (p == want) return true;
  int err = errno;
  if (p != MAP_FAILED) {  // a kernel that took the flag as a hint: somebody is there
    munmap(p, len);
    err = EEXIST;
  }
  if (err != EEXIST) {  // the flag itself may be unknown here: try a plain hint
    p = mmap(want, len, prot, flags, fd, offset);
    if (p == want) return true;
    err = errno;
    if (p != MAP_FAILED) {
      munmap(p, len);
      err = EEXIST;
    }
  }
#if defined(BOARD_ASAN)
  if (err == EEXIST && InsideNoAccessReservation(addr, len) && MapSanitizerShadow(addr, len)) {
    p = mmap(want, len, prot, flags | MAP_FIXED, fd, offset);
    if (p == want) return true;
    err = errno;
  }
#endif
  std::fprintf(stderr, "board: cannot place the %s at 0x%08" PRIxPTR " (%zu bytes): %s\n", name,
               addr, len, err == EEXIST ? "the address is taken" : std::strerror(err));
  return false;
}

}  // namespace board::detail
