// A driver's file, loaded as the device manager loads it, with the entry
// points the device manager and the battery API call (a library that other
// drivers load, such as the AC-link layer, is loaded the same way and
// reached through Symbol and Call).
//
// Two kinds of file: a shared object of this host (the native build of a
// driver), loaded with dlopen from a private in-memory copy, so that every
// load is a library of its own and a file replaced on disk is what the next
// load runs; and, in the 32-bit x86 build, a Windows CE PE image (the device
// build's binary), loaded by the host OS's PE loader and entered through its
// checked calls, on a thread that has the platform's thread block.  Callers
// see one interface: the entry points take the host's types, and a PE's
// 16-bit strings are made here.
#pragma once

#include <ceos/pe.h>
#include <ceseam/platform.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace drivers {

class DriverModule {
 public:
  enum class Format { SharedObject, PeImage };

  // How a shared object is opened.  A private copy is what the device
  // manager loads: its own globals, whatever is loaded already.  A look at a
  // file that may be anything (a build check, --version) opens it by its
  // path instead: a library the process has loaded already is the loaded
  // one, and its initialisers do not run a second time (a second copy of
  // the host OS would install its fault handlers again and leave them
  // pointing into code that is unmapped when the copy is closed).  A PE
  // image runs no code at load either way.
  enum class Copy { Private, ByPath };

  // Null with a message naming `file` in *error when it cannot be read or
  // loaded (a PE image outside the 32-bit x86 build is refused by name).
  static std::unique_ptr<DriverModule> Load(const std::filesystem::path& file, std::string* error,
                                            Copy copy = Copy::Private);
  ~DriverModule();  // unloads (a PE's DllMain detach is the caller's: see DllMain)
  DriverModule(const DriverModule&) = delete;
  DriverModule& operator=(const DriverModule&) = delete;

  Format format() const { return format_; }
  // The handle the platform passes to DllMain: the module's base.
  HANDLE handle() const { return handle_; }

  // Finds the stream entry points: "Init" or "<prefix>_Init" and so on, as
  // DEVFLAGS_NAKEDENTRIES says.  False with the missing name in *missing when
  // Init or Deinit is absent; the others are optional.
  bool BindStreamEntries(std::string_view prefix, bool naked, std::string* missing);

  bool HasDllMain() const { return dllMain_ != nullptr; }
  bool HasOpen() const { return open_ != nullptr; }
  bool HasClose() const { return close_ != nullptr; }
  bool HasIoControl() const { return ioControl_ != nullptr; }
  // Both PowerUp and PowerDown, as a driver that handles suspend needs.
  bool HasPowerHandlers() const { return powerUp_ != nullptr && powerDown_ != nullptr; }

  // Each calls the entry (bound ones only; DllMain, Open, Close, IOControl,
  // PowerUp and PowerDown do nothing and return 0 when absent).
  BOOL DllMain(DWORD reason);
  DWORD Init(std::wstring_view activeKey);
  BOOL Deinit(DWORD deviceContext);
  DWORD Open(DWORD deviceContext, DWORD access, DWORD share);
  BOOL Close(DWORD openContext);
  // In line: the battery API's every status call comes through here.
  BOOL IoControl(DWORD openContext, DWORD code, PBYTE in, DWORD inLength, PBYTE out,
                 DWORD outLength, PDWORD returned) {
    if (ioControl_ == nullptr) return FALSE;
    return Call<BOOL>(ioControl_, "IOControl", openContext, code, in, inLength, out, outLength,
                      returned);
  }
  void PowerUp(DWORD deviceContext);
  void PowerDown(DWORD deviceContext);
  // VoltmonVersion(), or empty when the module has none.
  std::string Version();

  // Any other export, for tests that drive a driver beyond its entry points.
  void* Symbol(std::string_view name) const;

  // Calls `function`, one of this module's exports, with the host's
  // arguments (32-bit scalars for a PE image): directly for a shared object;
  // for a PE image through the checked __cdecl call, which gives the thread
  // its thread block first.  `name` is what a failed check calls it.
  template <typename R, typename... A>
  R Call(void* function, const char* name, A... arguments) const {
#if defined(CEOS_PE_RUNTIME)
    if (format_ == Format::PeImage) return ceos::pe::Call<R>(function, name, arguments...);
#else
    (void)name;
#endif
    return reinterpret_cast<R (*)(A...)>(function)(arguments...);
  }

 private:
  DriverModule() = default;
  void* Lookup(const std::string& name) const;

  Format format_ = Format::SharedObject;
  void* library_ = nullptr;  // dlopen handle, or the PE module
  int fd_ = -1;              // the shared object's memory copy, open while loaded
  HANDLE handle_ = nullptr;

  void* dllMain_ = nullptr;
  void* init_ = nullptr;
  void* deinit_ = nullptr;
  void* open_ = nullptr;
  void* close_ = nullptr;
  void* ioControl_ = nullptr;
  void* powerUp_ = nullptr;
  void* powerDown_ = nullptr;
  void* version_ = nullptr;

  // The active key handed to Init, kept while the module is loaded.
  std::wstring activeKey_;
  std::u16string activeKey16_;
};

}  // namespace drivers
