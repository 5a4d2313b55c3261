# The test command's stages as CTest tests: `ctest -L LABEL` runs one,
# `ctest -N -L LABEL` lists it. Each stage is a script that ends with
# "NAME: N passed, N failed" and exits 77 when it cannot run here (missing
# root, emulator or tools), which CTest reports as skipped.
#
# Two suites share these tests (scripts/test.sh): the everyday one leaves
# out the label `full`, the stages that only the whole proof runs (every
# booted system with its load checks and upgrades, every build type, the
# reproducible release); the whole proof leaves out `everyday-only`, the
# stages whose checks a stage of its own runs in full there.
#
# quarvel_stage(NAME LABEL TIMEOUT_S CPUS SECONDS COMMAND...)
#   LABEL: a list; the stage's own label, and `full` or `everyday-only`.
#   CPUS: how many processors the stage keeps busy, so that `ctest -j`
#   does not start more emulators than the machine has cores for.
#   The stage's builds take as many jobs (QUARVEL_JOBS), so that stages
#   side by side do not oversubscribe the machine.
#   SECONDS: about how long it takes on 16 cores; ctest starts the longest
#   first, which on a fresh clone it cannot know from earlier runs.
function(quarvel_stage name label timeout cpus seconds)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env QUARVEL_JOBS=${cpus} ${ARGN}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS "${label};stage" TIMEOUT ${timeout} PROCESSORS ${cpus} COST ${seconds} SKIP_RETURN_CODE 77)
endfunction()

set(quarvel_werror -DQUARVEL_WERROR=${QUARVEL_WERROR})
set(quarvel_suites ${PROJECT_BINARY_DIR}/suites)

# The same unit and end-to-end tests, built by clang++, then by clang++
# with AddressSanitizer and UndefinedBehaviorSanitizer.
quarvel_stage(clang clang 1200 4 30
  bash scripts/test-suite.sh clang ${quarvel_suites}/clang
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ${quarvel_werror})
quarvel_stage(sanitizers sanitizers 1800 4 60
  bash scripts/test-suite.sh sanitizers ${quarvel_suites}/asan
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ${quarvel_werror}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=address,undefined)
# Every build type with either compiler, tests included, from clean folders;
# but for the two made above: the test command's own build is g++'s
# RelWithDebInfo, and the clang stage's clang++'s, both with tests and
# warnings as errors.
quarvel_stage(build-types "builds;full" 1500 4 45
  bash scripts/test-build-types.sh ${quarvel_suites}/types
  --except gcc-RelWithDebInfo --except clang-RelWithDebInfo ${quarvel_werror})

# The same unit and end-to-end tests built by Debian 13's g++, CMake, Boost
# and GoogleTest, in a Debian 13 root file system (cached) on this machine.
quarvel_stage(trixie trixie 1800 4 150 bash scripts/test-trixie.sh)

# Web pages in Debian's Chromium (headless): the requests any page can make
# to port 8888 type nothing.
quarvel_stage(browser browser 600 2 15 bash tests/browser/run.sh)
# The browser and vm stages, like browser-remote and bench below, test the
# programs of the test command's own build.
set_tests_properties(browser PROPERTIES ENVIRONMENT
  "QUARVEL_SERVER=$<TARGET_FILE:quarvel-keys>;QUARVEL_STAND_IN=$<TARGET_FILE:fake_uinput>")

# Against real kernels, under qemu.
quarvel_stage(vm vm 900 2 45 bash tests/vm/run.sh)
set_tests_properties(vm PROPERTIES ENVIRONMENT "QUARVEL_SERVER=$<TARGET_FILE:quarvel-keys>")
quarvel_stage(arm arm 1500 4 115 bash scripts/test-arm.sh)
quarvel_stage(arm64 arm64 1500 4 120 bash scripts/test-arm64.sh)

# The package installed and run on a booted Debian 12 (systemd, udev,
# libinput) under qemu, with the busy checks; Debian 12's socket bursts and
# the upgrade from the service before the socket are the arm64 system's.
quarvel_stage(system "system;full" 3600 2 600 bash tests/system/run.sh --load busy)
# The apt repository of scripts/release.sh, served from the host to a booted
# Debian 12 amd64 and arm64: added as the README says, installed from,
# upgraded from (a release of the next version), and refused when its
# Release is signed by another key, a Packages file or a package was changed
# (tests/system/apt-repo.sh). The two stages share their releases, which the
# first one to run makes while its guest boots.
quarvel_stage(system-apt "system-apt;full" 1800 2 240 bash tests/system/run.sh --apt)
quarvel_stage(system-arm64-apt "system-apt;full" 2400 2 360 bash tests/system/run.sh --config arm64 --apt)
# The same on a booted Debian 13 amd64: the README's lines as a newcomer
# types them on a fresh Debian 13, with its apt 3 (sqv in place of gpgv).
quarvel_stage(system-trixie-apt "system-apt;full" 1800 2 240 bash tests/system/run.sh --release trixie --apt)
# The ARM packages on booted Debian 12 arm64 and armhf under
# qemu-system-aarch64 (2 emulated CPUs each), a stage per system so that
# ctest fits each beside the others where its CPUs are free:
# tests/system/run-arm.sh says what each system runs.
quarvel_stage(system-arm64 "system-arm;full" 3600 2 1100 bash tests/system/run-arm.sh --configs arm64)
quarvel_stage(system-armhf "system-arm;full" 3600 2 1200 bash tests/system/run-arm.sh --configs armhf)
quarvel_stage(system-arm64-16k "system-arm;full" 3600 2 300 bash tests/system/run-arm.sh --configs arm64-16k)
# The same packages on booted Debian 13 systems: amd64 with every check and
# then an upgrade to a newer package of the same tree, the socket's load
# checks and the upgrade from the service before the socket on a second
# guest beside the other boots (each guest's two emulated CPUs on one host
# thread: tests/system/run.sh says why); the three ARM systems with the
# shorter set.
quarvel_stage(system-trixie "system;full" 3600 2 900
  bash tests/system/run.sh --release trixie --upgrade --load-apart "socket old")
# The everyday suite's one booted system: Debian 13 amd64 with every check
# of system-trixie but its load checks and its upgrades (one guest on one
# host thread). The two share their output folder: never side by side.
quarvel_stage(system-trixie-everyday "system;everyday-only" 3600 2 500
  bash tests/system/run.sh --release trixie --load none)
set_tests_properties(system-trixie system-trixie-everyday PROPERTIES RESOURCE_LOCK build-system-trixie)
# The README's first command on a booted Debian 13 amd64 with the build tools
# in its image: scripts/run.sh as root from the tree, a key from nc, nc
# clients one right after the other, taps on the page at the address it
# printed; then the program by hand (tests/system/quickstart.sh).
quarvel_stage(system-trixie-quickstart "quickstart;full" 1800 3 330
  bash tests/system/run.sh --release trixie --quickstart)
# The same on Debian 12 (systemd 252, whose journal and store differ).
quarvel_stage(system-quickstart "quickstart;full" 1800 3 300 bash tests/system/run.sh --quickstart)
quarvel_stage(system-arm64-trixie "system-arm;full" 3600 2 400 bash tests/system/run-arm.sh --release trixie --configs arm64)
quarvel_stage(system-armhf-trixie "system-arm;full" 3600 2 400 bash tests/system/run-arm.sh --release trixie --configs armhf)
quarvel_stage(system-arm64-16k-trixie "system-arm;full" 3600 2 400
  bash tests/system/run-arm.sh --release trixie --configs arm64-16k)

# The Debian package: contents, unit, lintian, the service in a container.
quarvel_stage(packaging packaging 1500 2 45 bash scripts/test-packaging.sh)
# Two builds of one commit are the same bytes: scripts/release.sh's whole
# folder from two clones, inside and outside the tree, then each package
# built inside a tree against the release's; and that release.sh refuses
# a tree with changes.
quarvel_stage(reproducible-release "packaging;full" 900 4 300 bash scripts/test-reproducible.sh --release)

# The README's and the docs' paths, commands and links: no board needed.
quarvel_stage(docs docs 120 1 1 bash scripts/test-docs.sh)
# scripts/run.sh's check of /dev/uinput before it installs, builds or
# starts anything, in a private /dev: no build, no board.
quarvel_stage(run-script run-script 120 1 1 bash scripts/test-run-script.sh)

# The remote's page in a real browser (Debian's Chromium, headless); the
# screenshots go to the build folder (docs/remote.png and docs/remote-outage.png
# when run by hand).
quarvel_stage(browser-remote browser-remote 900 2 40
  bash tests/browser/run-remote.sh --built ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/remote.png)

# Benchmarks, a few iterations each: that they run, not how fast.
quarvel_stage(bench bench 1500 2 35 bash scripts/bench.sh --smoke --built ${PROJECT_BINARY_DIR})

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer: the
# remote's request handling, the page's messages and the key server's look
# at how a connection begins, 25 s each from the seeds in tests/fuzz/corpus/.
quarvel_stage(fuzz fuzz 900 3 120 bash scripts/test-fuzz.sh)
