// What value and call checks read and find (see latest.h).
#include "checks/latest.h"

namespace sim::checks {

// An answer replaces the last call's outcome even when it carries no value, so a later call check
// judges this call. Values it does not carry stay as they were: after a failure with error 5 and
// no levels, a `CallError` check for 5 holds while the levels still read the earlier answer.
void Latest::Answered(const Answer& a) {
  call_ = {a.ok, a.error};
  if (a.lifetime) lifetime_ = *a.lifetime;
  if (a.levels) levels_ = *a.levels;
  if (a.notification) notification_ = *a.notification;
}

// The query answers and the usage pair are settled first, as they do not come from the status
// record; other fields go on to it. On false, `*why` is set and `*v` is left untouched, so callers
// must not read `*v` then.
bool Latest::Value(Field f, const Sample* s, std::int64_t* v, std::string* why) const {
  switch (f) {
    case Field::Levels:
      if (!levels_) return *why = "no levels answer yet (query levels)", false;
      *v = *levels_;
      return true;
    case Field::Notification:
      if (!notification_) return *why = "no notification answer yet (query notification)", false;
      *v = *notification_;
      return true;
    case Field::Usage:
    case Field::PreviousUsage:
      // A given sample is judged by its own lifetime call and never falls back to the stored pair,
      // which may be from an earlier call. Without a sample the stored pair serves, and it
      // outlives later lifetime calls that failed.
      if (s) {
        if (!s->lifetimeOk) return *why = "the lifetime call failed", false;
        *v = f == Field::Usage ? s->usage : s->previousUsage;
        return true;
      }
      if (!lifetime_) return *why = "no lifetime answer yet", false;
      *v = f == Field::Usage ? lifetime_->first : lifetime_->second;
      return true;
    default:
      break;
  }
  if (!s) {
    if (!last_) return *why = "no sample yet", false;
    s = &*last_;
  }
  if (!s->ok) return *why = "the status call failed with error " + std::to_string(s->error), false;
  const SYSTEM_POWER_STATUS_EX2& st = s->status;
  // The range test relies on the order of the `Field` enumerators from `BatteryVoltage` to
  // `BatteryChemistry`; one moved into or out of that run changes what is refused here.
  if (s->call == 1 && f >= Field::BatteryVoltage && f <= Field::BatteryChemistry)
    return *why = "not in the short record of the ex call", false;
  // clang-format off
  switch (f) {
    case Field::ACLineStatus: *v = st.ACLineStatus; break;
    case Field::BatteryFlag: *v = st.BatteryFlag; break;
    case Field::BatteryLifePercent: *v = st.BatteryLifePercent; break;
    case Field::BatteryLifeTime: *v = st.BatteryLifeTime; break;
    case Field::BatteryFullLifeTime: *v = st.BatteryFullLifeTime; break;
    case Field::BackupBatteryFlag: *v = st.BackupBatteryFlag; break;
    case Field::BackupBatteryLifePercent: *v = st.BackupBatteryLifePercent; break;
    case Field::BackupBatteryLifeTime: *v = st.BackupBatteryLifeTime; break;
    case Field::BackupBatteryFullLifeTime: *v = st.BackupBatteryFullLifeTime; break;
    case Field::BatteryVoltage: *v = st.BatteryVoltage; break;
    case Field::BatteryCurrent: *v = st.BatteryCurrent; break;
    case Field::BatteryAverageCurrent: *v = st.BatteryAverageCurrent; break;
    case Field::BatteryAverageInterval: *v = st.BatteryAverageInterval; break;
    case Field::BatterymAHourConsumed: *v = st.BatterymAHourConsumed; break;
    case Field::BatteryTemperature: *v = st.BatteryTemperature; break;
    case Field::BackupBatteryVoltage: *v = st.BackupBatteryVoltage; break;
    case Field::BatteryChemistry: *v = st.BatteryChemistry; break;
    default: return *why = "no such value", false;
  }
  // clang-format on
  return true;
}

bool Latest::Check(const ExpectLine& e, const Sample* s, std::string* actual,
                   const std::int64_t* previous) const {
  // A sample is itself a call; without one, `call_` stays empty until the first sample or answer,
  // and `haveCall` guards each read of it.
  bool haveCall = s ? true : call_.has_value();
  bool ok = s ? s->ok : haveCall && call_->first;
  DWORD error = s ? s->error : haveCall ? call_->second : 0;
  auto callText = [&] {
    if (!actual) return;
    *actual = !haveCall ? std::string("no call yet")
              : ok      ? std::string("call ok")
                        : "call failed with error " + std::to_string(error);
  };
  switch (e.kind) {
    case ExpectLine::Kind::CallOk:
      callText();
      // Before any call neither this check nor `CallFailed` holds, so both fail with "no call
      // yet".
      return haveCall && ok;
    case ExpectLine::Kind::CallFailed:
      callText();
      return haveCall && !ok;
    case ExpectLine::Kind::CallError:
      callText();
      return haveCall && !ok && error == e.error;
    default:
      break;
  }
  std::int64_t v = 0;
  std::string why;
  // A value that cannot be read fails the check whatever the comparison, and the reason stands in
  // for the value found.
  if (!Value(e.check.field, s, &v, &why)) {
    if (actual) *actual = std::move(why);
    return false;
  }
  // Without a previous value, `Holds` is handed 0 in its place, and the text below leaves out the
  // "before" part.
  const bool held = e.check.Holds(v, previous ? *previous : 0);
  if (actual) {
    ValueKind kind = Describe(e.check.field).kind;
    *actual = FormatValue(kind, v);
    if (e.check.before) *actual += previous ? ", before " + FormatValue(kind, *previous) : "";
  }
  return held;
}

}  // namespace sim::checks
