// The words of a run's records (sim/records.h) that every output, the
// checks and the program share: the names of event kinds and flags, and how
// a system time and a usage are written.
//
// Calls the C library only.
#include "sim/records.h"

#include <cstdio>

namespace sim {

const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::Boot:
      return "boot";
    case EventKind::Shutdown:
      return "shutdown";
    case EventKind::Restart:
      return "restart";
    case EventKind::Driver:
      return "driver";
    case EventKind::PlugIn:
      return "plug-in";
    case EventKind::Unplug:
      return "unplug";
    case EventKind::Sampling:
      return "sampling";
    case EventKind::Suspend:
      return "suspend";
    case EventKind::Resume:
      return "resume";
    case EventKind::Backlight:
      return "backlight";
    case EventKind::Clock:
      return "clock";
    case EventKind::Install:
      return "install";
    case EventKind::Query:
      return "query";
    case EventKind::Input:
      return "input";
    case EventKind::Note:
      return "note";
    case EventKind::Error:
      return "error";
  }
  return "?";
}

std::string FormatSystemTime(const SYSTEMTIME& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return buf;
}

std::string FormatUsage(DWORD ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u:%02u:%02u", static_cast<unsigned>(ms / 3600000u),
                static_cast<unsigned>(ms / 60000u % 60), static_cast<unsigned>(ms / 1000u % 60));
  return buf;
}

const char* FlagName(unsigned flag) {
  switch (flag) {
    case BATTERY_FLAG_HIGH:
      return "high";
    case BATTERY_FLAG_LOW:
      return "low";
    case BATTERY_FLAG_CRITICAL:
      return "crit";
    case BATTERY_FLAG_CHARGING:
      return "chrg";
    case 0:
      return "-";
    default:
      return "?";
  }
}

}  // namespace sim
