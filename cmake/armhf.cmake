# Cross-building for 32-bit ARM (armhf) with Debian's cross toolchain and multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
# Debian's GNU cross compiler, or with -DVELTRANE_CROSS_CLANG=ON clang for the same target
# (the compiler FreeBSD builds with), using the GNU cross compiler's headers and linker.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTRANE_CROSS_CLANG)
if(VELTRANE_CROSS_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
else()
  set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
  set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
  # The note that passing some aggregates changed in GCC 7.1 concerns linking with objects
  # from compilers before it; nothing of ours is.
  set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Unit tests are discovered and run under user-mode emulation, with the armhf runtime that
# multiarch installs (/lib/ld-linux-armhf.so.3 and /lib/arm-linux-gnueabihf). The copy of the
# C library under /usr/arm-linux-gnueabihf belongs to the cross compiler and may be a different
# release: its loader with the multiarch libc.so.6 (pulled in by libssl) crashes in the first
# pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
