# SPDX-License-Identifier: MIT
# 64-bit ARM (ARMv8-A): Debian's g++-aarch64-linux-gnu.
set(STDSFTP_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(STDSFTP_DEBIAN_ARCH arm64)
set(STDSFTP_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
