# Cross build for Debian's armhf (cmake/debian-cross.cmake says how).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MODBUS_CROSS_TRIPLET arm-linux-gnueabihf)
set(MODBUS_QEMU_CPU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
