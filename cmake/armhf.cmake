# ARMv6 hard-float, linked dynamically, with Debian's arm-linux-gnueabihf
# cross compiler (g++-arm-linux-gnueabihf).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DBUILD_TESTING=OFF
# To link against a Raspberry Pi OS image (ARMv6 libraries), mount or copy
# its root file system and add -DCMAKE_SYSROOT=/path/to/rootfs. Without a
# sysroot the binary links Debian's armhf C library, which is ARMv7 code:
# it runs on ARMv7 and later boards (and under qemu-arm), but stops with
# "Illegal instruction" on an ARMv6 processor, although this project's own
# objects are ARMv6.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(quarvel_arm_flags "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm")
set(CMAKE_C_FLAGS_INIT "${quarvel_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${quarvel_arm_flags}")

if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
else()
  set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
