// What the structured exception handling tests share: a page that faults, the
// test program's own code registered as an image, and registrations built by
// hand on the stack.
#pragma once

#include <ceos/seh.h>
#include <gtest/gtest.h>

#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace sehtest {

using namespace ceos::pe;

// Two pages: the first readable and writable, the second no access, so that
// `Bad()` faults and `Good()` does not.
class Pages {
 public:
  Pages();
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  volatile int* Good() const { return reinterpret_cast<volatile int*>(base_); }
  volatile int* Bad(std::size_t offset = 0) const {
    return reinterpret_cast<volatile int*>(base_ + page_ + offset);
  }
  void Open() const;   // the second page becomes readable and writable
  void Close() const;  // and no access again
 private:
  char* base_;
  std::size_t page_;
};

// The test program's code, registered once as the image "seh-tests", so that
// its faults and its handlers count as an image's.
void RegisterTestImage();

// A registration built by hand: the record, and what its handler may use.
struct Probe;
struct Registration {
  ExceptionRegistration record;
  Probe* probe;
};

// What a handler saw and what it should do.
struct Probe {
  int calls = 0;
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  ExceptionRecord record{};
  Context context{};
  const Pages* pages = nullptr;  // ContinueExecution after opening the bad page
  sigjmp_buf jump;               // where Catch jumps after its unwind
};

// Pushes and pops a registration at the head of the calling thread's chain.
// A chain runs from inner frames to outer ones, each registration above the
// one before (the dispatcher refuses one that is not), so two registrations
// need two frames: Under gives each its own.
void Push(Registration& reg, ExceptionHandler handler, Probe& probe);
void Pop(Registration& reg);
template <typename Body>
__attribute__((noinline)) void Under(ExceptionHandler handler, Probe& probe, Body&& body) {
  Registration reg;
  Push(reg, handler, probe);
  body();
  Pop(reg);
}

// Handlers: record the exception, then
int Decline(ExceptionRecord*, ExceptionRegistration*, Context*, void*);  // continue search
int Open(ExceptionRecord*, ExceptionRegistration*, Context*, void*);     // open the page, continue
int Catch(ExceptionRecord*, ExceptionRegistration*, Context*, void*);    // unwind, siglongjmp

class Seh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestImage(); }
  void SetUp() override { EnsureThreadBlock(); }
  Pages pages_;
};

}  // namespace sehtest
