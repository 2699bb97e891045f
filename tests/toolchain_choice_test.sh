#!/usr/bin/env bash
# How each build machine, amd64, arm64 or armhf, builds for each target: its
# own natively; a target Debian cross-builds for there with the target's
# toolchain file, which takes the cross compiler, ignores the build
# machine's own libraries (never amd64's on another machine) and runs what it
# builds under the target's qemu-user; anything else refused in one line that
# says why. The build machine is faked with DEB_BUILD_ARCH (scripts/lib.sh)
# and DEB_BUILD_MULTIARCH (dpkg-architecture, for the toolchain files); the
# cross compilers with stubs on an otherwise empty PATH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/compilers" "$work/none"
for triplet in x86_64-linux-gnu aarch64-linux-gnu arm-linux-gnueabihf; do
  printf '#!/bin/sh\n' >"$work/compilers/$triplet-g++"
  chmod +x "$work/compilers/$triplet-g++"
done
failed=0
check() {  # what, got, expected
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    printf 'FAIL: %s\n  got:      %s\n  expected: %s\n' "$1" "$2" "$3"
    failed=1
  fi
}

# What lib.sh chooses: "native", a toolchain file, or the refusal.
choice() {  # build-arch target-arch compilers-folder
  local got
  got=$(DEB_BUILD_ARCH=$1 PATH=$3 toolchain_for "$2" 2>&1) || true
  echo "${got:-native}" | sed "s|$root/||"
}
# What a toolchain file sets on a build machine: compiler, ignored folders,
# emulator (its qemu-user program's name).
toolchain_sets() {  # build-triplet toolchain-file
  cat >"$work/probe.cmake" <<EOF
include($root/$2)
list(GET CMAKE_CROSSCOMPILING_EMULATOR 1 qemu)
get_filename_component(qemu "\${qemu}" NAME)
message(STATUS "\${CMAKE_CXX_COMPILER} | \${CMAKE_IGNORE_PATH} | \${qemu}")
EOF
  DEB_BUILD_MULTIARCH=$1 cmake -P "$work/probe.cmake" | sed 's/^-- //'
}
refused="Debian has no cross compiler for"
while IFS=: read -r build target expected; do
  check "on $build, for $target: $expected" "$(choice "$build" "$target" "$work/compilers")" "$expected"
done <<EOF
amd64:amd64:native
amd64:arm64:cmake/arm64.cmake
amd64:armhf:cmake/armhf.cmake
arm64:amd64:cmake/amd64.cmake
arm64:arm64:native
arm64:armhf:cmake/armhf.cmake
armhf:amd64:FAIL: cannot build for amd64 on this armhf machine: $refused amd64 on armhf
armhf:arm64:FAIL: cannot build for arm64 on this armhf machine: $refused arm64 on armhf
armhf:armhf:native
EOF
check "on arm64 without x86_64-linux-gnu-g++, for amd64: the package to install" \
  "$(choice arm64 amd64 "$work/none")" \
  "FAIL: cannot build for amd64 on this arm64 machine: no cross compiler x86_64-linux-gnu-g++ (install crossbuild-essential-amd64: scripts/deps does)"

# qemu-user's programs are named qemu-CPU-static on Debian 12 and qemu-CPU
# on 13.
qemu() { if [ -e "/usr/bin/qemu-$1-static" ]; then echo "qemu-$1-static"; else echo "qemu-$1"; fi; }
while IFS=: read -r build toolchain expected; do
  check "on $build, $toolchain sets $expected" "$(toolchain_sets "$(deb_triplet "$build")" "$toolchain")" "$expected"
done <<EOF
amd64:cmake/arm64.cmake:aarch64-linux-gnu-g++ | /usr/lib/x86_64-linux-gnu;/lib/x86_64-linux-gnu | $(qemu aarch64)
amd64:cmake/armhf.cmake:arm-linux-gnueabihf-g++ | /usr/lib/x86_64-linux-gnu;/lib/x86_64-linux-gnu | $(qemu arm)
arm64:cmake/amd64.cmake:x86_64-linux-gnu-g++ | /usr/lib/aarch64-linux-gnu;/lib/aarch64-linux-gnu | $(qemu x86_64)
arm64:cmake/armhf.cmake:arm-linux-gnueabihf-g++ | /usr/lib/aarch64-linux-gnu;/lib/aarch64-linux-gnu | $(qemu arm)
EOF
exit "$failed"
