# ARMv6 (Raspberry Pi Zero and Pi 1), linked statically, with Debian's
# arm-linux-gnueabi cross compiler (g++-arm-linux-gnueabi).
#   cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake -DBUILD_TESTING=OFF
# That toolchain's C library is ARMv5 code, so the whole binary runs on an
# ARMv6 processor; being static it runs whatever float convention the
# board's own userland uses (softfp calls pass no floats in VFP registers).
# Add -DCMAKE_C_FLAGS="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" (and the same
# for CMAKE_CXX_FLAGS) for a 64-bit time_t.
# Load segments are laid out for 64K pages, which also fit the 16K pages of
# a Pi 5's default kernel and the 4K of every other: the linker's own
# default for ARM fits 4K only, and a 16K kernel then kills the program
# before main (or not, by where that build's segments happen to fall).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

set(quarvel_arm_flags "-march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${quarvel_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${quarvel_arm_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,max-page-size=0x10000")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
