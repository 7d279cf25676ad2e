// ReadTextFile and ReadTextStream (sim/language.h): a scenario or a trace
// read whole, refusing what is not a file that ends (a folder, a device) and
// what is too large.
//
// Calls the C++ library only.
#include "sim/language.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string>
#include <system_error>

namespace sim {

bool ReadTextFile(const std::string& path, std::string* text, std::string* error,
                  std::size_t maxBytes) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *error = "cannot read " + path + ": " + std::strerror(ENOENT);
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    *error = "cannot read " + path + ": it is a folder, not a file";
    return false;
  }
  // A device such as /dev/zero never ends; a pipe (a shell's <(...)) does.
  if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_fifo(status)) {
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return ReadTextStream(in, path, text, error, maxBytes);
}

bool ReadTextStream(std::istream& in, const std::string& shown, std::string* text,
                    std::string* error, std::size_t maxBytes) {
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > maxBytes) {
      *error = "cannot read " + shown + ": larger than " + std::to_string(maxBytes >> 20) +
               " MiB, the most that is read into memory whole";
      return false;
    }
  }
  if (in.bad()) {
    *error = "cannot read " + shown;
    return false;
  }
  *text = std::move(out);
  return true;
}

}  // namespace sim
