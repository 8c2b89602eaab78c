# SPDX-License-Identifier: MIT
# 32-bit ARM (ARMv7, hard float): Debian's g++-arm-linux-gnueabihf, whose
# defaults already are armv7-a, VFP, Thumb-2.
set(STDSFTP_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(STDSFTP_DEBIAN_ARCH armhf)
set(STDSFTP_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
