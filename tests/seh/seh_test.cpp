#include "seh_test.h"

#include <cstring>

extern "C" char __executable_start[];
extern "C" char etext[];

namespace sehtest {

Pages::Pages() : page_(static_cast<std::size_t>(getpagesize())) {
  void* at = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  base_ = static_cast<char*>(at);
  Close();
}

Pages::~Pages() { munmap(base_, 2 * page_); }

void Pages::Open() const { mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE); }
void Pages::Close() const { mprotect(base_ + page_, page_, PROT_NONE); }

void RegisterTestImage() {
  static const bool registered =
      RegisterImage(reinterpret_cast<std::uintptr_t>(__executable_start),
                    reinterpret_cast<std::uintptr_t>(etext), "seh-tests");
  ASSERT_TRUE(registered);
}

void Push(Registration& reg, ExceptionHandler handler, Probe& probe) {
  ThreadInformationBlock* block = CurrentThreadBlock();
  reg.probe = &probe;
  reg.record.Handler = handler;
  reg.record.Next = block->ExceptionList;
  *reinterpret_cast<ExceptionRegistration* volatile*>(&block->ExceptionList) = &reg.record;
}

void Pop(Registration& reg) {
  *reinterpret_cast<ExceptionRegistration* volatile*>(&CurrentThreadBlock()->ExceptionList) =
      reg.record.Next;
}

namespace {
Probe& Seen(ExceptionRecord* record, ExceptionRegistration* frame, Context* context) {
  Probe& probe = *reinterpret_cast<Registration*>(frame)->probe;
  ++probe.calls;
  probe.code = record->ExceptionCode;
  probe.flags = record->ExceptionFlags;
  probe.record = *record;
  probe.context = *context;
  return probe;
}
}  // namespace

int Decline(ExceptionRecord* record, ExceptionRegistration* frame, Context* context, void*) {
  Seen(record, frame, context);
  return kExceptionContinueSearch;
}

int Open(ExceptionRecord* record, ExceptionRegistration* frame, Context* context, void*) {
  Probe& probe = Seen(record, frame, context);
  if ((record->ExceptionFlags & kExceptionUnwinding) != 0) return kExceptionContinueSearch;
  probe.pages->Open();
  return kExceptionContinueExecution;
}

int Catch(ExceptionRecord* record, ExceptionRegistration* frame, Context* context, void*) {
  Probe& probe = Seen(record, frame, context);
  if ((record->ExceptionFlags & kExceptionUnwinding) != 0) return kExceptionContinueSearch;
  Unwind(frame, record, context);
  Pop(*reinterpret_cast<Registration*>(frame));
  siglongjmp(probe.jump, 1);
}

}  // namespace sehtest
