// Loads private copies of a shared library: copy to a unique temporary name,
// dlopen it locally, remove the name.
#include <drivers/private_library.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace drivers {

namespace {

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Copies `file` to a fresh temporary file; returns its name or empty.
std::string CopyToTemporary(const std::string& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + file;
    return {};
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string pattern = TempDirectory() + "/private-lib-XXXXXX.so";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), 3);
  if (fd < 0) {
    if (error) *error = "cannot create a temporary copy of " + file + ": " + std::strerror(errno);
    return {};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = "cannot write a temporary copy of " + file + ": " + std::strerror(errno);
      close(fd);
      unlink(name.data());
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return std::string(name.data());
}

}  // namespace

std::unique_ptr<PrivateLibrary> PrivateLibrary::Load(const std::string& file, std::string* error) {
  std::string copy = CopyToTemporary(file, error);
  if (copy.empty()) return nullptr;
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string failure = handle == nullptr ? std::string(dlerror()) : std::string();
  unlink(copy.c_str());  // the mapping keeps the copy alive
  if (handle == nullptr) {
    if (error) *error = "cannot load " + file + ": " + failure;
    return nullptr;
  }
  return std::unique_ptr<PrivateLibrary>(new PrivateLibrary(handle));
}

PrivateLibrary::~PrivateLibrary() { dlclose(handle_); }

void* PrivateLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace drivers
