# The 32-bit x86 build (x86.cmake) with clang instead of g++: clang -m32 has
# the i386 runtimes of libFuzzer and the sanitizers (preset fuzz-x86).
include(${CMAKE_CURRENT_LIST_DIR}/x86.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
