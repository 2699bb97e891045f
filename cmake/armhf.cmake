# Cross build for Debian's armhf, with Debian's own cross toolchain
# (crossbuild-essential-armhf) and the target's libraries installed as
# Debian's multiarch packages (libuv1-dev:armhf): headers under /usr/include,
# libraries under /usr/lib/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Programs come from the build machine; libraries and headers from the
# target's multiarch folders, never from the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(MODBUS_QEMU_CPU arm)
include(${CMAKE_CURRENT_LIST_DIR}/emulator.cmake)
