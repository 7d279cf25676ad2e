// Fault injection: any service can be told to fail its n-th next call or every
// call, for the reliability tests.
//
// Services are found by name in a fixed, insert-only hash table whose entries
// are never freed, so a service's code resolves its entry once (a function
// static) and afterwards checks it without a lock: one relaxed increment of
// the call count and one relaxed load of the mode.  Services that cannot fail
// (critical sections, last error, tick count) have no entry and no cost.
#include "internal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace ceos::detail {

namespace {
enum Mode : int { kModeOff = 0, kModeAlways = 1, kModeNth = 2, kModeRun = 3 };
}  // namespace

struct Service {
  std::string name;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<int> mode{kModeOff};
  std::atomic<std::uint64_t> failAt{0};  // call number that fails in kNth mode, last in kRun
  std::atomic<std::uint64_t> failFrom{0};  // first call number that fails in kRun mode
};

namespace {

constexpr std::size_t kSlots = 1024;  // far more than there are services

struct Table {
  std::mutex insert;
  std::array<std::atomic<Service*>, kSlots> slots{};
};

Table& Services() {
  static Table* table = new Table;  // never destroyed: entries outlive every caller
  return *table;
}

std::size_t Hash(std::string_view name) {
  std::size_t h = 1469598103934665603ULL & ~std::size_t{0};
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
}

Service* Probe(Table& t, std::string_view name, std::size_t* freeSlot) {
  std::size_t i = Hash(name) % kSlots;
  for (std::size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
    Service* s = t.slots[i].load(std::memory_order_acquire);
    if (s == nullptr) {
      if (freeSlot != nullptr) *freeSlot = i;
      return nullptr;
    }
    if (s->name == name) return s;
  }
  if (freeSlot != nullptr) *freeSlot = kSlots;
  return nullptr;
}

}  // namespace

Service* FindService(std::string_view name) {
  Table& t = Services();
  if (Service* s = Probe(t, name, nullptr)) return s;
  std::lock_guard<std::mutex> guard(t.insert);
  std::size_t slot = kSlots;
  if (Service* s = Probe(t, name, &slot)) return s;
  if (slot == kSlots) {
    std::fprintf(stderr, "ceos: too many fault-injection services\n");
    std::abort();
  }
  auto* s = new Service;
  s->name = std::string(name);
  t.slots[slot].store(s, std::memory_order_release);
  return s;
}

bool Check(Service* s) {
  std::uint64_t n = s->calls.fetch_add(1, std::memory_order_relaxed) + 1;
  int mode = s->mode.load(std::memory_order_relaxed);
  if (mode == kModeOff) return false;
  if (mode == kModeAlways) return true;
  std::uint64_t at = s->failAt.load(std::memory_order_relaxed);
  if (mode == kModeRun) {
    if (n < s->failFrom.load(std::memory_order_relaxed)) return false;
    if (n <= at) return true;
    int expected = kModeRun;
    s->mode.compare_exchange_strong(expected, kModeOff, std::memory_order_relaxed);
    return false;
  }
  if (n != at) return false;
  int expected = kModeNth;
  s->mode.compare_exchange_strong(expected, kModeOff, std::memory_order_relaxed);
  return true;
}

void ResetFaults() {
  Table& t = Services();
  for (auto& slot : t.slots) {
    Service* s = slot.load(std::memory_order_acquire);
    if (s == nullptr) continue;
    s->mode.store(kModeOff, std::memory_order_relaxed);
    s->calls.store(0, std::memory_order_relaxed);
  }
}

}  // namespace ceos::detail

namespace ceos {

using detail::FindService;

void FailNth(std::string_view service, unsigned n) {
  detail::Service* s = FindService(service);
  if (n == 0) {  // "the 0th next call" is no call at all
    s->mode.store(detail::kModeOff, std::memory_order_relaxed);
    return;
  }
  s->mode.store(detail::kModeOff, std::memory_order_relaxed);
  s->failAt.store(s->calls.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  s->mode.store(detail::kModeNth, std::memory_order_relaxed);
}

void FailNext(std::string_view service, unsigned k, unsigned skip) {
  detail::Service* s = FindService(service);
  s->mode.store(detail::kModeOff, std::memory_order_relaxed);
  if (k == 0) return;
  const std::uint64_t calls = s->calls.load(std::memory_order_relaxed);
  s->failFrom.store(calls + skip + 1, std::memory_order_relaxed);
  s->failAt.store(calls + skip + k, std::memory_order_relaxed);
  s->mode.store(detail::kModeRun, std::memory_order_relaxed);
}

void FailAlways(std::string_view service) {
  FindService(service)->mode.store(detail::kModeAlways, std::memory_order_relaxed);
}

void FailNever(std::string_view service) {
  FindService(service)->mode.store(detail::kModeOff, std::memory_order_relaxed);
}

void ClearFaults() {
  detail::Table& t = detail::Services();
  for (auto& slot : t.slots) {
    if (detail::Service* s = slot.load(std::memory_order_acquire)) {
      s->mode.store(detail::kModeOff, std::memory_order_relaxed);
    }
  }
}

std::uint64_t CallCount(std::string_view service) {
  return FindService(service)->calls.load(std::memory_order_relaxed);
}

bool ShouldFail(std::string_view service) { return detail::Check(FindService(service)); }

bool DeclareFaultService(std::string_view service) { return FindService(service) != nullptr; }

}  // namespace ceos

// The names CEOS_SHOULD_FAIL puts in the library's list; the linker marks its
// ends.  Weak: a build with no such service at all has no section.
extern "C" {
extern const char* const __start_ceos_fault_services[] __attribute__((weak));
extern const char* const __stop_ceos_fault_services[] __attribute__((weak));
}

namespace ceos {

std::vector<std::string> FaultServices() {
  std::vector<std::string> names;
  if (__start_ceos_fault_services != nullptr)
    for (const char* const* p = __start_ceos_fault_services; p != __stop_ceos_fault_services; ++p)
      names.emplace_back(*p);
  detail::Table& t = detail::Services();
  for (auto& slot : t.slots)
    if (detail::Service* s = slot.load(std::memory_order_acquire)) names.push_back(s->name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace ceos
