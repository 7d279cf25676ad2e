# The identification of the second driver build that install flows stage
# (the native one and the device build's), so that a test can tell which
# build runs after a restart.
set(VOLTMON_FIX_VERSION_STRING "1.0.1-fix")

# Warnings for host code.
set(VOLTMON_HOST_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# Flags that the deliverables must build with: the device compiler is old, so
# the code is held to C++98 with pedantic errors.
set(VOLTMON_CXX98_FLAGS -std=c++98 -pedantic-errors -Wall -Wextra -Werror)

# voltmon_cxx98(<target>): compile a target's own sources as the device would.
function(voltmon_cxx98 target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 98 CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE ${VOLTMON_CXX98_FLAGS} -fno-exceptions -fno-rtti)
  target_include_directories(${target} PRIVATE ${VOLTMON_SEAM_INCLUDE})
endfunction()
