# 64-bit ARM (Raspberry Pi 3, 4, 5 and Zero 2 W on a 64-bit system, any
# arm64 Linux), linked dynamically, with Debian's aarch64-linux-gnu cross
# compiler (g++-aarch64-linux-gnu).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake -DBUILD_TESTING=OFF
# It links Debian 12's arm64 C library, the one Raspberry Pi OS 12 runs, so
# the program needs no newer glibc than the board has (the package states
# the version its symbols need). Dynamic, so that the uinput stand-in can be
# preloaded into this very binary for the end-to-end suite.
# Load segments are laid out for 64K pages, which also fit 16K (the Pi 5's
# default kernel) and 4K pages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=0x10000")

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
