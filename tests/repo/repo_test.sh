#!/usr/bin/env bash
# The signed apt repository as a user meets it, in a fresh root of each
# release (scripts/roots.sh: made by mmdebstrap, cached): with a throwaway
# signing key, scripts/repo builds the packages and the repository; then,
# per release, in a network namespace of its own where the repository is
# served over HTTP on loopback,
#
#   - the README's lines (As a service) add it as a user does: the key into
#     /etc/apt/keyrings, a deb822 .sources file with Signed-By, apt update,
#     apt install modbus-server; that installs the release's package for the
#     root's own architecture, its unit enabled, and the installed server
#     answers a read on port 502 with its two lines;
#   - through multiarch, apt installs each other architecture's package in
#     its place, with that architecture's libraries (Debian 13's armhf:
#     libuv1t64), and its binary answers the same read under qemu-user;
#   - a newer build in the repository: apt-get upgrade takes it, and the
#     unit stays enabled;
#   - a Release tampered with, its InRelease or its Release.gpg left as
#     signed, is refused: apt keeps the version it had;
#   - apt-get purge leaves neither the package, its files nor its unit's
#     enablement;
#
# and dpkg --compare-versions puts each Debian 13 package above Debian 12's,
# so that an upgrade from 12 to 13 takes 13's. Runs as root.
#
#   tests/repo/repo_test.sh [--release R]... [--keep DIR]
#
#   --release R   12 or bookworm, 13 or trixie (default: both)
#   --keep DIR    work in DIR and leave it there (default: a temporary folder, removed)
#
# The roots have no network: what apt installs from Debian's archive beside
# our packages lies in the root's apt cache, downloaded when the root was
# made, with the lists that name it. The server runs in that namespace, so
# port 502 is its own, apart from the host's.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
# shellcheck source=scripts/roots.sh
source scripts/roots.sh

port=8502 # the repository's, on the namespace's loopback
served=debian # its path there

# Set by the checks of one release: what fails says which.
where=""
check() {  # WHAT COMMAND...
  if "${@:2}"; then echo "ok: $where$1"; else fail "$where$1"; fi
}

quietly() { "$@" >/dev/null 2>&1; }

# The same for a command whose output goes to LOG, shown when it fails.
check_logged() {  # WHAT LOG COMMAND...
  if "${@:3}" >"$2" 2>&1; then
    echo "ok: $where$1"
  else
    tail -n 30 "$2" >&2
    fail "$where$1"
  fi
}

# --- Within one release's namespace ----------------------------------------

in_test_root() { in_root "$root" "$@"; }

# Whether modbus-server VERSION is installed for ARCH; says what is when not.
installed() {  # VERSION ARCH
  local is
  is=$(in_test_root dpkg-query -W -f='${Version} ${Architecture} ${Status}' modbus-server 2>&1) || true
  [ "$is" = "$1 $2 install ok installed" ] || { echo "installed: $is" >&2; return 1; }
}

# Where deb-systemd-helper enables the unit.
enabled_link=/etc/systemd/system/multi-user.target.wants/modbus-server.service

# The link leads to the unit the package installed, by whichever path
# (Debian 13's /lib is /usr/lib).
unit_enabled() {
  local link unit
  link=$(in_test_root readlink -e "$enabled_link") &&
    unit=$(in_test_root readlink -e "$(release_unit_dir "$codename")/modbus-server.service") && [ "$link" = "$unit" ]
}

# The installed server, under EMULATOR... when one is given, answers a read
# of fresh unit 3 on 127.0.0.1:502 with its two lines; then it is stopped.
serves() {  # WHAT [EMULATOR...]
  local what=$1 out=$work/$codename-server.out pid status=0 cpu
  shift
  # One CPU: Debian 12's qemu-user hangs once an emulated program starts a
  # second thread, and on one CPU the server starts none (cmake/on-one-cpu).
  cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
  (
    taskset -p -c "$cpu" "$BASHPID" >/dev/null
    in_test_root "$@" /usr/bin/modbus-server
  ) >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    port_502_listens && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if port_502_listens; then
    (read_fresh_unit_3 127.0.0.1) || status=1
    for _ in $(seq 100); do [ "$(grep -c ' from 127\.0\.0\.1:' "$out")" -ge 2 ] && break; sleep 0.1; done
    (expect_connection_lines "$out" "arrival 127.0.0.1" "closing 127.0.0.1 0") || status=1
  else
    status=1
  fi
  # The server is the one process in the root: SIGTERM stops it, and
  # SIGKILL one that has not stopped within twice its bound.
  python3 scripts/fresh_root.py processes-in "$root" | xargs -r kill 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    status=1
    echo "the server did not stop on SIGTERM within 10 s" >>"$out"
    python3 scripts/fresh_root.py processes-in "$root" | xargs -r kill -KILL 2>/dev/null || true
  fi
  wait "$pid" || true
  [ "$status" -eq 0 ] || cat "$out" >&2
  check "$what answers a read of unit 3 with its two lines" test "$status" -eq 0
  for _ in $(seq 50); do port_502_listens || break; sleep 0.1; done
}

# Serves REPOSITORY as the one users add, from now on. Its indexes are dated
# now, as a repository just published is: HTTP's Last-Modified counts whole
# seconds, and apt would take a copy made within the second of the last one
# for the one it has.
publish() {  # REPOSITORY
  find "$1/dists" -type f -exec touch {} +
  ln -sfn "$1" "$work/www/$served"
}

# The lines a user types, from the README's code block that sets repo=,
# with the repository served here in its place.
readme_lines() {
  awk '/^### As a service/ { section = 1 } section && /^```/ { if (block) exit; block = 1; next }
    block { print }' README.md | awk -v url="http://127.0.0.1:$port/$served" '
    !started && /^repo=/ { started = 1; print "repo=" url; next } started { print }'
}

check_release() {  # CODENAME: in a network namespace of its own
  codename=$1
  root=$work/$codename-root
  where="Debian $(release_number "$codename") ($codename): "
  local native foreign arch version newer
  native=$(build_arch)
  version=$(cat "$work/version-$codename")
  newer=$(cat "$work/newer-$codename")
  ip link set lo up
  mkdir -p "$work/www"
  publish "$work/repo"
  python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >"$work/$codename-http.log" 2>&1 &
  http_pid=$!
  trap 'kill "$http_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.1
  done

  step "${where}a fresh root"
  unpack_root "$(cat "$work/root-$codename")" "$root"
  # apt asks before it installs what a package depends on: say yes, as the user would.
  echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90yes"
  read -r -a foreign <<<"$(root_architectures | cut -s -d ' ' -f 2-)"
  for arch in "${foreign[@]}"; do
    install -m 755 "$(emulator_for "$arch")" "$root/usr/local/bin/"
  done

  step "${where}the README's lines"
  readme_lines >"$root/tmp/add-repository.sh"
  cat "$root/tmp/add-repository.sh"
  check "the README gives the lines, repo= first" grep -q "^repo=http://127.0.0.1:$port/" "$root/tmp/add-repository.sh"
  check_logged "the README's lines install the package" "$work/$codename-readme.log" \
    in_test_root bash -e /tmp/add-repository.sh
  check "apt installed $version for $native" installed "$version" "$native"
  check "the unit is enabled" unit_enabled
  serves "the installed server"

  for arch in "${foreign[@]}"; do
    step "${where}multiarch: modbus-server:$arch"
    check_logged "apt installs modbus-server:$arch in its place" "$work/$codename-$arch.log" \
      in_test_root apt-get install -q modbus-server:"$arch"
    check "apt installed $version for $arch" installed "$version" "$arch"
    check "its binary is built for $arch" \
      test "$(elf_class_machine_of "$root/usr/bin/modbus-server")" = "$(elf_class_machine "$arch")"
    check "apt installed its $(libuv_of "$codename"):$arch" quietly in_test_root dpkg-query -W "$(libuv_of "$codename"):$arch"
    serves "the $arch server under qemu-user" "/usr/local/bin/$(basename "$(emulator_for "$arch")")" \
      $(emulator_options "$arch")
  done
  if [ ${#foreign[@]} -gt 0 ]; then
    check_logged "apt installs modbus-server:$native again" "$work/$codename-back.log" \
      in_test_root apt-get install -q modbus-server:"$native"
  fi

  step "${where}a newer build in the repository: apt-get upgrade"
  publish "$work/repo-newer"
  check_logged "apt-get update and apt-get upgrade" "$work/$codename-upgrade.log" \
    in_test_root sh -c 'apt-get update -q && apt-get upgrade -q'
  check "the upgrade installed $newer" installed "$newer" "$native"
  check "the unit stays enabled" unit_enabled

  step "${where}a tampered Release"
  local tampered said refusal
  for tampered in inrelease release-gpg; do
    publish "$work/repo-tampered-$tampered"
    said=$(in_test_root apt-get update 2>&1) || true
    refusal=$(grep -iE "127\.0\.0\.1:$port.*(signature|BADSIG)" <<<"$said") || printf '%s\n' "$said" >&2
    check "apt refuses the Release tampered with ($tampered): ${refusal:0:160}" test -n "$refusal"
    check "apt keeps $newer as its candidate ($tampered)" candidate_is "$newer"
  done
  # The control: the same change signed again with the repository's key is
  # taken, so what apt refused above was the signature alone.
  publish "$work/repo-tampered-signed"
  check_logged "the same change, signed, is taken" "$work/$codename-signed.log" in_test_root apt-get update
  check "apt's candidate is now $(cat "$work/tampered-$codename")" candidate_is "$(cat "$work/tampered-$codename")"

  step "${where}apt-get purge"
  check_logged "apt-get purge modbus-server" "$work/$codename-purge.log" in_test_root apt-get purge -q modbus-server
  check "dpkg forgets the package, its files and that its unit was enabled" purged
}

purged() {
  ! quietly in_test_root dpkg-query -W modbus-server && [ ! -e "$root/usr/bin/modbus-server" ] &&
    [ ! -L "$root$enabled_link" ] &&
    [ ! -e "$root/var/lib/systemd/deb-systemd-helper-enabled/modbus-server.service.dsh-also" ]
}

candidate_is() {  # VERSION
  local candidate
  candidate=$(in_test_root apt-cache policy modbus-server | awk '/Candidate:/ { print $2 }')
  [ "$candidate" = "$1" ] || { echo "candidate: $candidate" >&2; return 1; }
}

# Debian 13's libuv for 64-bit time_t on armhf, which it is named for
# everywhere.
libuv_of() {  # CODENAME
  if [ "$1" = bookworm ]; then echo libuv1; else echo libuv1t64; fi
}

emulator_for() {  # ARCH: Debian 12's qemu-user-static, or 13's qemu-user
  local cpu
  case $1 in
    amd64) cpu=x86_64 ;;
    arm64) cpu=aarch64 ;;
    armhf) cpu=arm ;;
  esac
  command -v "qemu-$cpu-static" || command -v "qemu-$cpu" || fail "no qemu-user for $1 (qemu-user-static)"
}

# As cmake/arm64.cmake: qemu's default cipher for pointer authentication is slow.
emulator_options() {  # ARCH
  [ "$1" != arm64 ] || echo "-cpu max,pauth-impdef=on"
}

# --- The whole test ---------------------------------------------------------

if [ "${1:-}" = --in-namespace ]; then
  work=$2
  check_release "$3"
  exit 0
fi

releases=()
keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --release) releases+=("$(release_codename "${2:?}")"); shift ;;
    --keep) keep=${2:?}; shift ;;
    *) sed -n '24,27p' "$0" >&2; exit 2 ;;
  esac
  shift
done
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
[ "$(id -u)" -eq 0 ] || fail "repo test: run as root (roots, namespaces)"
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d /var/tmp/repo-test.XXXXXX)
fi
cleanup() {
  [ ! -d "$work/gnupg" ] || gpgconf --homedir "$work/gnupg" --kill gpg-agent 2>/dev/null || true
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT
missing=()
for tool in gpg:gpg gpg-agent:gpg-agent ip:iproute2 taskset:util-linux; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
for arch in $(root_architectures | cut -s -d ' ' -f 2-); do
  (emulator_for "$arch") >/dev/null 2>&1 || missing+=("$([ "$(. /etc/os-release && echo "$VERSION_ID")" = 12 ] && echo qemu-user-static || echo qemu-user)")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    $(printf '%s\n' "${missing[@]}" | sort -u) >/dev/null
fi
timings=""
timed() {  # WHAT COMMAND...
  local started=$SECONDS what=$1
  shift
  "$@"
  timings+="${timings:+, }$what $((SECONDS - started)) s"
}

step "no network and no cached root: one line naming the root"
said=$(MODBUS_ROOT_CACHE=$work/no-roots unshare --net scripts/release-debs --release "${releases[0]}" "$work/unbuilt" 2>&1 >/dev/null) &&
  fail "release-debs built with neither the network nor a cached root"
[ "$(wc -l <<<"$said")" -eq 1 ] && [[ $said == "FAIL: no cached ${releases[0]} root $work/no-roots/"* ]] ||
  fail "release-debs said, with neither the network nor a cached root: $said"
echo "ok: $said"

step "a throwaway signing key"
export GNUPGHOME=$work/gnupg
mkdir -p -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "modbus-server test key <test@localhost>" ed25519 sign 1d
gpg --batch --armor --export-secret-keys >"$work/signing-key.asc"
unset GNUPGHOME

options=()
for codename in "${releases[@]}"; do options+=(--release "$codename"); done
make_repository() { scripts/repo --key "$work/signing-key.asc" "${options[@]}" "$work/repo" | tee "$work/repo.log"; }
timed "packages and repository" make_repository
[ "$(tail -n 1 "$work/repo.log")" = "$work/repo" ] || fail "scripts/repo does not print the repository's path last"
for codename in "${releases[@]}"; do
  for file in modbus-server.asc "dists/$codename/Release" "dists/$codename/InRelease" "dists/$codename/Release.gpg"; do
    [ -s "$work/repo/$file" ] || fail "the repository lacks $file"
  done
done
step "a newer build of this machine's packages"
# With no network at all: the cached roots are all it needs.
timed "newer build" unshare --net scripts/release-debs "${options[@]}" --arch "$(build_arch)" --revision 2 --once "$work/newer"
scripts/repo --key "$work/signing-key.asc" --debs "$work/repo" --debs "$work/newer" "$work/repo-newer" >/dev/null

step "the newer repository tampered with: a newer version its signatures do not cover"
# As an attacker who can change the files served but not sign them would:
# Packages names a version above the newer one, Release carries its sums,
# and InRelease that Release under the old signature, or Release.gpg as it was.
python3 tests/repo/tamper.py "$work/repo-newer" "$work/repo-tampered-inrelease" inrelease
python3 tests/repo/tamper.py "$work/repo-newer" "$work/repo-tampered-release-gpg" release-gpg
python3 tests/repo/tamper.py "$work/repo-newer" "$work/repo-tampered-signed" release-gpg
for release_file in "$work"/repo-tampered-signed/dists/*/Release; do
  gpg --homedir "$work/gnupg" --batch --yes --clearsign --output "${release_file%/*}/InRelease" "$release_file"
  gpg --homedir "$work/gnupg" --batch --yes --armor --detach-sign --output "$release_file.gpg" "$release_file"
done

step "Debian 13's packages above Debian 12's"
for deb in "$work"/repo/pool/trixie/main/m/modbus-server/*.deb; do
  older=$(ls "$work"/repo/pool/bookworm/main/m/modbus-server/*_"$(dpkg-deb -f "$deb" Architecture)".deb 2>/dev/null) || continue
  dpkg --compare-versions "$(dpkg-deb -f "$deb" Version)" gt "$(dpkg-deb -f "$older" Version)" ||
    fail "$(dpkg-deb -f "$deb" Version) is not above $(dpkg-deb -f "$older" Version)"
  echo "ok: $(dpkg-deb -f "$deb" Version) > $(dpkg-deb -f "$older" Version) ($(dpkg-deb -f "$deb" Architecture))"
done

for codename in "${releases[@]}"; do
  number=$(release_number "$codename")
  libuv=$(libuv_of "$codename")
  # Debian's packages the test installs beside ours, for every architecture.
  download="init-system-helpers $libuv"
  for arch in $(root_architectures | cut -s -d ' ' -f 2-); do
    download+=" $libuv:$arch libc6:$arch libstdc++6:$arch libgcc-s1:$arch"
  done
  timed "$codename root" cached_root "$codename" test "curl" "$download" >"$work/root-$codename"
  version=$(dpkg-deb -f "$(ls "$work/repo/pool/$codename/main/m/modbus-server/"*_"$(build_arch)".deb)" Version)
  echo "$version" >"$work/version-$codename"
  echo "${version%%-*}-2~deb${number}u1" >"$work/newer-$codename"
  echo "${version%%-*}-3~deb${number}u1" >"$work/tampered-$codename"
  timed "$codename checks" unshare --net --fork "$self" --in-namespace "$work" "$codename"
done
echo "timings: $timings"
echo "repo test: passed"
