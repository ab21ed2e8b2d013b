# DebianPackage.cmake - the Debian package (cpack -G DEB in a tree configured with the prefix
# /usr; scripts/package-debian.sh makes it and tests it):
#
#   /usr/bin/metronome, its manual page, the modules with their row lists, the header, the
#   CMake and pkg-config files, the runtime's sources and the example applications (what
#   cmake/Install.cmake installs), /lib/systemd/system/metronome@.service,
#   /usr/lib/sysusers.d/metronome.conf, and in /usr/share/doc/metronome the README, the docs,
#   the copyright file and the changelog.
#
# Dependencies are computed from the binaries (dpkg-shlibdeps: the libraries the host links,
# libmosquitto1 and libprotobuf32 for its MQTT edge node among them); passwd is added for the
# maintainer script's useradd on a system without systemd-sysusers.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  return()
endif()

# The package's maintainer: a plant that builds its own package names itself here.
set(METRONOME_MAINTAINER "Metronome developers <developers@metronome.example>" CACHE STRING
  "Maintainer field of the Debian package")
string(TIMESTAMP METRONOME_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The copyright file: ours, then the embedded charting library's as Debian ships it.
file(READ ${CMAKE_SOURCE_DIR}/cmake/package/debian/copyright.in copyright)
file(READ ${DYGRAPHS_DIR}/../../doc/libjs-dygraphs/copyright dygraphs_copyright)
file(WRITE ${CMAKE_BINARY_DIR}/package/copyright "${copyright}${dygraphs_copyright}")
install(FILES ${CMAKE_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog and the manual page, compressed as Debian keeps them (gzip -9n: no name, no time).
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/debian/changelog.in
  ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
find_program(METRONOME_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
  ${CMAKE_BINARY_DIR}/package/metronome.1.gz
  COMMAND ${METRONOME_GZIP} -9n -c ${CMAKE_BINARY_DIR}/package/changelog
    > ${CMAKE_BINARY_DIR}/package/changelog.gz
  COMMAND ${METRONOME_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/cmake/package/metronome.1
    > ${CMAKE_BINARY_DIR}/package/metronome.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/package/changelog ${CMAKE_SOURCE_DIR}/cmake/package/metronome.1)
add_custom_target(debian_package_files ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz
  ${CMAKE_BINARY_DIR}/package/metronome.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/package/metronome.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME metronome)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${METRONOME_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loadable control module with its runtime and host")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Metronome is a loadable control module: a shared library carrying a
cyclic control application (IEC 61131-3, translated to native code) and the
runtime that runs it on a thread of its own, paced by a periodic timer.

This package holds the host program metronome, the carried square-wave
module and the example modules with their row lists, the header and the
CMake and pkg-config files to build hosts and modules of one's own, and the
template unit metronome@.service that runs a module as a supervised service
with a watchdog tied to its cycle.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# No prerm: as for every template unit Debian packages, running instances are the plant's to
# stop; each keeps running from its open files until then.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/package/debian/postinst
  ${CMAKE_SOURCE_DIR}/cmake/package/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Only the Linux install: no component of another build.
include(CPack)
