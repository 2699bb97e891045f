# Included by a target's toolchain file, which sets CMAKE_SYSTEM_PROCESSOR and
# MODBUS_CROSS_TRIPLET first: a cross build with Debian's own cross toolchain
# (crossbuild-essential-ARCH) and the target's libraries installed as
# Debian's multiarch packages (libuv1-dev:ARCH): headers under /usr/include,
# libraries under /usr/lib/TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${MODBUS_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${MODBUS_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MODBUS_CROSS_TRIPLET}-g++)
# Programs come from the build machine; libraries and headers from the
# target's multiarch folders, never from the build machine's own, whichever
# that is (dpkg-architecture, from the cross toolchain's dpkg-dev, honours
# DEB_BUILD_MULTIARCH from the environment, as Debian's tools do).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH OUTPUT_VARIABLE MODBUS_BUILD_TRIPLET
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CMAKE_IGNORE_PATH /usr/lib/${MODBUS_BUILD_TRIPLET} /lib/${MODBUS_BUILD_TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/emulator.cmake)
