# Cross build for Debian's amd64 from an arm64 machine (cmake/debian-cross.cmake
# says how); Debian builds no x86-64 cross compiler for armhf.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MODBUS_CROSS_TRIPLET x86_64-linux-gnu)
set(MODBUS_QEMU_CPU x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
