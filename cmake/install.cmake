# What `cmake --install` puts in place, and the Debian package made of it
# by `cpack -G DEB`.
include(GNUInstallDirs)

# systemd and udev search these under /usr/local as well as /usr, so the
# relative defaults work for either prefix. Not CMAKE_INSTALL_LIBDIR: on
# Debian that is the multiarch folder, which systemd does not search.
set(QUARVEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Folder of the systemd unit")
set(QUARVEL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Folder of the udev rule")
set(QUARVEL_MODULES_LOAD_DIR "lib/modules-load.d" CACHE STRING "Folder of the modules-load.d file")
set(QUARVEL_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Folder of the sysusers.d file")

set(quarvel_dist ${PROJECT_SOURCE_DIR}/dist)
set(quarvel_gen ${PROJECT_BINARY_DIR}/dist)

install(TARGETS quarvel-keys quarvel-send quarvel-remote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the program by its installed path, which is known only
# when installing: `cmake --install --prefix` and cpack each choose it.
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(QUARVEL_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(QUARVEL_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  foreach(unit quarvel-keys quarvel-remote)
    configure_file(\"${quarvel_dist}/\${unit}.service.in\"
                   \"${quarvel_gen}/\${unit}.service\" @ONLY)
  endforeach()
")
install(FILES ${quarvel_gen}/quarvel-keys.service ${quarvel_dist}/quarvel-keys.socket
        ${quarvel_gen}/quarvel-remote.service DESTINATION ${QUARVEL_SYSTEMD_UNIT_DIR})
install(FILES ${quarvel_dist}/60-quarvel-keys-uinput.rules DESTINATION ${QUARVEL_UDEV_RULES_DIR})
install(FILES ${quarvel_dist}/modules-load.conf DESTINATION ${QUARVEL_MODULES_LOAD_DIR}
        RENAME quarvel-keys.conf)
install(FILES ${quarvel_dist}/sysusers.conf DESTINATION ${QUARVEL_SYSUSERS_DIR}
        RENAME quarvel-keys.conf)

# Manual page and changelog go out compressed, without time stamps, so
# that the package is the same on every build.
add_custom_command(OUTPUT ${quarvel_gen}/quarvel-keys.8.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/quarvel-keys.8 ${quarvel_gen}/quarvel-keys.8
  COMMAND gzip -9nf ${quarvel_gen}/quarvel-keys.8
  DEPENDS ${PROJECT_SOURCE_DIR}/man/quarvel-keys.8 VERBATIM)
add_custom_command(OUTPUT ${quarvel_gen}/quarvel-send.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/quarvel-send.1 ${quarvel_gen}/quarvel-send.1
  COMMAND gzip -9nf ${quarvel_gen}/quarvel-send.1
  DEPENDS ${PROJECT_SOURCE_DIR}/man/quarvel-send.1 VERBATIM)
add_custom_command(OUTPUT ${quarvel_gen}/quarvel-remote.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/quarvel-remote.1 ${quarvel_gen}/quarvel-remote.1
  COMMAND gzip -9nf ${quarvel_gen}/quarvel-remote.1
  DEPENDS ${PROJECT_SOURCE_DIR}/man/quarvel-remote.1 VERBATIM)
add_custom_command(OUTPUT ${quarvel_gen}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${quarvel_dist}/debian/changelog ${quarvel_gen}/changelog
  COMMAND gzip -9nf ${quarvel_gen}/changelog
  DEPENDS ${quarvel_dist}/debian/changelog VERBATIM)
add_custom_target(quarvel_docs ALL DEPENDS ${quarvel_gen}/quarvel-keys.8.gz ${quarvel_gen}/quarvel-send.1.gz
                  ${quarvel_gen}/quarvel-remote.1.gz
                  ${quarvel_gen}/changelog.gz)
install(FILES ${quarvel_gen}/quarvel-keys.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${quarvel_gen}/quarvel-send.1.gz ${quarvel_gen}/quarvel-remote.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${quarvel_dist}/debian/copyright ${quarvel_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${quarvel_dist}/allow-addresses.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The package's architecture: armhf from the ARMv6 cross build (every
# 32-bit Raspberry Pi OS board), otherwise the build machine's own.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv[4-7].*|armhf)$")
  set(quarvel_deb_arch armhf)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(quarvel_deb_arch arm64)
else()
  find_program(QUARVEL_DPKG dpkg)
  if(QUARVEL_DPKG)
    execute_process(COMMAND ${QUARVEL_DPKG} --print-architecture
                    OUTPUT_VARIABLE quarvel_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(quarvel_deb_arch amd64)
  else()
    set(quarvel_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()
set(QUARVEL_DEB_ARCH ${quarvel_deb_arch} CACHE STRING "Debian architecture of the package")
set(QUARVEL_DEB_MAINTAINER "Quarvel Keys Maintainers <maintainers@quarvel-keys.invalid>"
    CACHE STRING "Maintainer field of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvel-keys)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUARVEL_DEB_MAINTAINER})
# The install step then sees the package's own prefix, which the unit's
# ExecStart= needs, and stages the files through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "key messages over TCP typed on a virtual keyboard")
# Lines kept short: CPack does not wrap them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "quarvel-keys listens on TCP port 8888, accepts one client and turns each"
  "two-byte key message that it receives into a key press and release on a"
  "virtual keyboard made through the kernel's uinput interface. One run"
  "serves one client; a systemd socket holds the port between runs, so"
  "that clients wait in its queue, and starts a run for each in turn."
  ""
  "quarvel-send, the client, sends keys by name (or raw messages, or"
  "interactively from a terminal) and exits 0 only when the server typed"
  "them all; it tells from the way the server ends the connection, and"
  "sends the keys again when a connection was refused or reset."
  ""
  "quarvel-remote serves a remote-control page to phones on the local"
  "network (arrow pad, Enter, Space, letters) and types its taps through"
  "one connection to the server, behind a pairing token; its service is"
  "not enabled on installation either."
  ""
  "The package holds the server and the client, a systemd socket and a"
  "hardened service that runs the server without root, a udev rule that gives the uinput"
  "group write access to /dev/uinput, the files that create that group and"
  "load the uinput module at boot, and the manual pages. Anyone who can"
  "reach port 8888 can type on the machine, so the socket is not enabled"
  "on installation.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUARVEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUARVEL_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, kmod")
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  # Static on purpose: one binary for every ARMv6 board's userland.
  install(FILES ${quarvel_dist}/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quarvel-keys)
elseif(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # dpkg-shlibdeps cannot read a foreign program: the C library version
  # comes from its symbols, when cpack runs (cmake/cpack-options.cmake).
  set(CPACK_QUARVEL_PROGRAMS ${PROJECT_BINARY_DIR}/quarvel-keys ${PROJECT_BINARY_DIR}/quarvel-send
      ${PROJECT_BINARY_DIR}/quarvel-remote)
  string(REGEX MATCH "^[0-9]+" CPACK_QUARVEL_GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
  set(CPACK_QUARVEL_OBJDUMP ${CMAKE_OBJDUMP})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${quarvel_dist}/debian/postinst ${quarvel_dist}/debian/prerm ${quarvel_dist}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
