// The thread information block: one page per thread that runs PE code, its
// first field the head of the thread's chain of exception registrations, FS
// selecting it as the platform's x86 code expects (FS:[0] is the chain's
// head, FS:[0x18] the block's own address).
//
// FS is free in an i386 Linux process: the C library keeps its thread pointer
// in GS.  Each thread has a few descriptor slots of its own in the global
// descriptor table (set_thread_area(2)); one is chosen for the whole process
// the first time a block is made, and every thread points that same slot at
// its own block and loads FS with its selector.  The segment's limit is the
// page, so an access through FS past it faults as an access violation
// instead of reading whatever follows.
//
// A new thread inherits its creator's slots and FS, so FS alone does not tell
// whether a thread has a block of its own: the thread-local pointer below is
// the truth, and FS is only trusted after EnsureThreadBlock in that thread.
#include "seh.h"

#include <asm/ldt.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ceos::pe {
namespace {

constexpr std::size_t kBlockBytes = 4096;

// Initial-exec and constant-initialised: the fault signal's handler reads it.
constinit thread_local ThreadInformationBlock* tBlock __attribute__((tls_model("initial-exec"))) =
    nullptr;

constinit std::atomic<int> gEntry{-1};  // the descriptor slot, once chosen
constinit std::mutex gEntryLock;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ceos: cannot give the thread its thread information block: %s: %s\n", what,
               std::strerror(errno));
  std::abort();
}

void LoadFs(unsigned short selector) {
  __asm__ __volatile__("movw %w0, %%fs" : : "q"(selector) : "memory");
}

// Points the process's slot at `block` for the calling thread and loads FS.
void Select(ThreadInformationBlock* block) {
  user_desc desc;
  std::memset(&desc, 0, sizeof desc);
  desc.base_addr = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block));
  desc.limit = kBlockBytes - 1;
  desc.seg_32bit = 1;
  desc.useable = 1;
  int entry = gEntry.load(std::memory_order_acquire);
  if (entry < 0) {
    std::lock_guard<std::mutex> hold(gEntryLock);
    entry = gEntry.load(std::memory_order_relaxed);
    if (entry < 0) {
      desc.entry_number = static_cast<unsigned>(-1);  // the kernel picks a free slot
      if (syscall(SYS_set_thread_area, &desc) != 0) Fail("set_thread_area");
      entry = static_cast<int>(desc.entry_number);
      gEntry.store(entry, std::memory_order_release);
    }
  }
  desc.entry_number = static_cast<unsigned>(entry);
  if (syscall(SYS_set_thread_area, &desc) != 0) Fail("set_thread_area");
  LoadFs(static_cast<unsigned short>((entry << 3) | 3));  // GDT, user privilege
}

void StackBounds(ThreadInformationBlock* block) {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) Fail("pthread_getattr_np");
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  block->StackLimit = low;
  block->StackBase = static_cast<char*>(low) + size;
}

// Frees the block when its thread ends; FS is cleared first, so nothing
// reaches the freed page through it.  A pthread key's destructor, not a
// thread_local object's: the C library keeps the record of such a
// destructor on the heap, reachable only from the thread's own TLS, which
// LeakSanitizer can miss for a thread that is starting or ending (the
// scheduler's thread exit says more); a key's value allocates nothing.
void ReleaseBlock(void* block) {
  tBlock = nullptr;
  LoadFs(0);
  munmap(block, kBlockBytes);
}

pthread_key_t BlockKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (const int error = pthread_key_create(&k, ReleaseBlock); error != 0) {
      errno = error;
      Fail("pthread_key_create");
    }
    return k;
  }();
  return key;
}

}  // namespace

void EnsureThreadBlock() {
  if (tBlock != nullptr) return;
  void* page =
      mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) Fail("mmap");
  auto* block = static_cast<ThreadInformationBlock*>(page);
  block->ExceptionList = kEndOfChain;
  block->Self = block;
  StackBounds(block);
  Select(block);
  if (const int error = pthread_setspecific(BlockKey(), block); error != 0) {
    errno = error;
    Fail("pthread_setspecific");
  }
  tBlock = block;
}

ThreadInformationBlock* CurrentThreadBlock() { return tBlock; }

namespace detail {
ThreadInformationBlock* OwnBlock() { return tBlock; }
}  // namespace detail

}  // namespace ceos::pe
