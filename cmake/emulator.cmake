# Included by a toolchain file that has set MODBUS_QEMU_CPU (and, if it needs
# them, MODBUS_QEMU_OPTIONS): runs what is built for the target on this
# machine, for ctest and test discovery, with Debian's qemu-user on one CPU
# (cmake/on-one-cpu says why). Debian 12's
# qemu-user-static names its programs qemu-CPU-static; Debian 13's qemu-user
# is itself static and names them qemu-CPU. The target's loader and libraries
# are its multiarch packages, where qemu finds them without -L.
# -DCMAKE_CROSSCOMPILING_EMULATOR=... chooses another.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MODBUS_QEMU_${MODBUS_QEMU_CPU} NAMES qemu-${MODBUS_QEMU_CPU}-static qemu-${MODBUS_QEMU_CPU}
               NO_CMAKE_FIND_ROOT_PATH)
  if(MODBUS_QEMU_${MODBUS_QEMU_CPU})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/on-one-cpu ${MODBUS_QEMU_${MODBUS_QEMU_CPU}}
                                      ${MODBUS_QEMU_OPTIONS})
  endif()
endif()
