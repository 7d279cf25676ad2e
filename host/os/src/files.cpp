// File services over the folder that stands for the device's root.
//
// A device path is absolute ("\Windows\voltmon.dll"; '/' also separates) and
// maps component by component under the root.  Components match existing
// names case-insensitively, as the device's file system does.  No path can
// leave the root:
//  - "." and ".." components, drive letters and other ':' forms, control
//    characters (NUL included) and the characters * ? " < > | are refused
//    with ERROR_BAD_PATHNAME, as are relative paths and names over 260;
//  - a path that resolves (through a symbolic link, say) outside the root is
//    refused with ERROR_ACCESS_DENIED.
// Share modes are accepted and not enforced.  Copies go through a temporary
// file in the target's folder, so a failed copy leaves the target as it was.
//
// Files that come with the ROM live in a second folder laid out like the root.
// The root is the RAM store: a name there hides the ROM file of the same name
// (a shadow), and only RAM files can be renamed or deleted, as on the device's
// object store.  The RAM store can be given a capacity, to run out of room.
#include "internal.h"

#include <cerrno>
#include <cwctype>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ceos::detail {
namespace {

constexpr std::size_t kMaxPath = 260;

std::mutex& RootLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
fs::path& RootPath() {
  static fs::path* root = new fs::path;
  return *root;
}
fs::path& RomPath() {
  static fs::path* rom = new fs::path;
  return *rom;
}

// ROM files: read-only and in ROM.
constexpr DWORD kFileAttributeInRom = 0x00000040;
constexpr DWORD kRomFileAttributes = FILE_ATTRIBUTE_READONLY | kFileAttributeInRom;

std::atomic<std::uint64_t> g_capacity{0};
std::atomic<std::uint64_t> g_fileCalls{0};
std::atomic<std::uint64_t> g_failFileCall{0};  // call number that fails; 0: none
std::atomic<std::uint64_t> g_cutOffCall{0};    // call number after which power goes

// One file service call: counted with the others, failed when it is the n-th
// one asked for (as the service's own fault would fail it), and followed by a
// power cut when one is due.
template <typename R, typename Body>
R FileCall(bool serviceFails, DWORD failError, R failResult, Body&& body) {
  const std::uint64_t n = g_fileCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  R result = failResult;
  if (serviceFails || n == g_failFileCall.load(std::memory_order_relaxed)) {
    SetLastError(failError);
  } else {
    result = body();
  }
  if (n == g_cutOffCall.load(std::memory_order_relaxed)) EndProgramIfRunning("cut-off");
  return result;
}

struct FileObject : Object {
  FileObject() : Object(Kind::File) {}
  ~FileObject() override {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  std::mutex io;
};

DWORD ErrnoToError(int e) {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EFAULT:
      return ERROR_NOACCESS;
    case ENAMETOOLONG:
      return ERROR_BAD_PATHNAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool BadComponent(std::wstring_view c) {
  bool onlyDots = true;
  for (wchar_t ch : c) {
    if (static_cast<std::uint32_t>(ch) < 0x20) return true;
    switch (ch) {
      case L':':
      case L'*':
      case L'?':
      case L'"':
      case L'<':
      case L'>':
      case L'|':
        return true;
      default:
        break;
    }
    if (ch != L'.' && ch != L' ') onlyDots = false;
  }
  return onlyDots;  // ".", "..", "...", " " and the like
}

// An existing entry of `dir` whose name matches `name` case-insensitively.
std::string MatchEntry(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  if (fs::exists(dir / name, ec)) return name;
  std::wstring want;
  if (!FromUtf8(name, &want)) return name;
  want = Fold(want);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::wstring have;
    if (FromUtf8(it->path().filename().string(), &have) && Fold(have) == want) {
      return it->path().filename().string();
    }
  }
  return name;
}

// Host path of a device path under `root`; on failure false with *error set.
bool ResolveUnder(const fs::path& root, std::wstring_view device, fs::path* out, DWORD* error) {
  if (root.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (device.size() > kMaxPath || device.empty() || (device[0] != L'\\' && device[0] != L'/')) {
    *error = ERROR_BAD_PATHNAME;
    return false;
  }
  fs::path host = root;
  std::size_t start = 0;
  while (start < device.size()) {
    std::size_t end = device.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = device.size();
    std::wstring_view part = device.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;  // "\\" runs and a trailing separator
    if (BadComponent(part)) {
      *error = ERROR_BAD_PATHNAME;
      return false;
    }
    host /= MatchEntry(host, ToUtf8(part));
  }
  // Symbolic links inside the root must not lead out of it.
  std::error_code ec;
  fs::path realRoot = fs::weakly_canonical(root, ec);
  fs::path realHost = ec ? fs::path() : fs::weakly_canonical(host, ec);
  if (ec) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  auto r = realRoot.begin();
  auto h = realHost.begin();
  for (; r != realRoot.end() && !r->empty(); ++r, ++h) {
    if (h == realHost.end() || *h != *r) {
      *error = ERROR_ACCESS_DENIED;
      return false;
    }
  }
  *out = host;
  return true;
}

fs::path Root() {
  std::lock_guard<std::mutex> lock(RootLock());
  return RootPath();
}
fs::path RomRoot() {
  std::lock_guard<std::mutex> lock(RootLock());
  return RomPath();
}

bool Resolve(std::wstring_view device, fs::path* out, DWORD* error) {
  return ResolveUnder(Root(), device, out, error);
}

// Where a device path lives: its RAM name, and the ROM file it may shadow.
struct Place {
  std::wstring device;
  fs::path ram;            // the RAM file, or where it would be made
  fs::path rom;            // the ROM file of that name; empty: none
  bool ramExists = false;  // anything at `ram` (file, folder, link)
  bool RomOnly() const { return !ramExists && !rom.empty(); }
  const fs::path& Visible() const { return RomOnly() ? rom : ram; }
};

bool LocateView(std::wstring_view device, Place* place, DWORD* error) {
  if (!Resolve(device, &place->ram, error)) return false;
  place->device = std::wstring(device);
  std::error_code ec;
  place->ramExists = fs::exists(fs::symlink_status(place->ram, ec));
  place->rom.clear();
  const fs::path romRoot = RomRoot();
  fs::path rom;
  DWORD ignored = 0;
  if (!romRoot.empty() && ResolveUnder(romRoot, device, &rom, &ignored) &&
      fs::is_regular_file(rom, ec))
    place->rom = rom;
  return true;
}

// Sets the last error when the path is unusable.
bool Locate(LPCWSTR path, Place* place) {
  DWORD error = ERROR_INVALID_PARAMETER;
  if (path != nullptr &&
      LocateView(std::wstring_view(path, WideLength(path, kMaxPath + 1)), place, &error)) {
    return true;
  }
  SetLastError(error);
  return false;
}

// Bytes held by the RAM store's files.
std::uint64_t StoreUsed() {
  std::uint64_t used = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(Root(), fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    if (it->is_regular_file(sizeEc)) {
      const std::uintmax_t size = it->file_size(sizeEc);
      if (!sizeEc) used += size;
    }
  }
  return used;
}

// False when `more` bytes do not fit in the RAM store.
bool Fits(std::uint64_t more) {
  const std::uint64_t capacity = g_capacity.load(std::memory_order_relaxed);
  return capacity == 0 || StoreUsed() + more <= capacity;
}

std::string Narrow(std::wstring_view device) { return ToUtf8(device); }

// ENOENT on the target itself, or on a missing folder on the way to it.
DWORD MissingError(const fs::path& host) {
  std::error_code ec;
  return fs::is_directory(host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE file) {
  std::shared_ptr<Object> object = Lookup(file);
  if (!object || object->kind != Kind::File) return nullptr;
  return std::static_pointer_cast<FileObject>(object);
}

// The checks ReadFile and WriteFile share: the handle names an open file that
// allows the transfer, and the buffer and overlapped arguments are usable.
// Sets the last error and gives null when one fails.
std::shared_ptr<FileObject> FileForTransfer(HANDLE file, const void* buffer, DWORD count,
                                            LPVOID overlapped, bool write) {
  std::shared_ptr<FileObject> f = FileFromHandle(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (overlapped != nullptr || (buffer == nullptr && count != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!(write ? f->canWrite : f->canRead)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return f;
}

bool CopyThroughTemp(const fs::path& from, const fs::path& to, DWORD* error) {
  std::error_code sizeEc;
  const std::uintmax_t size = fs::file_size(from, sizeEc);
  if (!Fits(sizeEc ? 0 : size)) {
    *error = ERROR_DISK_FULL;
    return false;
  }
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = errno == ENOENT ? MissingError(from) : ErrnoToError(errno);
    return false;
  }
  // Appended piece by piece: "." + string&& trips GCC 12's -Wrestrict on an
  // overlap that cannot happen.
  std::string name = ".";
  name += to.filename().string();
  name += ".XXXXXX";
  std::string temp = (to.parent_path() / name).string();
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToError(errno);
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ERROR_READ_FAULT;
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        *error = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  struct stat st {};
  if (ok && ::fstat(in, &st) == 0) ::fchmod(out, st.st_mode & 0777);
  ::close(in);
  if (::close(out) != 0 && ok) {
    *error = ERROR_WRITE_FAULT;
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), to.c_str()) != 0) {
    *error = ErrnoToError(errno);
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace
}  // namespace ceos::detail

using namespace ceos::detail;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                                     DWORD disposition, DWORD, HANDLE) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("CreateFileW"), ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE,
                  [&]() -> HANDLE {
    Place place;
    if (!Locate(path, &place)) return INVALID_HANDLE_VALUE;
    const bool wantRead = (access & GENERIC_READ) != 0;
    const bool wantWrite = (access & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
      case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
      case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
      case OPEN_EXISTING:
        break;
      case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
      case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_TRUNC) != 0 && !wantWrite) {
      SetLastError(ERROR_INVALID_PARAMETER);  // truncating needs write access
      return INVALID_HANDLE_VALUE;
    }
    std::error_code ec;
    fs::path host = place.ram;
    bool existed = place.ramExists;
    if (place.RomOnly()) {
      existed = true;
      if (disposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
      }
      if (!wantWrite) {
        host = place.rom;
      } else if ((flags & O_TRUNC) != 0) {
        flags |= O_CREAT;  // the shadow starts empty
      } else {
        // Writing into a ROM file: its shadow starts as a copy of it.
        DWORD error = ERROR_SUCCESS;
        if (!CopyThroughTemp(place.rom, place.ram, &error)) {
          SetLastError(error);
          return INVALID_HANDLE_VALUE;
        }
      }
    }
    if (fs::is_directory(host, ec)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_CREAT) != 0 && !existed && !Fits(0)) {
      SetLastError(ERROR_DISK_FULL);
      return INVALID_HANDLE_VALUE;
    }
    int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) {
      SetLastError(errno == ENOENT ? MissingError(host) : ErrnoToError(errno));
      return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->canRead = wantRead;
    file->canWrite = wantWrite;
    file->name = std::wstring(path);
    HANDLE h;
    {
      std::lock_guard<std::mutex> lock(Big());
      h = InsertHandle(std::move(file));
    }
    // A new file, an emptied one, or a ROM file's new shadow.
    if ((flags & O_TRUNC) != 0 || ((flags & O_CREAT) != 0 && !existed) ||
        (place.RomOnly() && wantWrite))
      TraceWrite("create " + Narrow(place.device));
    const bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  });
}

extern "C" BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                                LPVOID overlapped) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("ReadFile"), ERROR_READ_FAULT, BOOL{FALSE}, [&]() -> BOOL {
    std::shared_ptr<FileObject> f = FileForTransfer(file, buffer, toRead, overlapped, false);
    if (!f) return FALSE;
    std::size_t done = 0;
    {
      std::lock_guard<std::mutex> lock(f->io);
      while (done < toRead) {
        ssize_t n = ::read(f->fd, static_cast<char*>(buffer) + done, toRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          SetLastError(errno == EFAULT ? ERROR_NOACCESS : ERROR_READ_FAULT);
          return FALSE;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    if (read != nullptr) *read = static_cast<DWORD>(done);
    return TRUE;
  });
}

extern "C" BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                                 LPVOID overlapped) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("WriteFile"), ERROR_WRITE_FAULT, BOOL{FALSE}, [&]() -> BOOL {
    std::shared_ptr<FileObject> f = FileForTransfer(file, buffer, toWrite, overlapped, true);
    if (!f) return FALSE;
    if (!Fits(toWrite)) {
      if (written != nullptr) *written = 0;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    std::size_t done = 0;
    {
      std::lock_guard<std::mutex> lock(f->io);
      while (done < toWrite) {
        ssize_t n = ::write(f->fd, static_cast<const char*>(buffer) + done, toWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          if (written != nullptr) *written = static_cast<DWORD>(done);
          SetLastError(errno == EFAULT   ? ERROR_NOACCESS
                       : errno == ENOSPC ? ERROR_DISK_FULL
                                         : ERROR_WRITE_FAULT);
          return FALSE;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    if (written != nullptr) *written = static_cast<DWORD>(done);
    if (toWrite != 0) TraceWrite("write " + Narrow(f->name));
    return TRUE;
  });
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE file) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("FlushFileBuffers"), ERROR_WRITE_FAULT, BOOL{FALSE},
                  [&]() -> BOOL {
    std::shared_ptr<FileObject> f = FileFromHandle(file);
    if (!f) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (::fsync(f->fd) != 0 && errno != EINVAL) {
      SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    return TRUE;
  });
}

extern "C" DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  constexpr DWORD kInvalidFileSize = 0xFFFFFFFF;
  Self();
  return FileCall(CEOS_SHOULD_FAIL("GetFileSize"), ERROR_INVALID_HANDLE, kInvalidFileSize,
                  [&]() -> DWORD {
    std::shared_ptr<FileObject> f = FileFromHandle(file);
    struct stat st {};
    if (!f || ::fstat(f->fd, &st) != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return kInvalidFileSize;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
    // A low half that reads as the failure value is told apart by the error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
  });
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("GetFileAttributesW"), ERROR_ACCESS_DENIED,
                  DWORD{INVALID_FILE_ATTRIBUTES}, [&]() -> DWORD {
    Place place;
    if (!Locate(path, &place)) return INVALID_FILE_ATTRIBUTES;
    if (place.RomOnly()) return kRomFileAttributes;
    struct stat st {};
    if (::stat(place.ram.c_str(), &st) != 0) {
      SetLastError(errno == ENOENT ? MissingError(place.ram) : ErrnoToError(errno));
      return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  });
}

extern "C" BOOL WINAPI CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("CopyFileW"), ERROR_ACCESS_DENIED, BOOL{FALSE}, [&]() -> BOOL {
    Place from, to;
    if (!Locate(existing, &from) || !Locate(target, &to)) return FALSE;
    std::error_code ec;
    const fs::path& source = from.Visible();
    if (!fs::is_regular_file(source, ec)) {
      SetLastError(fs::exists(source, ec) ? ERROR_ACCESS_DENIED : MissingError(source));
      return FALSE;
    }
    if (to.ramExists || to.RomOnly()) {
      if (failIfExists) {
        SetLastError(ERROR_FILE_EXISTS);
        return FALSE;
      }
    }
    if (to.ramExists) {
      struct stat st {};
      // A read-only RAM file is not overwritten; a ROM file is shadowed.
      const bool readOnly = ::stat(to.ram.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
      if (fs::is_directory(to.ram, ec) || fs::equivalent(source, to.ram, ec) || readOnly) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
    }
    DWORD error = ERROR_SUCCESS;
    if (!CopyThroughTemp(source, to.ram, &error)) {
      SetLastError(error);
      return FALSE;
    }
    TraceWrite("copy " + Narrow(from.device) + " -> " + Narrow(to.device));
    return TRUE;
  });
}

extern "C" BOOL WINAPI MoveFileW(LPCWSTR existing, LPCWSTR target) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("MoveFileW"), ERROR_ACCESS_DENIED, BOOL{FALSE}, [&]() -> BOOL {
    Place from, to;
    if (!Locate(existing, &from) || !Locate(target, &to)) return FALSE;
    if (from.RomOnly()) {
      SetLastError(ERROR_ACCESS_DENIED);  // ROM files stay where they are
      return FALSE;
    }
    if (!from.ramExists) {
      SetLastError(MissingError(from.ram));
      return FALSE;
    }
    if (to.RomOnly()) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    // The platform never replaces an existing target.
    const auto moved = [&] {
      TraceWrite("move " + Narrow(from.device) + " -> " + Narrow(to.device));
      return TRUE;
    };
    if (::renameat2(AT_FDCWD, from.ram.c_str(), AT_FDCWD, to.ram.c_str(), RENAME_NOREPLACE) == 0)
      return moved();
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {  // file system without no-replace renames
      std::error_code ec;
      if (fs::exists(fs::symlink_status(to.ram, ec))) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
      }
      if (::rename(from.ram.c_str(), to.ram.c_str()) == 0) return moved();
      e = errno;
    }
    SetLastError(e == EEXIST   ? ERROR_ALREADY_EXISTS
                 : e == ENOENT ? MissingError(to.ram)
                               : ErrnoToError(e));
    return FALSE;
  });
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR path) {
  Self();
  return FileCall(CEOS_SHOULD_FAIL("DeleteFileW"), ERROR_ACCESS_DENIED, BOOL{FALSE}, [&]() -> BOOL {
    Place place;
    if (!Locate(path, &place)) return FALSE;
    if (place.RomOnly()) {
      SetLastError(ERROR_ACCESS_DENIED);  // a ROM file cannot be deleted
      return FALSE;
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(place.ram, ec))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (::unlink(place.ram.c_str()) != 0) {
      SetLastError(errno == ENOENT ? MissingError(place.ram) : ErrnoToError(errno));
      return FALSE;
    }
    TraceWrite("delete " + Narrow(place.device));
    return TRUE;
  });
}

namespace ceos {

namespace detail {
void ResetFiles() {
  g_capacity = 0;
  g_fileCalls = 0;
  g_failFileCall = 0;
  g_cutOffCall = 0;
}
}  // namespace detail

void SetDeviceRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(RootLock());
  RootPath() = root;
}

std::filesystem::path DeviceRoot() { return Root(); }

void SetRomFilesRoot(const std::filesystem::path& romRoot) {
  std::lock_guard<std::mutex> lock(RootLock());
  RomPath() = romRoot;
}

std::filesystem::path RomFilesRoot() { return RomRoot(); }

std::filesystem::path HostPath(std::wstring_view devicePath) {
  if (devicePath.find(L'\0') != std::wstring_view::npos) return {};
  Place place;
  DWORD error = 0;
  return LocateView(devicePath, &place, &error) ? place.Visible() : fs::path();
}

bool IsRomFile(std::wstring_view devicePath) {
  if (devicePath.find(L'\0') != std::wstring_view::npos) return false;
  Place place;
  DWORD error = 0;
  return LocateView(devicePath, &place, &error) && place.RomOnly();
}

void SetFileStoreCapacity(std::uint64_t bytes) { g_capacity = bytes; }

void FailNthFileCall(unsigned n) {
  g_failFileCall = n == 0 ? 0 : g_fileCalls.load() + n;
}

std::uint64_t FileCallCount() { return g_fileCalls.load(); }

void CutOffAfterFileCalls(unsigned k) { g_cutOffCall = k == 0 ? 0 : g_fileCalls.load() + k; }

}  // namespace ceos
