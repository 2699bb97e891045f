# shellcheck shell=bash disable=SC2034 # step_name, step_start, failed_with: for the sourcing script
# What the scripts and the tests' shell share, sourced by each:
#
#   source "$(dirname "$0")/lib.sh"            (from scripts/)
#   source "$(dirname "$0")/../scripts/lib.sh"  (from tests/, bench/)
#
# Nothing here runs when sourced: it only defines functions and a few names.

lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# --- Saying what happens ---------------------------------------------------

# A step's heading; step_name and step_start let a script time its steps.
step() {
  step_name=$*
  step_start=$SECONDS
  printf '== %s\n' "$*"
}

# One line on stderr and exit 1. The reason stays in failed_with for an EXIT
# trap that reports it (fresh-root-check's verdict line).
fail() {
  failed_with=$*
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# Runs a command as root: directly when we are, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- Port 502 --------------------------------------------------------------
#
# Whatever binds port 502 on this machine holds an flock on this file while
# it does: the tests, the scripts, and people running `flock
# /tmp/port502.lock ...` by hand. flock(1) works across any processes, where
# ctest's RESOURCE_LOCK reaches only the tests of one ctest run, and waiting
# until the port is free races with whoever else waits for it.
port_502_lock=/tmp/port502.lock

# Inodes of the sockets listening on TCP port 502 (01F6), IPv4 and IPv6.
port_502_listeners() {
  awk '$2 ~ /:01F6$/ && $4 == "0A" { print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

port_502_listens() {
  [ -n "$(port_502_listeners)" ]
}

# True when one of the sockets of process PID listens on port 502, so that a
# listener left by another process is never taken for the one just started.
port_502_held_by() {  # PID
  local inode fds
  fds=$(ls -l "/proc/$1/fd" 2>/dev/null) || return 1
  for inode in $(port_502_listeners); do
    grep -q "socket:\[$inode\]" <<<"$fds" && return 0
  done
  return 1
}

# Waits, up to SECONDS (default 10), until process PID listens on port 502;
# false at once if it ends first.
wait_port_502() {  # PID [SECONDS]
  local tenths=$((${2:-10} * 10))
  while [ "$tenths" -gt 0 ]; do
    port_502_held_by "$1" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
    tenths=$((tenths - 1))
  done
  return 1
}

# Takes the port-502 lock, waiting for it, and fails if port 502 listens
# once it is ours. The descriptor is inherited by what we start, so a server
# left running keeps the lock rather than lose it. A descriptor of the lock
# file inherited from a caller (`flock /tmp/port502.lock scripts/...`) is
# locked again rather than a new one opened: the caller's lock is then ours,
# where a second descriptor would wait on it forever.
take_port_502_lock() {
  local fd waited=$SECONDS
  port_502_lock_fd=""
  port_502_lock_inherited=no
  for fd in "/proc/$BASHPID/fd"/*; do
    if [ "$(readlink "$fd")" = "$port_502_lock" ]; then
      port_502_lock_fd=${fd##*/}
      port_502_lock_inherited=yes
    fi
  done
  if [ -z "$port_502_lock_fd" ]; then
    exec {port_502_lock_fd}>>"$port_502_lock" 2>/dev/null || exec {port_502_lock_fd}<"$port_502_lock"
  fi
  if ! flock -n "$port_502_lock_fd"; then
    echo "waiting for $port_502_lock"
    flock "$port_502_lock_fd"
    echo "$port_502_lock taken after $((SECONDS - waited)) s"
  fi
  ! port_502_listens || fail "port 502 listens, held by a process that did not take $port_502_lock"
}

# Gives the lock back; a caller's stays the caller's.
release_port_502_lock() {
  [ "$port_502_lock_inherited" = yes ] || exec {port_502_lock_fd}>&-
}

# --- Talking to the server -------------------------------------------------

# One exchange with the server at HOST:PORT, on a connection of its own:
# prints the reply in hex; fails when it is not REPLY. The canonical one and
# the connection lines live in tests/support/client.py, with the Python tests.
exchange() {  # HOST REQUEST-HEX REPLY-HEX [PORT]
  python3 "$lib_root/tests/support/client.py" exchange "$@" || exit 1
}

# The canonical exchange: a read of fresh unit 3.
read_fresh_unit_3() {  # HOST [PORT]
  python3 "$lib_root/tests/support/client.py" read-fresh-unit-3 "$@" || exit 1
}

# Checks a server's standard output against the connection-line format:
# each LINE is "arrival HOST" or "closing HOST PKT_ID" (any port).
expect_connection_lines() {  # FILE LINE...
  python3 "$lib_root/tests/support/client.py" expect-lines "$@" || exit 1
}

# --- Architectures and their machine code ----------------------------------

# This machine's Debian architecture. DEB_BUILD_ARCH, the name Debian's own
# tools honour, stands for another machine's: the test of the toolchain
# choice sets it.
build_arch() {
  echo "${DEB_BUILD_ARCH:-$(dpkg --print-architecture)}"
}

# The multiarch triplet of a Debian architecture: its libraries' folder and
# its cross tools' prefix.
deb_triplet() {  # ARCH
  case $1 in
    amd64) echo x86_64-linux-gnu ;;
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) fail "no multiarch triplet known for architecture $1" ;;
  esac
}

# The Debian architecture of an OCI platform's architecture and variant.
deb_arch_of_platform() {  # amd64 | arm64 | arm64/v8 | arm/v7
  case $1 in
    amd64) echo amd64 ;;
    arm64 | arm64/v8) echo arm64 ;;
    arm/v7) echo armhf ;;
    *) fail "no Debian architecture known for platform $1" ;;
  esac
}

# What `readelf -h` says of an ELF file built for a Debian architecture:
# "CLASS MACHINE", e.g. "ELF64 AArch64".
elf_class_machine() {  # ARCH
  case $1 in
    amd64) echo "ELF64 Advanced Micro Devices X86-64" ;;
    arm64) echo "ELF64 AArch64" ;;
    armhf) echo "ELF32 ARM" ;;
    *) fail "no ELF machine known for architecture $1" ;;
  esac
}

# The same for an ELF file: "CLASS MACHINE".
elf_class_machine_of() {  # FILE
  LC_ALL=C readelf -h "$1" | awk '/^ *Class:/ { class = $2 } /^ *Machine:/ { sub(/^ *Machine: */, ""); machine = $0 }
    END { print class " " machine }'
}

# The libraries an ELF file asks the loader for, one a line.
needed_libraries() {  # FILE
  LC_ALL=C readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# --- Building for a target -------------------------------------------------

# The targets Debian has cross compilers for on a build machine
# (crossbuild-essential-ARCH, from cross-toolchain-base): none on armhf.
cross_targets_of() {  # BUILD_ARCH
  case $1 in
    amd64) echo arm64 armhf ;;
    arm64) echo amd64 armhf ;;
    *) echo ;;
  esac
}

# Whether this machine can build for ARCH: its own, or a cross target.
can_build_for() {  # ARCH
  local build
  build=$(build_arch)
  [ "$1" = "$build" ] || [[ " $(cross_targets_of "$build") " == *" $1 "* ]]
}

# How this machine builds for ARCH: nothing when ARCH is its own, else the
# toolchain file. Refuses, in one line, what it cannot build and why.
toolchain_for() {  # ARCH
  local arch=$1 build triplet
  build=$(build_arch)
  [ "$arch" = "$build" ] && return 0
  local cannot="cannot build for $arch on this $build machine"
  can_build_for "$arch" || fail "$cannot: Debian has no cross compiler for $arch on $build"
  [ -f "$lib_root/cmake/$arch.cmake" ] || fail "$cannot: no toolchain file cmake/$arch.cmake"
  triplet=$(deb_triplet "$arch")
  command -v "$triplet-g++" >/dev/null ||
    fail "$cannot: no cross compiler $triplet-g++ (install crossbuild-essential-$arch: scripts/deps does)"
  echo "$lib_root/cmake/$arch.cmake"
}

# Configures BUILD_DIR from the default preset for ARCH, natively or with
# the toolchain file toolchain_for names; more cmake arguments may follow.
configure_target() {  # ARCH BUILD_DIR [CMAKE_ARG...]
  local arch=$1 dir toolchain
  dir=$(realpath -m "$2")
  shift 2
  toolchain=$(toolchain_for "$arch") || exit 1
  (cd "$lib_root" && cmake --preset default -B "$dir" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} "$@")
}
