// The records of a scenario waiting for its turn among -j's workers (see
// pool.h), and the write of a whole buffer to a descriptor that the pool and
// the workers share.
//
// Calls POSIX file calls only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sim::program {

// Writes all of `bytes` to `fd`, again after an interruption; false when a
// write fails or writes nothing (a full disk, a pipe nobody reads).
bool WriteAll(int fd, std::string_view bytes);

// Records in the order they came: in memory up to a few MiB, then in a
// temporary file, written in batches.  What the file cannot take (no
// temporary folder, a full disk) stays in memory after what the file holds
// whole: nothing is lost and the order holds.
class RecordSpool {
 public:
  RecordSpool() = default;
  RecordSpool(RecordSpool&& other) noexcept;
  RecordSpool& operator=(RecordSpool&&) = delete;
  RecordSpool(const RecordSpool&) = delete;
  ~RecordSpool();
  void Append(std::string_view bytes);
  // Hands everything back in the order it came, in pieces; then empty.
  void Drain(const std::function<void(std::string_view)>& feed);
  bool empty() const { return memory_.empty() && fileBytes_ == 0; }
  // Whether part of it is in the file (for tests).
  bool InFile() const { return fileBytes_ > 0; }

 private:
  void Spill();
  std::string memory_;  // what comes after the file's bytes
  int fd_ = -1;
  std::uint64_t fileBytes_ = 0;  // bytes the file holds whole
  bool spillFailed_ = false;     // the file took no more: the rest stays in memory
};

}  // namespace sim::program
