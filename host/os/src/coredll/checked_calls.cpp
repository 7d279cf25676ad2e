// The two checks of the boundary between PE code and the host, both on the
// stack pointer, which a __cdecl callee leaves as it found it:
//  - each import of PE code, in checking mode, is a stub of its own
//    (`mov eax, descriptor; jmp ceos_pe_checked_entry`) in front of the
//    host thunk: the shared entry copies the arguments below a 16-byte
//    aligned stack top, calls the thunk and compares ESP after the call with
//    what it was before.  A host entry compiled __stdcall pops its
//    arguments, which the PE caller then removes a second time;
//  - ceos_pe_call is how the host calls into PE code (entry points, DllMain,
//    thread start routines): the same comparison the other way round, for a
//    PE function compiled __stdcall.
// A difference is a build fault, not a run-time condition: the message
// names the function and the number of bytes, and the process aborts.
#include "exports.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ceos::pe::detail {

// What a stub hands the shared entry (its layout is the assembly's).
struct StubDescriptor {
  void* target;
  std::uint32_t argumentBytes;
  const char* label;  // "coredll.dll!CreateMutexW"
};

namespace {

void Moved(const char* what, long bytes) {
  std::fprintf(stderr,
               "ceos: %s returned with the stack pointer moved by %+ld bytes: %s its "
               "arguments, as a __stdcall function does, where the platform's x86 convention "
               "is __cdecl (the caller removes them)\n",
               what, bytes, bytes > 0 ? "it popped" : "it left more than");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Called by the assembly below, never returns.
extern "C" [[noreturn, gnu::visibility("hidden"), gnu::used]] void ceos_pe_stub_failed(
    const StubDescriptor* stub, long moved) {
  const std::string what = std::string("the host entry ") + stub->label;
  Moved(what.c_str(), moved);
  std::abort();
}

extern "C" [[noreturn, gnu::visibility("hidden"), gnu::used]] void ceos_pe_call_failed(
    const char* name, void* function, long moved) {
  char what[512];
  std::snprintf(what, sizeof what, "the PE function %s (at %p)", name != nullptr ? name : "?",
                function);
  Moved(what, moved);
  std::abort();
}

#if defined(CEOS_PE_RUNTIME)
// The shared part of every checking stub; EAX holds the stub's descriptor.
// ESI, EDI and EBX are callee-saved in both conventions and are restored;
// EAX and EDX carry the thunk's result back unchanged.
asm(R"(
    .text
    .p2align 4
    .globl ceos_pe_checked_entry
    .hidden ceos_pe_checked_entry
    .type ceos_pe_checked_entry, @function
ceos_pe_checked_entry:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %eax, %ebx
    movl 4(%ebx), %ecx
    subl %ecx, %esp
    andl $-16, %esp
    leal 8(%ebp), %esi
    movl %esp, %edi
    shrl $2, %ecx
    cld
    rep movsl
    movl %esp, %esi
    call *(%ebx)
    .globl ceos_pe_checked_return
    .hidden ceos_pe_checked_return
ceos_pe_checked_return:
    cmpl %esp, %esi
    jne 1f
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
1:
    movl %esp, %ecx
    subl %esi, %ecx
    andl $-16, %esp
    subl $8, %esp
    pushl %ecx
    pushl %ebx
    call ceos_pe_stub_failed
    ud2
    .size ceos_pe_checked_entry, .-ceos_pe_checked_entry

    .p2align 4
    .globl ceos_pe_call
    .type ceos_pe_call, @function
ceos_pe_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 16(%ebp), %ecx
    leal 0(,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
    movl 12(%ebp), %esi
    movl %esp, %edi
    cld
    rep movsl
    movl %esp, %ebx
    call *8(%ebp)
    cmpl %esp, %ebx
    jne 1f
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
1:
    movl %esp, %ecx
    subl %ebx, %ecx
    andl $-16, %esp
    subl $4, %esp
    pushl %ecx
    pushl 8(%ebp)
    pushl 20(%ebp)
    call ceos_pe_call_failed
    ud2
    .size ceos_pe_call, .-ceos_pe_call
)");

extern "C" void ceos_pe_checked_entry();

namespace {

// One stub: B8 imm32 (mov eax, descriptor), E9 rel32 (jmp entry).
constexpr std::size_t kStubSize = 10;

struct Stubs {
  std::mutex lock;
  std::map<std::pair<std::string, void*>, void*> made;  // (label, target) -> stub
  // What the stubs' code points to, held here as well: a leak check reads
  // this process's heap and data, not the stubs' pages.
  std::vector<std::unique_ptr<std::string>> labels;
  std::vector<std::unique_ptr<StubDescriptor>> descriptors;
};

Stubs& S() {
  static Stubs* stubs = new Stubs;  // stubs outlive every image; never freed
  return *stubs;
}

// A page of its own for each stub: written once, then made read-and-execute
// only, so that no code page is ever writable while another thread may run
// a stub in it.
void* WriteStub(const StubDescriptor* descriptor) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* memory = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("ceos: no memory for an import's checking stub");
    std::abort();
  }
  auto* code = static_cast<unsigned char*>(memory);
  const auto descriptorAddress =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(descriptor));
  const auto entry =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&ceos_pe_checked_entry));
  const auto next = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(code + kStubSize));
  const std::uint32_t relative = entry - next;
  code[0] = 0xB8;
  std::memcpy(code + 1, &descriptorAddress, 4);
  code[5] = 0xE9;
  std::memcpy(code + 6, &relative, 4);
  if (::mprotect(memory, page, PROT_READ | PROT_EXEC) != 0) {
    std::perror("ceos: cannot make an import's checking stub executable");
    std::abort();
  }
  __builtin___clear_cache(reinterpret_cast<char*>(code), reinterpret_cast<char*>(code + kStubSize));
  return memory;
}

}  // namespace

void* MakeCheckedStub(std::string_view dll, const HostExport& entry) {
  if (entry.address == nullptr) return nullptr;
  std::string label = std::string(dll) + "!" + entry.name;
  Stubs& s = S();
  std::lock_guard<std::mutex> hold(s.lock);
  auto key = std::make_pair(label, entry.address);
  if (auto it = s.made.find(key); it != s.made.end()) return it->second;
  auto* text = s.labels.emplace_back(std::make_unique<std::string>(std::move(label))).get();
  auto* descriptor = s.descriptors
                         .emplace_back(std::make_unique<StubDescriptor>(
                             StubDescriptor{entry.address, entry.argumentBytes, text->c_str()}))
                         .get();
  void* stub = WriteStub(descriptor);
  s.made.emplace(std::move(key), stub);
  return stub;
}
#endif

}  // namespace ceos::pe::detail
