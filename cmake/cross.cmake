# SPDX-License-Identifier: MIT
# The shared part of the cross builds: each target's toolchain file names its
# GNU triple (STDSFTP_TRIPLE), CMAKE_SYSTEM_PROCESSOR, the Debian architecture
# of its package (STDSFTP_DEBIAN_ARCH) and the qemu user emulator that runs
# its programs here (STDSFTP_EMULATOR), then includes this file. Compilers are
# Debian's g++-<triple> packages. The result is one static, stripped
# executable (static.cmake): the device needs no C or C++ runtime of its own.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${STDSFTP_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STDSFTP_TRIPLE}-g++)

# Headers and libraries from the target's tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${STDSFTP_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/static.cmake)

# Runs target programs on this host: the unit tests and their discovery.
set(CMAKE_CROSSCOMPILING_EMULATOR ${STDSFTP_EMULATOR})
