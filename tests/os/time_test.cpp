// Time: tick count, local time, and the FILETIME conversions' rules.
#include "os_test.h"

#include <array>
#include <cstring>

namespace {

// Checks the tick count, the settable local time and the conversions between SYSTEMTIME and
// FILETIME, whose 64-bit value counts 100 ns units from 1 January 1601. The helpers below build
// and unpack these structures, so that cases can be written as calendar fields on one side and a
// single number on the other. Failure cases preset the output and the last error, then check that
// the error is reported and the output untouched. The clock tests move virtual time with Sleep or
// Advance and expect exact readings.
class Time : public OsTest {};

// wDayOfWeek stays 0 here, which the byte comparison in the round-trip test relies on.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

std::uint64_t Units(const FILETIME& ft) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME Ft(std::uint64_t units) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(units);
  ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
  return ft;
}

struct ToFileTimeCase {
  const char* name;
  SYSTEMTIME in;
  bool ok;
  std::uint64_t units;  // when ok
};

TEST_F(Time, SystemTimeToFileTimeValidatesEveryField) {
  // The Unix epoch lies 134774 days after 1601 began: times 86400 seconds and 10000000 units, that
  // is 116444736000000000. The 999 ms of the third case show up as the trailing 9990000 units.
  // 2000 has a leap day because it divides by 400, 1900 has none.
  const std::array<ToFileTimeCase, 20> cases = {{
      {"first representable instant", St(1601, 1, 1), true, 0},
      {"unix epoch", St(1970, 1, 1), true, 116444736000000000ULL},
      {"with every field", St(2026, 1, 1, 13, 14, 15, 999), true, 134117468559990000ULL},
      {"leap day of a leap year", St(2024, 2, 29), true, 133536384000000000ULL},
      {"leap day of a 400th year", St(2000, 2, 29), true, 125962560000000000ULL},
      {"last year", St(30827, 12, 31, 23, 59, 59, 999), true, 0x7FFF35F4F06C58F0ULL},
      {"year before the epoch", St(1600, 12, 31), false, 0},
      {"year past the range", St(30828, 1, 1), false, 0},
      {"month 0", St(2026, 0, 1), false, 0},
      {"month 13", St(2026, 13, 1), false, 0},
      {"day 0", St(2026, 1, 0), false, 0},
      {"31 April", St(2026, 4, 31), false, 0},
      {"29 February of a common year", St(2023, 2, 29), false, 0},
      {"29 February of a century", St(1900, 2, 29), false, 0},
      {"30 February of a leap year", St(2024, 2, 30), false, 0},
      {"hour 24", St(2026, 1, 1, 24), false, 0},
      {"minute 60", St(2026, 1, 1, 0, 60), false, 0},
      {"second 60", St(2026, 1, 1, 0, 0, 60), false, 0},
      {"millisecond 1000", St(2026, 1, 1, 0, 0, 0, 1000), false, 0},
      {"32 December", St(2026, 12, 32), false, 0},
  }};
  for (const ToFileTimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An arbitrary mark that no valid case produces, so a failed call that wrote to the output
    // would be noticed.
    FILETIME ft = Ft(0x1234);
    // Cleared for each case, or the error of one refused date would still be there for the next.
    SetLastError(0);
    EXPECT_EQ(SystemTimeToFileTime(&c.in, &ft), c.ok ? TRUE : FALSE);
    if (c.ok) {
      EXPECT_EQ(Units(ft), c.units);
      EXPECT_EQ(GetLastError(), 0u);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(Units(ft), 0x1234u);  // left as it was
    }
  }
}

TEST_F(Time, DayOfWeekIsIgnoredOnInputAndComputedOnOutput) {
  SYSTEMTIME in = St(2026, 1, 1);
  in.wDayOfWeek = 6;
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&in, &ft));
  // Far outside 0 to 6, yet accepted, and the result equals the one for 6: the field plays no part
  // in validation either.
  in.wDayOfWeek = 65535;
  FILETIME again{};
  ASSERT_TRUE(SystemTimeToFileTime(&in, &again));
  EXPECT_EQ(Units(ft), Units(again));
  SYSTEMTIME out{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &out));
  EXPECT_EQ(out.wDayOfWeek, 4);  // a Thursday
  FILETIME zero = Ft(0);
  ASSERT_TRUE(FileTimeToSystemTime(&zero, &out));
  EXPECT_EQ(out.wDayOfWeek, 1);  // 1 January 1601, a Monday
}

TEST_F(Time, FileTimeToSystemTimeRoundTripsAndRefusesTheTopBit) {
  const std::array<SYSTEMTIME, 5> samples = {St(1601, 1, 1), St(1999, 12, 31, 23, 59, 59, 999),
                                             St(2024, 2, 29, 12), St(2100, 3, 1, 1, 2, 3, 4),
                                             St(30827, 12, 31, 23, 59, 59, 999)};
  for (SYSTEMTIME s : samples) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&s, &ft));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    // The conversion fills in the weekday while the samples hold 0, so it is cleared before the
    // comparison. SYSTEMTIME is eight WORDs without padding, which lets memcmp compare it whole.
    back.wDayOfWeek = 0;
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << s.wYear << "-" << s.wMonth << "-" << s.wDay;
  }
  // The largest value with the top bit clear lands in September 30828, a year that
  // SystemTimeToFileTime refuses as input. The two ranges therefore differ at the upper end.
  FILETIME largest = Ft(0x7FFFFFFFFFFFFFFFULL);
  SYSTEMTIME out{};
  ASSERT_TRUE(FileTimeToSystemTime(&largest, &out));
  EXPECT_EQ(out.wYear, 30828);
  EXPECT_EQ(out.wMonth, 9);
  EXPECT_EQ(out.wDay, 14);
  for (std::uint64_t bad : {0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    FILETIME ft = Ft(bad);
    // Year 1 lies before the FILETIME range, so finding it afterwards shows that the refused call
    // wrote nothing there.
    SYSTEMTIME untouched = St(1, 2, 3);
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&ft, &untouched));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(untouched.wYear, 1);
  }
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &out));
  EXPECT_FALSE(SystemTimeToFileTime(nullptr, &largest));
}

TEST_F(Time, TickCountFollowsTheClockAndWrapsAt32Bits) {
  EXPECT_EQ(GetTickCount(), 0u);
  Sleep(1234);
  EXPECT_EQ(GetTickCount(), 1234u);
  ceos::SetTickCount(0xFFFFFF00u);
  EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
  // 0xFFFFFF00 plus 512 is 0x100000100, and the 32-bit count keeps 0x100.
  Sleep(512);
  EXPECT_EQ(GetTickCount(), 0x100u);
  // Fractions are kept but not shown: 999999 ns leave the count as it is, and the single
  // nanosecond that follows completes the millisecond.
  ceos::Advance(999999);  // less than a millisecond more
  EXPECT_EQ(GetTickCount(), 0x100u);
  ceos::Advance(1);
  EXPECT_EQ(GetTickCount(), 0x101u);
}

TEST_F(Time, LocalTimeStartsAtTheDefaultAndRunsWithTheClock) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2026);
  EXPECT_EQ(now.wMonth, 1);
  EXPECT_EQ(now.wDay, 1);
  EXPECT_EQ(now.wHour, 0);
  Sleep(90061001);  // 1 day, 1 h, 1 min, 1 s, 1 ms
  GetLocalTime(&now);
  EXPECT_EQ(now.wDay, 2);
  EXPECT_EQ(now.wHour, 1);
  EXPECT_EQ(now.wMinute, 1);
  EXPECT_EQ(now.wSecond, 1);
  EXPECT_EQ(now.wMilliseconds, 1);
  SYSTEMTIME sys{};
  GetSystemTime(&sys);
  // Local and system time agree in every field, weekday included, so no time zone offset is
  // applied.
  EXPECT_EQ(std::memcmp(&sys, &now, sizeof now), 0);
}

TEST_F(Time, SettingOrShiftingLocalTimeLeavesTheTickCountAlone) {
  Sleep(100);
  SYSTEMTIME target = St(2030, 6, 15, 8, 30);
  EXPECT_TRUE(SetLocalTime(&target));
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2030);
  EXPECT_EQ(now.wHour, 8);
  EXPECT_EQ(GetTickCount(), 100u);
  // The shift is in 100 ns units: 3600 seconds times 10000000. It turns 8:30 into 7:30.
  ceos::ShiftLocalTime(-36000000000LL);  // one hour back
  GetLocalTime(&now);
  EXPECT_EQ(now.wHour, 7);
  EXPECT_EQ(GetTickCount(), 100u);
  // 30 February is refused, and the hour read afterwards is still 7, so a failed call does not
  // disturb the running time.
  SYSTEMTIME bad = St(2030, 2, 30);
  EXPECT_FALSE(SetLocalTime(&bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  GetLocalTime(&now);
  EXPECT_EQ(now.wHour, 7);
  ceos::SetLocalTimeNow(St(2027, 3, 4));
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2027);
  EXPECT_EQ(now.wDay, 4);
}

}  // namespace
