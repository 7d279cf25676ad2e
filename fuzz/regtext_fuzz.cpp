// The REGEDIT4 reader: any bytes either load or give "file:line: message" on a
// line the text has and leave the registry exactly as it was; what loads
// saves to a text that loads again to the same registry.
#include <ceos/backend.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

// A registry with a little of everything, present before each input: a failed
// load must leave it untouched.
constexpr std::string_view kBefore =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]\n"
    "\"Dll\"=\"voltmon.dll\"\n"
    "\"Order\"=dword:00000002\n"
    "\"Raw\"=hex:01,02,ff\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string before = [] {
    std::string error;
    FUZZ_CHECK(ceos::LoadRegistryText(kBefore, "before.reg", &error), "%s", error.c_str());
    return ceos::SaveRegistryText();
  }();
  std::string error;
  FUZZ_CHECK(ceos::LoadRegistryText(before, "before.reg", &error), "%s", error.c_str());

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ceos::LoadRegistryText(text, "input.reg", &error)) {
    FUZZ_CHECK(ceos::SaveRegistryText() == before, "a failed load changed the registry: %s",
               error.c_str());
    const std::string prefix = "input.reg:";
    FUZZ_CHECK(error.compare(0, prefix.size(), prefix) == 0, "message without its file: %s",
               error.c_str());
    std::size_t end = prefix.size();
    unsigned long line = 0;
    while (end < error.size() && error[end] >= '0' && error[end] <= '9')
      line = line * 10 + static_cast<unsigned long>(error[end++] - '0');
    const auto lines = static_cast<unsigned long>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(end > prefix.size() && line >= 1 && line <= lines, "line %lu of a %lu-line text: %s",
               line, lines, error.c_str());
    FUZZ_CHECK(error.compare(end, 2, ": ") == 0 && error.size() > end + 2,
               "message without its text: %s", error.c_str());
    return 0;
  }

  const std::string saved = ceos::SaveRegistryText();
  ceos::ClearRegistry();
  FUZZ_CHECK(ceos::LoadRegistryText(saved, "saved.reg", &error),
             "the saved registry does not load: %s\n--- saved ---\n%s", error.c_str(),
             saved.c_str());
  const std::string again = ceos::SaveRegistryText();
  FUZZ_CHECK(again == saved,
             "a save and load changed the registry\n--- first ---\n%s\n--- then ---\n%s",
             saved.c_str(), again.c_str());
  return 0;
}
