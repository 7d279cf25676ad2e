// The virtual clock as the library's own code sees it (scheduler.cpp owns it).
//
// The exported ceos::NowNs and ceos::Advance are calls through the PLT even
// from inside the library; the board's models read and charge the clock on
// every polled register access, so they use these inline forms instead.  They
// have exactly the exported functions' semantics and memory ordering.
#pragma once

#include <atomic>
#include <cstdint>

#define CEOS_HIDDEN __attribute__((visibility("hidden")))

namespace ceos::detail {

// Nanoseconds since the simulated boot; see the rules in scheduler.cpp.
extern CEOS_HIDDEN std::atomic<std::uint64_t> gNow;
// The earliest deadline of a blocked thread (kNever: none).
extern CEOS_HIDDEN std::atomic<std::uint64_t> gNextDeadline;

// Wakes the threads whose deadline the clock has reached (takes the OS lock).
CEOS_HIDDEN void FireDue();

inline std::uint64_t ClockNow() { return gNow.load(std::memory_order_acquire); }

// After busy time moved the clock to `now`: rule 5, which locks only when a
// deadline has been passed.
inline void AfterBusyTime(std::uint64_t now) {
  if (now >= gNextDeadline.load(std::memory_order_acquire)) [[unlikely]]
    FireDue();
}

// ceos::Advance; returns the clock as this call left it.
inline std::uint64_t ChargeBusy(std::uint64_t ns) {
  std::uint64_t now = gNow.fetch_add(ns, std::memory_order_acq_rel) + ns;
  AfterBusyTime(now);
  return now;
}

// Busy time that continues from a known clock reading: moves the clock from
// `from` to `from + ns` only if nobody has moved it since.  True (and *now set)
// when it did; false leaves the clock alone.
inline bool ChargeBusyFrom(std::uint64_t from, std::uint64_t ns, std::uint64_t* now) {
  if (!gNow.compare_exchange_strong(from, from + ns, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
    return false;
  }
  *now = from + ns;
  AfterBusyTime(*now);
  return true;
}

}  // namespace ceos::detail
