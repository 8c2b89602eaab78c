# Cross build for 32-bit ARM (ARMv7, hard float) with Debian's
# g++-arm-linux-gnueabihf, whose defaults already are armv7-a, VFP, Thumb-2.
# The result is one static, stripped executable: the device needs no C++
# runtime of its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7)

set(STDSFTP_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${STDSFTP_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STDSFTP_TRIPLE}-g++)

# Headers and libraries from the target's tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${STDSFTP_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -s strips at link time, so the file in the build tree is the one to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")

# Runs target programs on this host, e.g. for try_run or a test launcher.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
