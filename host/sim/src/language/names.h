// The names of values and comparisons in expectations, in one place for the
// grammar that reads them (expectations.cpp) and the scenario's own words
// that show them again (scenario.cpp): "online", "high+charging", "<=".
//
// Calls nothing; data only.
#pragma once

#include "sim/scenario.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace sim::language {

struct Named {
  std::string_view name;
  std::int64_t value;
};
inline constexpr Named kAcLineNames[] = {{"offline", 0}, {"off", 0},          {"online", 1},
                                         {"on", 1},      {"backup-power", 2}, {"unknown", 0xFF}};
inline constexpr Named kFlagNames[] = {
    {"none", 0},    {"-", 0},           {"high", 0x01}, {"low", 0x02},        {"critical", 0x04},
    {"crit", 0x04}, {"charging", 0x08}, {"chrg", 0x08}, {"no-battery", 0x80}, {"unknown", 0xFF}};
inline constexpr Named kChemistryNames[] = {{"alkaline", 1}, {"nicd", 2},   {"nimh", 3},
                                            {"lion", 4},     {"lipoly", 5}, {"unknown", 0xFF}};
inline constexpr Named kSupportedNames[] = {
    {"supported", 1}, {"not-supported", 0}, {"yes", 1}, {"no", 0}};

inline std::optional<std::int64_t> Lookup(const Named* begin, const Named* end,
                                          std::string_view word) {
  for (const Named* n = begin; n != end; ++n)
    if (n->name == word) return n->value;
  return std::nullopt;
}

inline constexpr std::pair<std::string_view, Cmp> kCmps[] = {
    {"==", Cmp::Eq}, {"!=", Cmp::Ne}, {"<=", Cmp::Le}, {">=", Cmp::Ge},
    {"<", Cmp::Lt},  {">", Cmp::Gt},  {"in", Cmp::In}};

}  // namespace sim::language
