// Text from outside the program as the outputs write it (see text.h and
// sim/timeline.h): the UTF-8 decoder, the escapes, ValidUtf8 and Printable.
#include "outputs/text.h"

#include "sim/timeline.h"

#include <cstdio>

namespace sim::text {

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  const std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                        : c >= 0xf0 && c <= 0xf4                           ? 4
                                                                           : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    v = (v << 6) | (t & 0x3f);
  }
  // The shortest form only, and no surrogate halves.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) ||
      (v >= 0xd800 && v <= 0xdfff))
    return 0;
  *cp = v;
  return n;
}

void AppendByteEscape(std::string* out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  *out += buf;
}

void AppendCodePointEscape(std::string* out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  *out += buf;
}

}  // namespace sim::text

namespace sim {

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = text::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      text::AppendByteEscape(&out, static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t text::AppendPrintable(std::string* out, std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = text::DecodeUtf8(s, i, &cp);
  if (n == 0) {
    text::AppendByteEscape(out, static_cast<unsigned char>(s[i]));
    return 1;
  }
  if (cp == '\t') {
    *out += "\\t";
  } else if (cp == '\n') {
    *out += "\\n";
  } else if (cp == '\r') {
    *out += "\\r";
  } else if (cp < 0x20 || cp == 0x7f) {
    text::AppendByteEscape(out, static_cast<unsigned char>(cp));
  } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0xfffe || cp == 0xffff) {
    // C1 controls (a terminal takes U+009B for the start of a sequence)
    // and the two noncharacters that YAML and XML readers refuse.
    text::AppendCodePointEscape(out, cp);
  } else {
    out->append(s.substr(i, n));
  }
  return n;
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) i += text::AppendPrintable(&out, s, i);
  return out;
}

std::string PrintableShortened(std::string_view s, std::size_t maxBytes) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t before = out.size();
    const std::size_t n = text::AppendPrintable(&out, s, i);
    if (out.size() > maxBytes) {
      out.resize(before);  // the whole character or escape, or none of it
      break;
    }
    i += n;
  }
  if (i == s.size()) return out;
  std::size_t left = 0;
  for (char32_t cp = 0; i < s.size(); ++left) {
    const std::size_t n = text::DecodeUtf8(s, i, &cp);
    i += n == 0 ? 1 : n;
  }
  return out + " [... " + std::to_string(left) + " characters left out]";
}

}  // namespace sim
