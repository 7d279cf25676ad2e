// What value and call checks read: the latest status record and the latest
// answers of the other battery-API calls, and what a check of one
// expectation line finds in them (or in the sample an `always` line is
// looking at): "online (1)", "call failed with error 5", "no sample yet".
//
// Calls the scenario's data and the records only.
#pragma once

#include "sim/records.h"
#include "sim/scenario.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace sim::checks {

// The outcome of a battery-API call other than a status call (a query, a
// notice of a time change), and the answer it carried.
struct Answer {
  bool ok = true;
  DWORD error = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> lifetime;  // usage, previous
  std::optional<std::int64_t> levels;
  std::optional<std::int64_t> notification;
};

class Latest {
 public:
  void Sampled(const Sample& s) {
    last_ = s;
    call_ = {s.ok, s.error};
    if (s.lifetimeOk) lifetime_ = {s.usage, s.previousUsage};
  }
  void Answered(const Answer& a);

  // A field of `s` (or, for answers that are not part of a sample, of the
  // latest answer); without `s`, of the latest sample.  False with the
  // reason when there is no such value.
  bool Value(Field f, const Sample* s, std::int64_t* v, std::string* why) const;

  // A check of the last call or of a value: on `s` for an `always` line,
  // else on the latest sample and answers; *actual says what was found
  // (null: only whether it held, which costs no text).  `previous` is the
  // value an `always ... before` line compares with.
  bool Check(const ExpectLine& e, const Sample* s, std::string* actual,
             const std::int64_t* previous = nullptr) const;

 private:
  std::optional<Sample> last_;
  std::optional<std::pair<bool, DWORD>> call_;                     // ok, error
  std::optional<std::pair<std::int64_t, std::int64_t>> lifetime_;  // usage, previous
  std::optional<std::int64_t> levels_;
  std::optional<std::int64_t> notification_;
};

}  // namespace sim::checks
