# SPDX-License-Identifier: MIT
# 64-bit RISC-V (RV64GC, lp64d): Debian's g++-riscv64-linux-gnu.
set(STDSFTP_TRIPLE riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(STDSFTP_DEBIAN_ARCH riscv64)
set(STDSFTP_EMULATOR qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
