# 32-bit x86 build of the host platform: g++ -m32 from Debian's multilib,
# against the i386 packages (dpkg --add-architecture i386; scripts/deps.sh
# --x86 installs them).  This is the instruction set of the device build's
# PE image, so code from that image can run in this build's processes.
#
# An x86-64 machine runs i386 programs itself: the build is not a cross
# build in the sense the project's CMake files test for (CMAKE_CROSSCOMPILING
# gates what needs an emulator or the build machine's own libraries), so the
# programs, their tests and the i386 cairo and libxml2 are all used as in the
# native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CROSSCOMPILING FALSE)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Libraries, CMake package files and pkg-config files from the i386 tree
# only: the build machine's x86-64 ones would link into a 32-bit program.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
