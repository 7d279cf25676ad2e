// A PE string argument (16-bit UTF-16 units) in the host's wide form
// (32-bit wchar_t) for the duration of a call.
#pragma once

#include <ceos/pe.h>

#include <string>

namespace ceos::pe::detail {

// nullptr stays nullptr (a name the caller left out).
class WideArgument {
 public:
  explicit WideArgument(const char16_t* text)
      : null_(text == nullptr), value_(null_ ? std::wstring() : FromUtf16(text)) {}
  operator const wchar_t*() const { return null_ ? nullptr : value_.c_str(); }

 private:
  bool null_;
  std::wstring value_;
};

}  // namespace ceos::pe::detail
