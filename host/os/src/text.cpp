// Text conversions between the host's 32-bit wchar_t, UTF-8 (host files and
// paths) and UTF-16: as little-endian bytes (registry string data, as stored
// on the device) and as code units (PE code's strings).
#include "internal.h"

#include <ceos/pe.h>

#include <cwctype>

namespace ceos::detail {

namespace {
void PutUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ValidScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
}  // namespace

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    PutUtf8(ValidScalar(c) ? c : U'\uFFFD', &out);
  }
  return out;
}

bool FromUtf8(std::string_view text, std::wstring* out) {
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || !ValidScalar(c)) return false;  // overlong or not a scalar
    out->push_back(static_cast<wchar_t>(c));
    i += len;
  }
  return true;
}

std::wstring Fold(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

}  // namespace ceos::detail

namespace ceos {

std::vector<BYTE> Utf16Bytes(std::wstring_view text) {
  const std::u16string units = pe::ToUtf16(text);
  std::vector<BYTE> out;
  out.reserve(units.size() * 2 + 2);
  for (const char16_t unit : units) {
    out.push_back(static_cast<BYTE>(unit & 0xFF));
    out.push_back(static_cast<BYTE>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::wstring FromUtf16Bytes(const BYTE* data, std::size_t size) {
  std::u16string units;
  if (data == nullptr) return {};
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (static_cast<unsigned>(data[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return pe::FromUtf16(units);
}

}  // namespace ceos

// UTF-16 code units <-> the host's wide strings: a surrogate pair joined into
// one character, a lone surrogate kept as it is, a character above U+10FFFF
// (no UTF-16 for it) as U+FFFD.  The byte forms above are these over
// little-endian bytes.
namespace ceos::pe {

std::wstring FromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(
          static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(unit));
  }
  return out;
}

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const wchar_t w : text) {
    const auto c = static_cast<char32_t>(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c <= 0xFFFF ? c : 0xFFFD));
    }
  }
  return out;
}

}  // namespace ceos::pe
