// The outputs' spool (see spool.h).
#include "outputs/spool.h"

#include <algorithm>

namespace sim::outputs {

Spool::Spool() : Spool(std::tmpfile()) {}

// Unbuffered: each text goes to the file in one write or is known not to
// have, so a write that fails leaves nothing behind in a buffer for a later
// seek to flush over the file or to fail on (Add flushed every text anyway).
Spool::Spool(std::FILE* file) : file_(file) {
  if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
}

Spool::~Spool() {
  if (file_) std::fclose(file_);
}

void Spool::Add(const std::string& text) {
  // Once a text has gone to memory, everything after it goes there too:
  // the file then holds a prefix, and the order stays whole.
  // The error flag as well as the count: glibc's fwrite reports the whole
  // count when the stream's write fails outright.
  if (file_ && memory_.empty()) {
    if (std::fwrite(text.data(), 1, text.size(), file_) == text.size() && !std::ferror(file_)) {
      inFile_ += text.size();
      return;
    }
  }
  memory_ += text;
}

void Spool::WriteTo(std::FILE* out) {
  if (file_ && inFile_) {
    std::clearerr(file_);
    std::rewind(file_);
    char buf[1 << 14];
    for (std::size_t left = inFile_, n; left > 0; left -= n) {
      n = std::fread(buf, 1, std::min(left, sizeof buf), file_);
      if (n == 0) break;
      std::fwrite(buf, 1, n, out);
    }
  }
  std::fwrite(memory_.data(), 1, memory_.size(), out);
}

void Spool::Clear() {
  if (file_) {
    std::clearerr(file_);
    std::rewind(file_);
  }
  inFile_ = 0;
  memory_.clear();
}

}  // namespace sim::outputs
