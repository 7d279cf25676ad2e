// Strings out of an image: bounded by the image, and made safe to print.
#include "format.h"

namespace ceos::pe::format {

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      out.push_back(c);
    } else {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 0xF]);
    }
  }
  return out;
}

bool ReadString(std::span<const std::uint8_t> image, std::uint32_t rva, std::size_t limit,
                std::string* out) {
  if (rva >= image.size()) return false;
  const std::size_t room = image.size() - rva;
  const std::size_t span = room < limit + 1 ? room : limit + 1;
  const std::uint8_t* begin = image.data() + rva;
  for (std::size_t i = 0; i < span; ++i) {
    if (begin[i] == 0) {
      out->assign(reinterpret_cast<const char*>(begin), i);
      return true;
    }
  }
  return false;
}

}  // namespace ceos::pe::format
