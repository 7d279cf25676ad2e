// Text an output holds back (a run's events until its samples are written,
// the HTML report's sections until the page is), in a temporary file so that
// a long invocation does not hold it in memory.  What the file cannot take
// (no temporary file, a full disk) is kept in memory after what the file
// took whole, so the text is written back with no piece missing.
//
// Calls the C library only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace sim::outputs {

class Spool {
 public:
  Spool();                          // a temporary file of its own
  explicit Spool(std::FILE* file);  // takes `file` (nullptr: memory only)
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void Add(const std::string& text);
  // Writes everything added since the last Clear to `out`, in order.
  void WriteTo(std::FILE* out);
  // Forgets what was added; the file is written again from its start.
  void Clear();

 private:
  std::FILE* file_;
  std::size_t inFile_ = 0;  // bytes the file holds whole
  std::string memory_;
};

}  // namespace sim::outputs
