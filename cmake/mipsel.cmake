# SPDX-License-Identifier: MIT
# Little-endian 32-bit MIPS (MIPS32r2, o32, hard float): Debian's
# g++-mipsel-linux-gnu, whose defaults these are.
set(STDSFTP_TRIPLE mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(STDSFTP_DEBIAN_ARCH mipsel)
set(STDSFTP_EMULATOR qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
