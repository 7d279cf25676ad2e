// Time services over the one virtual clock: the tick count, the local wall
// clock, and the SYSTEMTIME <-> FILETIME conversions with the platform's
// validation rules.
//
// The local clock is kept as an offset (in 100-ns units) from the virtual
// clock, so it advances exactly as the virtual clock does and can be set or
// shifted without touching the tick count.  System time equals local time
// here (the simulated device runs in UTC).
#include "internal.h"

namespace ceos::detail {
namespace {

constexpr std::uint64_t kUnitsPerDay = 864000000000ULL;  // 100-ns units
constexpr std::int64_t kDaysFrom1601To1970 = 134774;

std::atomic<std::uint32_t> gTickBase{0};
std::atomic<std::int64_t> gLocalOffset{0};  // local FILETIME - NowNs()/100

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ToUnits(const SYSTEMTIME& st, std::uint64_t* units) {
  if (st.wYear < 1601 || st.wYear > 30827) return false;
  if (st.wMonth < 1 || st.wMonth > 12) return false;
  if (st.wDay < 1 || st.wDay > DaysInMonth(st.wYear, st.wMonth)) return false;
  if (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999) return false;
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
  const std::uint64_t seconds =
      static_cast<std::uint64_t>(st.wHour) * 3600 + st.wMinute * 60u + st.wSecond;
  *units = static_cast<std::uint64_t>(days) * kUnitsPerDay + seconds * 10000000ULL +
           st.wMilliseconds * 10000ULL;
  return true;
}

// The date of the day last converted on this thread: the driver asks for the
// local time and converts the change stamp on every refresh, and the day
// seldom changes between them.
struct CivilDay {
  std::int64_t days = -1;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
};
CEOS_TLS CivilDay tLastDay;

bool FromUnits(std::uint64_t units, SYSTEMTIME* st) {
  if (units >= 0x8000000000000000ULL) return false;
  const std::int64_t days = static_cast<std::int64_t>(units / kUnitsPerDay);
  std::uint64_t rest = units % kUnitsPerDay;
  CivilDay& day = tLastDay;
  if (day.days != days) {
    CivilFromDays(days - kDaysFrom1601To1970, &day.y, &day.m, &day.d);
    day.days = days;
  }
  const std::int64_t y = day.y;
  const unsigned m = day.m, d = day.d;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1 January 1601 was a Monday
  st->wHour = static_cast<WORD>(rest / 36000000000ULL);
  rest %= 36000000000ULL;
  st->wMinute = static_cast<WORD>(rest / 600000000ULL);
  rest %= 600000000ULL;
  st->wSecond = static_cast<WORD>(rest / 10000000ULL);
  rest %= 10000000ULL;
  st->wMilliseconds = static_cast<WORD>(rest / 10000ULL);
  return true;
}

std::uint64_t DefaultLocalUnits() {
  SYSTEMTIME st{};
  st.wYear = 2026;
  st.wMonth = 1;
  st.wDay = 1;
  std::uint64_t units = 0;
  ToUnits(st, &units);
  return units;
}

std::uint64_t LocalUnitsNow() {
  return static_cast<std::uint64_t>(gLocalOffset.load(std::memory_order_relaxed) +
                                    static_cast<std::int64_t>(NowNsRelaxed() / 100));
}

void SetLocalUnits(std::uint64_t units) {
  gLocalOffset.store(
      static_cast<std::int64_t>(units) - static_cast<std::int64_t>(NowNsRelaxed() / 100),
      std::memory_order_relaxed);
}

}  // namespace

void ResetTime() {
  gTickBase.store(0, std::memory_order_relaxed);
  SetLocalUnits(DefaultLocalUnits());
}

// The clock starts at 2026-01-01 00:00:00 local time.
[[maybe_unused]] static const bool kLocalTimeInitialised = (ResetTime(), true);

}  // namespace ceos::detail

using namespace ceos::detail;

extern "C" DWORD WINAPI GetTickCount(void) {
  Self();
  return gTickBase.load(std::memory_order_relaxed) + static_cast<DWORD>(NowNsRelaxed() / kNsPerMs);
}

extern "C" void WINAPI GetLocalTime(LPSYSTEMTIME time) {
  Self();
  if (time == nullptr) return;
  SYSTEMTIME st{};
  FromUnits(LocalUnitsNow(), &st);
  *time = st;
}

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME time) { GetLocalTime(time); }

extern "C" BOOL WINAPI SetLocalTime(const SYSTEMTIME* time) {
  Self();
  if (CEOS_SHOULD_FAIL("SetLocalTime")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::uint64_t units = 0;
  if (time == nullptr || !ToUnits(*time, &units)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetLocalUnits(units);
  return TRUE;
}

extern "C" BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  Self();
  if (CEOS_SHOULD_FAIL("SystemTimeToFileTime")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint64_t units = 0;
  if (systemTime == nullptr || fileTime == nullptr || !ToUnits(*systemTime, &units)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  fileTime->dwLowDateTime = static_cast<DWORD>(units);
  fileTime->dwHighDateTime = static_cast<DWORD>(units >> 32);
  return TRUE;
}

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  Self();
  if (CEOS_SHOULD_FAIL("FileTimeToSystemTime")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fileTime == nullptr || systemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::uint64_t units =
      (static_cast<std::uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  SYSTEMTIME st{};
  if (!FromUnits(units, &st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *systemTime = st;
  return TRUE;
}

namespace ceos {

void SetTickCount(std::uint32_t ms) {
  gTickBase.store(ms - static_cast<std::uint32_t>(NowNsRelaxed() / kNsPerMs),
                  std::memory_order_relaxed);
}

void SetLocalTimeNow(const SYSTEMTIME& local) {
  std::uint64_t units = 0;
  if (ToUnits(local, &units)) SetLocalUnits(units);
}

void ShiftLocalTime(std::int64_t units100ns) {
  gLocalOffset.fetch_add(units100ns, std::memory_order_relaxed);
}

}  // namespace ceos
