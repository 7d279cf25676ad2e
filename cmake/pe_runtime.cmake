# VOLTMON_PE_RUNTIME: whether this build runs code from PE images (the
# device build's x86 DLLs) in its own processes.  That needs the processes
# to be 32-bit x86: the images are i386 code with 32-bit pointers.  So it is
# ON exactly when the compiler targets i386 Linux (preset x86), and no
# setting can turn it on elsewhere: parsing and mapping images builds on
# every host, running them only here.  x32 (x86-64 with 4-byte pointers) is
# not i386, hence the compiler's own macro rather than the pointer size.
include(CheckCXXSourceCompiles)
set(VOLTMON_PE_RUNTIME OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 4
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "i.86|x86")
  check_cxx_source_compiles("
    #if !defined(__i386__)
    #error not i386
    #endif
    int main() { return 0; }" VOLTMON_TARGET_I386)
  if(VOLTMON_TARGET_I386)
    set(VOLTMON_PE_RUNTIME ON)
  endif()
endif()
if(VOLTMON_PE_RUNTIME)
  message(STATUS "PE runtime: on (32-bit x86 Linux: PE images' code runs in this build)")
else()
  message(STATUS "PE runtime: off (${CMAKE_SYSTEM_PROCESSOR}, ${CMAKE_SIZEOF_VOID_P}-byte "
                 "pointers; it needs a 32-bit x86 Linux build: preset x86)")
endif()
