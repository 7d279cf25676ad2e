// Guest errors: what target code did that the board could not carry out (an
// access to an offset a model does not implement, to an address nothing
// backs, of a width a register does not take, a write to read-only memory, a
// mapping the board refuses).  Test fixtures fail a test whose list is not
// empty.  The list keeps the first 200 messages and counts the rest, so a
// runaway polling loop cannot eat the memory.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "board_internal.h"

namespace board::detail {
namespace {

constexpr std::size_t kMaxGuestErrors = 200;
struct Errors {
  std::mutex lock;
  std::vector<std::string> list;
  std::uint64_t dropped = 0;
  // Whether there is any, read without the lock: the simulator asks after
  // every command, and almost always there is none.
  std::atomic<bool> any{false};
};
Errors& E() {
  static Errors* errors = new Errors;  // never destroyed: accessors may run at exit
  return *errors;
}

}  // namespace

void GuestError(std::string message) {
  Errors& e = E();
  std::lock_guard<std::mutex> hold(e.lock);
  if (e.list.size() < kMaxGuestErrors) {
    e.list.push_back(std::move(message));
  } else {
    ++e.dropped;
  }
  e.any.store(true, std::memory_order_release);
}

std::string Hex(std::uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, v);
  return buf;
}

void ModelError(const Model& model, std::uint32_t offset, unsigned width, bool write,
                std::uint32_t value) {
  if (write) {
    GuestError(std::string(model.Name()) + ": write of " + Hex(value) + " to +" + Hex(offset) +
               " (width " + std::to_string(width) + ") is not implemented or read-only");
  } else {
    GuestError(std::string(model.Name()) + ": read of +" + Hex(offset) + " (width " +
               std::to_string(width) + ") is not implemented");
  }
}

void AddressError(std::uintptr_t addr, unsigned width, bool write, bool readOnlyMemory) {
  if (readOnlyMemory) {
    GuestError("write to read-only memory at " + Hex(addr) + " (width " + std::to_string(width) +
               ")");
  } else {
    GuestError(std::string(write ? "write" : "read") + " (width " + std::to_string(width) +
               ") of " + Hex(addr) + ", where no register or memory is");
  }
}

}  // namespace board::detail

namespace board {

std::vector<std::string> GuestErrors() {
  detail::Errors& e = detail::E();
  if (!e.any.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> hold(e.lock);
  std::vector<std::string> list = e.list;
  if (e.dropped > 0) list.push_back("... and " + std::to_string(e.dropped) + " more");
  return list;
}

void ClearGuestErrors() {
  detail::Errors& e = detail::E();
  std::lock_guard<std::mutex> hold(e.lock);
  e.list.clear();
  e.dropped = 0;
  e.any.store(false, std::memory_order_release);
}

}  // namespace board
