#!/usr/bin/env bash
# Builds the Debian package: BUILD_DIR/quarvel-keys_VERSION_ARCH.deb.
# Usage: scripts/build-deb.sh [BUILD_DIR [CMAKE_ARGS...]]
#   scripts/build-deb.sh                          build-deb/, this machine's architecture
#   scripts/build-deb.sh build-deb-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake
#   scripts/build-deb.sh build-deb-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake
# As root it first installs what the build needs, the toolchain file's
# cross compiler included.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
shift $(($# > 0 ? 1 : 0))

needs=(build-essential cmake dpkg-dev file boost-dev)
case " $* " in
    *cmake/aarch64.cmake*) needs+=(g++-aarch64-linux-gnu) ;;
    *cmake/armv6-static.cmake*) needs+=(g++-arm-linux-gnueabi) ;;
    *cmake/armhf.cmake*) needs+=(g++-arm-linux-gnueabihf) ;;
esac
scripts/install-deps.sh "${needs[@]}"

# The package's times (files, archive members) are the last commit's, so
# that every build of one commit gives the same bytes; without git, the
# changelog's latest entry.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null ||
        dpkg-parsechangelog -l dist/debian/changelog -STimestamp 2>/dev/null || true)
    [ -z "$SOURCE_DATE_EPOCH" ] || export SOURCE_DATE_EPOCH
fi

# The paths of the tree and of the build folder are mapped out of the
# programs: the compiler runs in the build folder, which the debug info
# names as its working folder, and the build id is a hash of the program
# before cpack strips that debug info. The build folder's map comes last,
# so that it wins inside the tree as well: every build folder, in the tree
# or anywhere else, gives the same bytes.
mkdir -p "$dir"
prefix_maps="-ffile-prefix-map=$(pwd)=."
for build_path in "$(cd "$dir" && pwd -P)" "$(cd "$dir" && pwd -L)"; do
    case " $prefix_maps " in *" -ffile-prefix-map=$build_path=build "*) continue ;; esac
    prefix_maps+=" -ffile-prefix-map=$build_path=build"
done

# A native build takes Debian's hardening flags; a cross build keeps its
# toolchain file's own, which these would override.
flags=()
if [[ " $* " != *CMAKE_TOOLCHAIN_FILE* ]] && command -v dpkg-buildflags >/dev/null; then
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    flags=(-DCMAKE_BUILD_TYPE=None
           "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS) $prefix_maps"
           "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) $prefix_maps"
           "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
else
    # A cross build's flags come from the environment, before its
    # toolchain's own.
    export CFLAGS="${CFLAGS:-} $prefix_maps"
    export CXXFLAGS="${CXXFLAGS:-} $prefix_maps"
fi

# --fresh: flags that a toolchain file gives are read only by a first configure.
cmake --fresh -S . -B "$dir" -DBUILD_TESTING=OFF "${flags[@]}" "$@"
cmake --build "$dir" -j"${QUARVEL_JOBS:-$(nproc)}"
(cd "$dir" && cpack -G DEB)
