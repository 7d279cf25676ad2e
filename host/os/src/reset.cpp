// Back to a fresh boot, for tests.
#include "internal.h"

namespace ceos {

void ResetForTest() {
  detail::ResetObjects();
  detail::ResetRegistry();
  detail::ResetFaults();
  detail::ResetPower();
  detail::ResetClock();
  detail::ResetTime();
  detail::ResetFiles();
  detail::ResetLibraries();
}

}  // namespace ceos
