// The board's backend (board.h) for the whole board and its memory: the
// power-on reset, the views a power cycle releases, the shared page, the
// backlight level below it and the ROM image.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "map.h"

#include <ceos/backend.h>

using namespace board::detail;

namespace {

// Does no range check: callers must first have offset below kPage and a map that is ok. Volatile
// makes each call a real one-byte access, since target code shares this memory.
volatile std::uint8_t* PageAt(std::uint32_t offset) {
  return reinterpret_cast<volatile std::uint8_t*>(kPageBase + offset);
}

}  // namespace

namespace board {

// Views and reservations stay as they are here; ReleaseAllViews drops those.
void Reset() {
  Map& m = EnsureMap();
  tLastBlock = kModelCount;  // the caller's polling run, if any, ends here
  for (unsigned id = 0; id < kModelCount; ++id) ModelById(id).Reset();
  ResetCodecSource();
  if (m.ok) {
    // Through the file, not memset: under AddressSanitizer the libc
    // interceptors refuse the static addresses (they lie in its shadow gap).
    static const std::vector<std::uint8_t> zeros(kPageMemSpan, 0);
    if (pwrite(m.pageFd, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size())) {
      GuestError(std::string("board: cannot clear the page: ") + std::strerror(errno));
    }
    std::lock_guard<std::mutex> hold(m.lock);
    FillRom(m.romFd, 0, m.romExtent);
    m.romExtent = 0;
  }
  // Logging goes off before the log is emptied, so that accesses which see the flag off add
  // nothing to the cleared log.
  StopAccessLog();
  ClearAccessLog();
  ClearGuestErrors();
}

void ReleaseAllViews() {
  Map& m = EnsureMap();
  std::lock_guard<std::mutex> hold(m.lock);
  for (const Reservation& r : m.reservations) {
    // Unbound before the unmap, so that the view table stops resolving these pages before their
    // memory goes. A size of 0x3000 unbinds three pages.
    Bind(r.base >> kPageShift, r.size / kPage, kUnbound);
    munmap(reinterpret_cast<void*>(r.base), r.size);
  }
  m.reservations.clear();
}

// Matches only the exact base of a reservation; a pointer into its middle yields 0, as an unknown
// one does. The result is the requested size, not the size that is unmapped.
std::size_t ReservedBytes(const void* base) {
  Map& m = EnsureMap();
  std::lock_guard<std::mutex> hold(m.lock);
  for (const Reservation& r : m.reservations) {
    if (r.base == reinterpret_cast<std::uintptr_t>(base)) return r.requested;
  }
  return 0;
}

std::uint8_t PageByte(std::uint32_t offset) {
  // With 4 KiB pages, 0xFFF is the last offset accepted.
  if (offset >= kPage || !EnsureMap().ok) {
    GuestError("board: PageByte(" + Hex(offset) + ") is outside the page");
    return 0;
  }
  return *PageAt(offset);
}

void SetPageByte(std::uint32_t offset, std::uint8_t value) {
  if (offset >= kPage || !EnsureMap().ok) {
    GuestError("board: SetPageByte(" + Hex(offset) + ") is outside the page");
    return;
  }
  *PageAt(offset) = value;
}

// Without a map this returns 0 and records no guest error, so 0 can also be a real level.
std::uint16_t BacklightLevel() {
  if (!EnsureMap().ok) return 0;
  return *reinterpret_cast<volatile std::uint16_t*>(kBacklightLevelAddress);
}

void SetBacklightLevel(std::uint16_t level) {
  if (!EnsureMap().ok) return;
  *reinterpret_cast<volatile std::uint16_t*>(kBacklightLevelAddress) = level;
}

bool LoadRom(const std::vector<std::uint8_t>& bytes, std::string* error) {
  Map& m = EnsureMap();
  auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
  };
  if (!m.ok) return fail("the ROM window is not mapped");
  if (bytes.size() > kRomSize) {
    return fail("a ROM image of " + std::to_string(bytes.size()) +
                " bytes does not fit the window of " + std::to_string(kRomSize) + " bytes");
  }
  // Held over writing, clearing and the extent update, so that two loads cannot mix their images.
  std::lock_guard<std::mutex> hold(m.lock);
  std::size_t done = 0;
  // pwrite may accept fewer bytes than asked, so the loop resumes at done. A return of 0 counts as
  // failure, or the loop might never end.
  while (done < bytes.size()) {
    ssize_t w = pwrite(m.romFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (w <= 0) return fail(std::string("cannot write the ROM: ") + std::strerror(errno));
    done += static_cast<std::size_t>(w);
  }
  // A shorter image must not leave the old one's tail: 60 bytes loaded over 100 clears 60 up to
  // 100. An empty image clears the whole old extent.
  if (m.romExtent > bytes.size() && !FillRom(m.romFd, bytes.size(), m.romExtent)) {
    return fail(std::string("cannot clear the ROM: ") + std::strerror(errno));
  }
  m.romExtent = bytes.size();
  return true;
}

bool LoadRomFile(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (in) {
    in.seekg(0, std::ios::end);
    std::streamoff n = in.tellg();
    in.seekg(0, std::ios::beg);
    // The size is checked before the buffer grows. A failed tellg gives -1, which takes neither
    // branch and is reported by the stream check below.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kRomSize) {
      bytes.resize(static_cast<std::size_t>(n));
      in.read(reinterpret_cast<char*>(bytes.data()), n);
    } else if (n > 0) {
      if (error != nullptr) {
        *error = file.string() + ": a ROM image of " + std::to_string(n) +
                 " bytes does not fit the window of " + std::to_string(kRomSize) + " bytes";
      }
      return false;
    }
  }
  // Catches a failed open, a failed seek and a read that came up short, since each leaves the
  // stream in a failed state.
  if (!in) {
    if (error != nullptr) *error = file.string() + ": cannot read: " + std::strerror(errno);
    return false;
  }
  std::string why;
  if (!LoadRom(bytes, &why)) {
    if (error != nullptr) *error = file.string() + ": " + why;
    return false;
  }
  return true;
}

std::size_t RomSize() { return kRomSize; }

// Reset clears the page through this same descriptor, so callers must not close it.
int PageFd() { return EnsureMap().pageFd; }

}  // namespace board
