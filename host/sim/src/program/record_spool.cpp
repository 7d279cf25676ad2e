// The records waiting for their turn (see record_spool.h).
#include "program/record_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace sim::program {
namespace {

// What a spool keeps in memory before it moves to a temporary file, and
// then how much it gathers for each write to the file.
constexpr std::size_t kSpoolMemory = 4u << 20;
constexpr std::size_t kSpoolBatch = 256u << 10;

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RecordSpool::RecordSpool(RecordSpool&& other) noexcept
    : memory_(std::move(other.memory_)),
      fd_(other.fd_),
      fileBytes_(other.fileBytes_),
      spillFailed_(other.spillFailed_) {
  other.fd_ = -1;
  other.fileBytes_ = 0;
}

RecordSpool::~RecordSpool() {
  if (fd_ >= 0) close(fd_);
}

void RecordSpool::Spill() {
  if (fd_ < 0) {
    std::error_code ec;
    const std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (!ec) {
      fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        std::string name = dir + "/voltmon-sim-spool-XXXXXX";
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) unlink(name.c_str());
      }
    }
    if (fd_ < 0) {
      spillFailed_ = true;
      return;
    }
  }
  // A write cut short leaves its bytes past fileBytes_, which Drain never
  // reads; they are all still in memory.
  if (!WriteAll(fd_, memory_)) {
    spillFailed_ = true;
    return;
  }
  fileBytes_ += memory_.size();
  memory_.clear();
  if (memory_.capacity() > 2 * kSpoolBatch) std::string().swap(memory_);  // the first spill's
}

void RecordSpool::Append(std::string_view bytes) {
  memory_.append(bytes.data(), bytes.size());
  if (spillFailed_) return;
  if (memory_.size() > (fd_ < 0 ? kSpoolMemory : kSpoolBatch)) Spill();
}

void RecordSpool::Drain(const std::function<void(std::string_view)>& feed) {
  if (fd_ >= 0) {
    std::string chunk(1u << 20, '\0');
    for (std::uint64_t at = 0; at < fileBytes_;) {
      const ssize_t n = pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // cannot happen to a file of our own; the records end early
      feed(std::string_view(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                              static_cast<std::uint64_t>(n), fileBytes_ - at))));
      at += static_cast<std::uint64_t>(n);
    }
    close(fd_);
    fd_ = -1;
    fileBytes_ = 0;
  }
  if (!memory_.empty()) feed(std::string_view(memory_));
  memory_.clear();
  memory_.shrink_to_fit();
  spillFailed_ = false;
}

}  // namespace sim::program
