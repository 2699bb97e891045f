# Cross build for Debian's arm64, with Debian's own cross toolchain
# (crossbuild-essential-arm64) and the target's libraries installed as
# Debian's multiarch packages (libuv1-dev:arm64): headers under /usr/include,
# libraries under /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Programs come from the build machine; libraries and headers from the
# target's multiarch folders, never from the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(MODBUS_QEMU_CPU aarch64)
# The build signs return addresses (branch protection), and qemu's default
# cipher for pointer authentication, QARMA, is slow enough to miss the wire
# tests' time bounds; its implementation-defined one checks the same.
set(MODBUS_QEMU_OPTIONS -cpu max,pauth-impdef=on)
include(${CMAKE_CURRENT_LIST_DIR}/emulator.cmake)
