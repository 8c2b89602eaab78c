# SPDX-License-Identifier: MIT
# Static, stripped executables, as small as the linker can make them: the
# static preset's native build, and every cross build (cross.cmake).
# -s strips at link time, so the file in the build tree is the one to ship.
# Each function and object in a section of its own lets the linker drop what
# nothing calls, of the server and of the C and C++ runtime alike.
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s -Wl,--gc-sections")
