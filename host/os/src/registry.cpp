// The registry: a tree of keys under the four root keys, with the platform's
// Reg* functions and OpenDeviceKey.
//
// Rules kept from the platform:
//  - key and value names are case-insensitive and keep their case;
//  - a NULL or empty value name is the key's default value;
//  - RegQueryValueExW: a NULL data pointer asks only for the size; a buffer
//    that is too small gets ERROR_MORE_DATA and the size needed, and is left
//    as it was; a missing value is ERROR_FILE_NOT_FOUND;
//  - data are stored as given (REG_SZ as UTF-16LE bytes with their NUL);
//  - access masks are accepted and not enforced, as on the device.
//
// Open keys are handles in the OS's handle table (kind "key"); an open key
// keeps its node alive, so a key handle stays usable when the registry is
// reloaded (it then refers to a key that is no longer in the tree).
// Caller memory is read before and written after the registry lock, so a
// fault on it never leaves the lock held.
#include "registry.h"

#include <algorithm>

namespace ceos::detail {

const std::array<std::wstring_view, kRootCount> kRootNames = {
    L"HKEY_CLASSES_ROOT", L"HKEY_CURRENT_USER", L"HKEY_LOCAL_MACHINE", L"HKEY_USERS"};

RegTree::RegTree() {
  for (std::size_t i = 0; i < kRootCount; ++i) {
    roots[i] = std::make_shared<RegKey>();
    roots[i]->name = std::wstring(kRootNames[i]);
  }
}

namespace {

constexpr std::uintptr_t kRootBase = 0x80000000UL;

std::mutex& RegLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

RegTree*& Current() {
  static RegTree* tree = new RegTree;
  return tree;
}

struct KeyObject : Object {
  explicit KeyObject(std::shared_ptr<RegKey> k) : Object(Kind::Key), key(std::move(k)) {}
  std::shared_ptr<RegKey> key;
};

std::shared_ptr<RegKey> DeepCopy(const RegKey& key) {
  auto copy = std::make_shared<RegKey>();
  copy->name = key.name;
  copy->values = key.values;
  for (const auto& [folded, child] : key.keys) copy->keys.emplace(folded, DeepCopy(*child));
  return copy;
}

// The node behind a key handle and its display path, or null.
std::shared_ptr<RegKey> Resolve(HKEY key, std::wstring* path) {
  auto value = reinterpret_cast<std::uintptr_t>(key);
  if (value >= kRootBase && value < kRootBase + kRootCount) {
    if (path != nullptr) *path = std::wstring(kRootNames[value - kRootBase]);
    std::lock_guard<std::mutex> lock(RegLock());
    return Current()->roots[value - kRootBase];
  }
  std::shared_ptr<Object> object = Lookup(key);
  if (!object || object->kind != Kind::Key) return nullptr;
  if (path != nullptr) *path = object->name;
  return static_cast<KeyObject*>(object.get())->key;
}

HKEY NewHandle(std::shared_ptr<RegKey> node, std::wstring path) {
  auto object = std::make_shared<KeyObject>(std::move(node));
  object->name = std::move(path);
  std::lock_guard<std::mutex> lock(Big());
  return static_cast<HKEY>(InsertHandle(std::move(object)));
}

std::wstring ReadWide(LPCWSTR text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

// Walks (and with `create`, makes) the path below `base`.  Registry lock held.
std::shared_ptr<RegKey> Walk(std::shared_ptr<RegKey> base, const std::vector<std::wstring>& parts,
                             bool create, bool* created, std::wstring* path) {
  std::shared_ptr<RegKey> node = std::move(base);
  for (const std::wstring& part : parts) {
    std::wstring folded = Fold(part);
    auto it = node->keys.find(folded);
    if (it == node->keys.end()) {
      if (!create) return nullptr;
      auto child = std::make_shared<RegKey>();
      child->name = part;
      it = node->keys.emplace(folded, child).first;
      if (created != nullptr) *created = true;
    }
    node = it->second;
    path->append(L"\\").append(node->name);
  }
  return node;
}

LONG OpenOrCreate(HKEY key, LPCWSTR subKey, bool create, PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::wstring> parts;
  if (!SplitKeyPath(ReadWide(subKey), &parts)) return ERROR_BAD_PATHNAME;
  std::wstring path;
  std::shared_ptr<RegKey> base = Resolve(key, &path);
  if (!base) return ERROR_INVALID_HANDLE;
  bool created = false;
  std::shared_ptr<RegKey> node;
  {
    std::lock_guard<std::mutex> lock(RegLock());
    node = Walk(base, parts, create, &created, &path);
  }
  if (!node) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(std::move(node), std::move(path));
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

}  // namespace

bool SplitKeyPath(std::wstring_view path, std::vector<std::wstring>* parts) {
  parts->clear();
  if (path.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(L'\\', start);
    std::wstring_view part = path.substr(start, end == std::wstring_view::npos ? end : end - start);
    if (part.empty() || part.size() > 255) return false;
    parts->emplace_back(part);
    if (end == std::wstring_view::npos) return true;
    start = end + 1;
  }
}

void SwapRegistry(std::unique_ptr<RegTree> tree) {
  RegTree* old;
  {
    std::lock_guard<std::mutex> lock(RegLock());
    old = Current();
    Current() = tree.release();
  }
  delete old;
}

std::unique_ptr<RegTree> CopyRegistry() {
  auto copy = std::make_unique<RegTree>();
  std::lock_guard<std::mutex> lock(RegLock());
  for (std::size_t i = 0; i < kRootCount; ++i) copy->roots[i] = DeepCopy(*Current()->roots[i]);
  return copy;
}

void ResetRegistry() { SwapRegistry(std::make_unique<RegTree>()); }

}  // namespace ceos::detail

using namespace ceos::detail;

extern "C" LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  Self();
  if (CEOS_SHOULD_FAIL("RegOpenKeyExW")) return ERROR_ACCESS_DENIED;
  return OpenOrCreate(key, subKey, false, result, nullptr);
}

extern "C" LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM,
                                       LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  Self();
  if (CEOS_SHOULD_FAIL("RegCreateKeyExW")) return ERROR_ACCESS_DENIED;
  return OpenOrCreate(key, subKey, true, result, disposition);
}

extern "C" LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                        LPBYTE data, LPDWORD dataSize) {
  Self();
  if (CEOS_SHOULD_FAIL("RegQueryValueExW")) return ERROR_ACCESS_DENIED;
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  const std::wstring folded = Fold(ReadWide(valueName));
  std::shared_ptr<RegKey> node = Resolve(key, nullptr);
  if (!node) return ERROR_INVALID_HANDLE;
  RegValue value;
  {
    std::lock_guard<std::mutex> lock(RegLock());
    auto it = node->values.find(folded);
    if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
    value = it->second;
  }
  const auto needed = static_cast<DWORD>(value.data.size());
  if (type != nullptr) *type = value.type;
  if (data == nullptr) {
    if (dataSize != nullptr) *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  std::copy(value.data.begin(), value.data.end(), data);
  *dataSize = needed;
  return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type,
                                      const BYTE* data, DWORD dataSize) {
  Self();
  if (CEOS_SHOULD_FAIL("RegSetValueExW")) return ERROR_ACCESS_DENIED;
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  RegValue value;
  value.name = ReadWide(valueName);
  value.type = type;
  if (dataSize != 0) value.data.assign(data, data + dataSize);
  std::wstring path;
  std::shared_ptr<RegKey> node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  std::wstring folded = Fold(value.name);
  const std::string traced = "set " + ToUtf8(path) + " " + ToUtf8(value.name);
  {
    std::lock_guard<std::mutex> lock(RegLock());
    node->values[folded] = std::move(value);
  }
  TraceWrite(traced);
  return ERROR_SUCCESS;
}

extern "C" LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  Self();
  if (CEOS_SHOULD_FAIL("RegDeleteValueW")) return ERROR_ACCESS_DENIED;
  const std::wstring folded = Fold(ReadWide(valueName));
  std::shared_ptr<RegKey> node = Resolve(key, nullptr);
  if (!node) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(RegLock());
  return node->values.erase(folded) != 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

extern "C" LONG WINAPI RegCloseKey(HKEY key) {
  Self();
  if (CEOS_SHOULD_FAIL("RegCloseKey")) return ERROR_INVALID_HANDLE;
  auto value = reinterpret_cast<std::uintptr_t>(key);
  if (value >= 0x80000000UL && value < 0x80000000UL + kRootCount) return ERROR_SUCCESS;
  std::shared_ptr<Object> keep;
  std::lock_guard<std::mutex> lock(Big());
  keep = LookupLocked(key);
  if (!keep || keep->kind != Kind::Key) return ERROR_INVALID_HANDLE;
  CloseLocked(key);
  return ERROR_SUCCESS;
}

extern "C" HKEY WINAPI OpenDeviceKey(LPCWSTR activeKey) {
  Self();
  if (CEOS_SHOULD_FAIL("OpenDeviceKey")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (activeKey == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HKEY active = nullptr;
  LONG rc = OpenOrCreate(HKEY_LOCAL_MACHINE, activeKey, false, &active, nullptr);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  std::shared_ptr<RegKey> node = Resolve(active, nullptr);
  {
    std::lock_guard<std::mutex> lock(Big());
    CloseLocked(active);
  }
  RegValue value;
  bool found = false;
  if (node) {
    std::lock_guard<std::mutex> lock(RegLock());
    auto it = node->values.find(L"key");
    if (it != node->values.end()) {
      value = it->second;
      found = true;
    }
  }
  if (!found || value.type != REG_SZ) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::wstring deviceKey = ceos::FromUtf16Bytes(value.data.data(), value.data.size());
  HKEY device = nullptr;
  rc = OpenOrCreate(HKEY_LOCAL_MACHINE, deviceKey.c_str(), false, &device, nullptr);
  if (rc != ERROR_SUCCESS || deviceKey.empty()) {
    if (rc == ERROR_SUCCESS) {
      std::lock_guard<std::mutex> lock(Big());
      CloseLocked(device);
    }
    SetLastError(rc != ERROR_SUCCESS ? static_cast<DWORD>(rc) : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return device;
}

namespace ceos {

void ClearRegistry() { ResetRegistry(); }

}  // namespace ceos
