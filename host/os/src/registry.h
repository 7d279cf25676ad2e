// The registry tree, shared by the registry API (registry.cpp) and its
// REGEDIT4 text form (regtext.cpp).
#pragma once

#include "internal.h"

#include <array>
#include <map>

namespace ceos::detail {

struct RegValue {
  std::wstring name;  // as written, for display and saving
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Children and values are keyed by their folded (lower-case) names: key and
// value names are case-insensitive but keep the case they were created with.
struct RegKey {
  std::wstring name;
  std::map<std::wstring, std::shared_ptr<RegKey>> keys;
  std::map<std::wstring, RegValue> values;
};

inline constexpr std::size_t kRootCount = 4;  // HKEY_CLASSES_ROOT .. HKEY_USERS
extern const std::array<std::wstring_view, kRootCount> kRootNames;

struct RegTree {
  std::array<std::shared_ptr<RegKey>, kRootCount> roots;
  RegTree();
};

// Parses REGEDIT4 text into a fresh tree; on failure *error holds
// "file:line: message".
bool ParseRegistryText(std::string_view text, std::string_view fileName, RegTree* tree,
                       std::string* error);
std::string FormatRegistryText(const RegTree& tree);

// Splits "A\B\C" into components; empty components are refused.
bool SplitKeyPath(std::wstring_view path, std::vector<std::wstring>* parts);

// Replaces the whole registry (takes the registry lock).
void SwapRegistry(std::unique_ptr<RegTree> tree);
// A deep copy of the current registry, for saving.
std::unique_ptr<RegTree> CopyRegistry();

}  // namespace ceos::detail
