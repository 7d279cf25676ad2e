// A private copy of a shared library, as a separate driver or a fresh load on
// the device would have it.
//
// dlopen hands back the same copy for the same file, so each load here copies
// the file to a unique temporary name first, opens that with RTLD_NOW |
// RTLD_LOCAL and removes the name again: the copy has its own globals, and
// its libraries (the host OS) are the process's shared ones.  A library built
// with hidden visibility and -Bsymbolic binds its own symbols to itself.
#pragma once

#include <memory>
#include <string>

namespace drivers {

class PrivateLibrary {
 public:
  // Null with a message in *error when the file cannot be copied or loaded.
  static std::unique_ptr<PrivateLibrary> Load(const std::string& file, std::string* error);
  ~PrivateLibrary();  // dlclose
  PrivateLibrary(const PrivateLibrary&) = delete;
  PrivateLibrary& operator=(const PrivateLibrary&) = delete;

  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;
  template <typename T>
  T Function(const char* name) const {
    return reinterpret_cast<T>(Symbol(name));
  }

 private:
  explicit PrivateLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace drivers
