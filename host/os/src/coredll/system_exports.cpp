// coredll.dll as PE code imports it: the registry, files, power, the HAL and
// the device manager's key; and ceddk.dll's register accessors.
//
// Paths, key paths, value names and power-state names come as UTF-16 and go
// to the host in its own wide form.  Registry data passes as bytes: string
// data is UTF-16LE on the host too, as on the device.
#include "exports.h"

#include <board/board.h>

namespace ceos::pe::thunks {

CEOS_PE_THUNK ULONG READ_REGISTER_ULONG(volatile ULONG* reg) noexcept {
  return board::ReadRegisterFrom(reg, CEOS_PE_CALL_SITE());
}

CEOS_PE_THUNK HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD shareMode,
                                 LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                                 HANDLE templateFile) noexcept {
  const detail::WideArgument host(path);
  return ::CreateFileW(host, access, shareMode, attributes, disposition, flags, templateFile);
}

CEOS_PE_THUNK DWORD GetFileAttributesW(const char16_t* path) noexcept {
  const detail::WideArgument host(path);
  return ::GetFileAttributesW(host);
}

CEOS_PE_THUNK BOOL CopyFileW(const char16_t* existing, const char16_t* target,
                             BOOL failIfExists) noexcept {
  const detail::WideArgument from(existing);
  const detail::WideArgument to(target);
  return ::CopyFileW(from, to, failIfExists);
}

CEOS_PE_THUNK BOOL DeleteFileW(const char16_t* path) noexcept {
  const detail::WideArgument host(path);
  return ::DeleteFileW(host);
}

CEOS_PE_THUNK LONG RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD options, REGSAM access,
                                 PHKEY result) noexcept {
  const detail::WideArgument host(subKey);
  return ::RegOpenKeyExW(key, host, options, access, result);
}

CEOS_PE_THUNK LONG RegQueryValueExW(HKEY key, const char16_t* valueName, LPDWORD reserved,
                                    LPDWORD type, LPBYTE data, LPDWORD dataSize) noexcept {
  const detail::WideArgument host(valueName);
  return ::RegQueryValueExW(key, host, reserved, type, data, dataSize);
}

CEOS_PE_THUNK LONG RegSetValueExW(HKEY key, const char16_t* valueName, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD dataSize) noexcept {
  const detail::WideArgument host(valueName);
  return ::RegSetValueExW(key, host, reserved, type, data, dataSize);
}

CEOS_PE_THUNK HKEY OpenDeviceKey(const char16_t* activeKey) noexcept {
  const detail::WideArgument host(activeKey);
  return ::OpenDeviceKey(host);
}

CEOS_PE_THUNK DWORD SetSystemPowerState(const char16_t* state, DWORD stateFlags,
                                        DWORD options) noexcept {
  const detail::WideArgument host(state);
  return ::SetSystemPowerState(host, stateFlags, options);
}

}  // namespace ceos::pe::thunks

namespace ceos::pe::detail {
namespace {
const HostExport kSystem[] = {
    CEOS_PE_FORWARD(CeSetPowerOnEvent),
    CEOS_PE_THUNKED(CopyFileW, thunks::CopyFileW),
    CEOS_PE_THUNKED(CreateFileW, thunks::CreateFileW),
    CEOS_PE_THUNKED(DeleteFileW, thunks::DeleteFileW),
    CEOS_PE_THUNKED(GetFileAttributesW, thunks::GetFileAttributesW),
    CEOS_PE_FORWARD(GetFileSize),
    CEOS_PE_FORWARD(KernelIoControl),
    CEOS_PE_THUNKED(OpenDeviceKey, thunks::OpenDeviceKey),
    CEOS_PE_FORWARD(ReadFile),
    CEOS_PE_FORWARD(RegCloseKey),
    CEOS_PE_THUNKED(RegOpenKeyExW, thunks::RegOpenKeyExW),
    CEOS_PE_THUNKED(RegQueryValueExW, thunks::RegQueryValueExW),
    CEOS_PE_THUNKED(RegSetValueExW, thunks::RegSetValueExW),
    CEOS_PE_THUNKED(SetSystemPowerState, thunks::SetSystemPowerState),
};

// The platform's accessors take plain pointers; the host's, volatile ones.
// A read passes on the address of the PE instruction that called it, as a
// native caller's does (board::ReadRegisterFrom).
const HostExport kCeddk[] = {
    CEOS_PE_THUNKED(READ_REGISTER_ULONG, thunks::READ_REGISTER_ULONG),
    CEOS_PE_FORWARD(WRITE_REGISTER_ULONG),
    CEOS_PE_FORWARD(WRITE_REGISTER_USHORT),
};
}  // namespace

std::span<const HostExport> SystemExports() { return kSystem; }
std::span<const HostExport> CeddkExports() { return kCeddk; }

}  // namespace ceos::pe::detail
