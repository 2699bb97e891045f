# Cross build for Debian's arm64 (cmake/debian-cross.cmake says how).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MODBUS_CROSS_TRIPLET aarch64-linux-gnu)
set(MODBUS_QEMU_CPU aarch64)
# The build signs return addresses (branch protection), and qemu's default
# cipher for pointer authentication, QARMA, is slow enough to miss the wire
# tests' time bounds; its implementation-defined one checks the same.
set(MODBUS_QEMU_OPTIONS -cpu max,pauth-impdef=on)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
