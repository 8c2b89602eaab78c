# SPDX-License-Identifier: MIT
# Big-endian 32-bit MIPS (MIPS32r2, o32, hard float): Debian's
# g++-mips-linux-gnu, whose defaults these are.
set(STDSFTP_TRIPLE mips-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(STDSFTP_DEBIAN_ARCH mips)
set(STDSFTP_EMULATOR qemu-mips-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
