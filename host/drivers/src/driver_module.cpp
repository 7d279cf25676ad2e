// Loading a stream driver's file and calling its entry points (see the
// header).  A shared object is loaded from an anonymous memory copy: nothing
// is written to any folder, every load is a library of its own, and the copy's
// descriptor stays open while the library is loaded, so that the loader,
// which knows a library by the name it was opened with, can never take a
// second copy for the first.
#include <drivers/driver_module.h>

#include <ceos/pe.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace drivers {

namespace {

bool ReadWhole(const std::filesystem::path& file, std::vector<char>* bytes, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    *error = "cannot read " + file.string() + ": a folder, not a driver file";
    return false;
  }
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    *error = "cannot read " + file.string();
    return false;
  }
  bytes->assign(static_cast<std::size_t>(size), 0);
  in.seekg(0);
  if (!in.read(bytes->data(), static_cast<std::streamsize>(bytes->size()))) {
    *error = "cannot read " + file.string();
    return false;
  }
  return true;
}

void* OpenSharedObject(const std::filesystem::path& file, const std::vector<char>& bytes,
                       int* keptFd, std::string* error) {
  int fd = memfd_create("driver", MFD_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot make a private copy: ") + std::strerror(errno);
    return nullptr;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot make a private copy: ") + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  // Named through this process's id, not /proc/self: a debugger reads the
  // loaded libraries by the names the loader keeps, and in its own process
  // /proc/self/fd/N is one of its own descriptors (a pipe it then blocks on).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/fd/%d", static_cast<long>(getpid()), fd);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::string message = why != nullptr ? why : "unknown loader error";
    // The loader names the copy; name the device's file instead.
    std::size_t at = message.find(path);
    if (at != std::string::npos) message.replace(at, std::strlen(path), file.string());
    *error = message;
    close(fd);
    return nullptr;
  }
  *keptFd = fd;
  return handle;
}

}  // namespace

std::unique_ptr<DriverModule> DriverModule::Load(const std::filesystem::path& file,
                                                 std::string* error, Copy copy) {
  std::vector<char> bytes;
  if (!ReadWhole(file, &bytes, error)) return nullptr;
  std::unique_ptr<DriverModule> module(new DriverModule);
  const std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
  if (ceos::pe::IsImage(image)) {
    if (!ceos::pe::CanRunCode()) {
      *error = file.string() +
               " is a Windows CE PE image: only the 32-bit x86 build of the host runs one";
      return nullptr;
    }
    // DllMain is the caller's to call, as for a shared object: the device
    // manager's order of calls is the same for both kinds of file.
    ceos::pe::LoadOptions options;
    options.runEntry = false;
    ceos::pe::LoadResult loaded = ceos::pe::Load(image, file.filename().string(), options);
    if (loaded.module == nullptr) {
      *error = loaded.message;
      return nullptr;
    }
    const ceos::pe::ModuleInfo info = ceos::pe::Info(loaded.module);
    module->format_ = Format::PeImage;
    module->library_ = loaded.module;
    module->handle_ = reinterpret_cast<HANDLE>(info.base);
    module->dllMain_ = reinterpret_cast<void*>(info.entry);
  } else if (copy == Copy::ByPath) {
    // Absolute, so that a bare name is this file and not one the loader's
    // search path finds.
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(file, ec);
    module->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->library_ == nullptr) {
      const char* why = dlerror();
      *error =
          why != nullptr ? std::string(why) : std::string("cannot load ").append(file.string());
      return nullptr;
    }
  } else {
    module->library_ = OpenSharedObject(file, bytes, &module->fd_, error);
    if (module->library_ == nullptr) return nullptr;
  }
  if (module->format_ == Format::SharedObject) {
    module->handle_ = module->library_;
    module->dllMain_ = module->Lookup("DllMain");
  }
  module->version_ = module->Lookup("VoltmonVersion");
  return module;
}

DriverModule::~DriverModule() {
  if (format_ == Format::PeImage) {
    ceos::pe::Unload(static_cast<ceos::pe::Module*>(library_));
    return;
  }
  if (library_ != nullptr) dlclose(library_);
  if (fd_ >= 0) close(fd_);
}

void* DriverModule::Lookup(const std::string& name) const {
  if (format_ == Format::PeImage)
    return ceos::pe::Export(static_cast<const ceos::pe::Module*>(library_), name);
  return dlsym(library_, name.c_str());
}

void* DriverModule::Symbol(std::string_view name) const { return Lookup(std::string(name)); }

bool DriverModule::BindStreamEntries(std::string_view prefix, bool naked, std::string* missing) {
  auto entry = [&](const char* name) {
    return Lookup(naked ? std::string(name) : std::string(prefix) + "_" + name);
  };
  init_ = entry("Init");
  deinit_ = entry("Deinit");
  open_ = entry("Open");
  close_ = entry("Close");
  ioControl_ = entry("IOControl");
  powerUp_ = entry("PowerUp");
  powerDown_ = entry("PowerDown");
  if (init_ != nullptr && deinit_ != nullptr) return true;
  *missing = std::string(naked ? "" : std::string(prefix) + "_") + "Init/Deinit";
  return false;
}

BOOL DriverModule::DllMain(DWORD reason) {
  if (dllMain_ == nullptr) return FALSE;
  return Call<BOOL>(dllMain_, "DllMain", handle_, reason, static_cast<LPVOID>(nullptr));
}

DWORD DriverModule::Init(std::wstring_view activeKey) {
  if (format_ == Format::PeImage) {
    // The device's strings are 16-bit; the driver may keep the pointer, so
    // the copy lives as long as the module.
    activeKey16_ = ceos::pe::ToUtf16(activeKey);
    return Call<DWORD>(init_, "Init", activeKey16_.c_str());
  }
  activeKey_.assign(activeKey);
  return Call<DWORD>(init_, "Init", static_cast<LPCWSTR>(activeKey_.c_str()));
}

BOOL DriverModule::Deinit(DWORD deviceContext) {
  return Call<BOOL>(deinit_, "Deinit", deviceContext);
}

DWORD DriverModule::Open(DWORD deviceContext, DWORD access, DWORD share) {
  if (open_ == nullptr) return 0;
  return Call<DWORD>(open_, "Open", deviceContext, access, share);
}

BOOL DriverModule::Close(DWORD openContext) {
  if (close_ == nullptr) return FALSE;
  return Call<BOOL>(close_, "Close", openContext);
}

void DriverModule::PowerUp(DWORD deviceContext) {
  if (powerUp_ != nullptr) Call<void>(powerUp_, "PowerUp", deviceContext);
}

void DriverModule::PowerDown(DWORD deviceContext) {
  if (powerDown_ != nullptr) Call<void>(powerDown_, "PowerDown", deviceContext);
}

std::string DriverModule::Version() {
  if (version_ == nullptr) return {};
  const char* text = Call<const char*>(version_, "VoltmonVersion");
  return text != nullptr ? text : "";
}

}  // namespace drivers
