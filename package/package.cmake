# SPDX-License-Identifier: MIT
# Debian packages through CPack: `cmake --build --preset release --target
# package` writes stdsftp_<version>_amd64.deb into build/release, a cross
# preset stdsftp_<version>_<its Debian architecture>.deb into build/<preset>
# (armhf for armv7, arm64 for aarch64, riscv64, mips, mipsel). Building them
# needs dpkg-dev (dpkg-shlibdeps works out the dependencies of a dynamic
# build).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stdsftp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "stdsftp maintainers <maintainers@stdsftp.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "small, fast SFTP server for OpenSSH's sshd and dropbear")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
An SFTP (protocol version 3) server that an SSH server starts as its sftp
subsystem, one process per session, with the channel on standard input and
output. It serves the file system with the rights of the logged-in account,
carries out reads and writes of file data concurrently, and needs no
configuration.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

# dpkg would name the machine that builds; a cross build names its target,
# and records the emulator that runs it here for the package test.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${STDSFTP_DEBIAN_ARCH})
  set(CPACK_STDSFTP_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
# A static executable depends on nothing; a dynamic one on what it links.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
The server is one static executable, which also runs inside a bare chroot.")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION share/doc/stdsftp)
include(CPack)
