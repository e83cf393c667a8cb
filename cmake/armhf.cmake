# Cross-building for 32-bit ARM (armhf) with Debian's cross toolchain and multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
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
# The note that passing some aggregates changed in GCC 7.1 concerns linking with objects from
# compilers before it; nothing of ours is.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
