# shellcheck shell=bash
# Clean Debian roots, as sbuild builds in: one per release and package set,
# made by mmdebstrap from Debian's archive and cached as a tar outside the
# clone, so that a later build, with the network or without it, takes the
# cached one. Sourced after lib.sh by scripts/release-debs and the tests of
# the apt repository (tests/repo).
#
#   MODBUS_ROOT_CACHE   where the tars are kept (default /var/cache/modbus-server/roots)
#   MODBUS_MIRROR       Debian's archive (default: this host's, from its apt sources)
#
# A tar is named RELEASE-KIND-KEY.tar, KEY a hash of everything that makes
# the root: the release, the architectures, the packages installed, those
# only downloaded into apt's cache and those fetched as .debs alone, and how
# mmdebstrap is asked for them.
# Changing any of them makes a new root, which replaces the old one; another
# mirror, or an archive that has moved on since, does not.

root_cache=${MODBUS_ROOT_CACHE:-/var/cache/modbus-server/roots}
# Inside a root: the .debs fetched for it by name (cached_root's FETCH).
root_fetched=/var/cache/fetched-debs

# The codename of a Debian release given by number or by name.
release_codename() {  # 12 | bookworm | 13 | trixie
  case $1 in
    12 | bookworm) echo bookworm ;;
    13 | trixie) echo trixie ;;
    *) fail "no Debian release $1 known (12 or bookworm, 13 or trixie)" ;;
  esac
}

release_number() {  # CODENAME
  case $1 in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
  esac
}

# Where the release puts systemd units: Debian 13 has finished merging /usr.
release_unit_dir() {  # CODENAME
  case $1 in
    bookworm) echo /lib/systemd/system ;;
    *) echo /usr/lib/systemd/system ;;
  esac
}

# The architectures a root holds: this machine's first (dpkg's native one),
# then the targets Debian has cross compilers for here.
root_architectures() {
  local build
  build=$(build_arch)
  echo "$build $(cross_targets_of "$build")" | xargs
}

root_mirror() {
  local mirror=${MODBUS_MIRROR:-}
  [ -n "$mirror" ] || mirror=$(python3 "$lib_root/scripts/fresh_root.py" host-mirror)
  echo "${mirror:-http://deb.debian.org/debian}"
}

# Prints the path of the cached root of RELEASE named KIND, holding INCLUDE
# installed and DOWNLOAD in apt's cache (with apt's lists kept, so that apt
# resolves them offline); makes it first when it is not cached. FETCH names
# packages (base-files:arm64) whose .debs alone are wanted, not installed,
# not even their dependencies: apt-get download puts them in $root_fetched,
# each checked against the archive's signed index. Without a cached root and
# without Debian's archive, stops in one line saying which root is missing.
cached_root() {  # CODENAME KIND "INCLUDE..." ["DOWNLOAD..."] ["FETCH..."]
  local codename=$1 kind=$2 include=$3 download=${4:-} fetch=${5:-} make key tar mirror started acquire log old
  # How mmdebstrap makes the root, the archive left to be named: this is
  # the key, so that another package, hook or architecture is another root.
  make=(--variant=apt --format=tar --architectures="$(root_architectures | tr ' ' ,)"
    --include="$(tr ' ' '\n' <<<"$include" | sort -u | paste -sd ,)"
    # Packages a chroot installs must not start their daemons.
    --customize-hook='printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d"; chmod 755 "$1/usr/sbin/policy-rc.d"')
  if [ -n "$download" ]; then
    # Only what is downloaded stays in apt's cache, with the lists that name
    # it: with what it recommends, which apt installs unless told otherwise.
    make+=(--customize-hook='chroot "$1" apt-get clean'
      --customize-hook="chroot \"\$1\" apt-get install --download-only -y -qq -o APT::Install-Recommends=true $download"
      --skip=cleanup/apt/lists --skip=cleanup/apt/cache)
  fi
  if [ -n "$fetch" ]; then
    make+=(--customize-hook="mkdir -p \"\$1$root_fetched\" && chroot \"\$1\" sh -c 'cd $root_fetched && apt-get download -qq -o APT::Sandbox::User=root $fetch'")
  fi
  key=$(printf '%s\n' "$codename" "${make[@]}" | sha256sum | cut -c 1-16)
  tar=$root_cache/$codename-$kind-$key.tar
  if [ -s "$tar" ]; then
    echo "$tar"
    return 0
  fi
  mkdir -p "$root_cache"
  # One run makes it; another that wants the same root waits for it.
  exec {root_lock}>"$tar.lock"
  flock "$root_lock"
  if [ -s "$tar" ]; then
    exec {root_lock}>&-
    echo "$tar"
    return 0
  fi
  mirror=$(root_mirror)
  if ! /usr/lib/apt/apt-helper -o Acquire::http::Timeout=20 -o Acquire::Retries=0 \
    download-file "$mirror/dists/$codename/Release" "$root_cache/.probe-$$" >/dev/null 2>&1; then
    rm -f "$root_cache/.probe-$$"
    fail "no cached $codename root $tar ($kind: $include${download:+; $download downloaded}${fetch:+; $fetch fetched}), and $mirror cannot be reached to make it"
  fi
  rm -f "$root_cache/.probe-$$"
  if ! command -v mmdebstrap >/dev/null; then
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends mmdebstrap >/dev/null
  fi
  started=$SECONDS
  log=$tar.log
  # The root reaches the archive as this host does (proxies, options).
  acquire=$(mktemp)
  python3 "$lib_root/scripts/fresh_root.py" acquire-settings >"$acquire"
  echo "making the $codename root ($kind: $include${download:+; downloading $download}${fetch:+; fetching $fetch}) from $mirror" >&2
  if ! mmdebstrap "${make[@]}" --aptopt="$acquire" "$codename" "$tar.part" \
    "deb $mirror $codename main" "deb $mirror $codename-updates main" >"$log" 2>&1; then
    rm -f "$acquire" "$tar.part"
    tail -n 20 "$log" >&2
    fail "mmdebstrap could not make the $codename root (its log: $log)"
  fi
  rm -f "$acquire"
  mv "$tar.part" "$tar"
  exec {root_lock}>&-
  # One root of each release and kind is kept: those it replaces go.
  for old in "$root_cache/$codename-$kind-"*.tar; do
    [ "$old" = "$tar" ] || rm -f "$old" "$old.log" "$old.lock"
  done
  echo "made $tar in $((SECONDS - started)) s ($(du -m "$tar" | cut -f 1) MB)" >&2
  echo "$tar"
}

# Unpacks a cached root into DIR, fresh.
unpack_root() {  # TAR DIR
  rm -rf "$2"
  mkdir -p "$2"
  tar --numeric-owner -xpf "$1" -C "$2"
}

# Runs COMMAND in ROOT as root, in mount and PID namespaces of its own: its
# /proc and /dev vanish with it, and so does anything it leaves running.
# --offline adds a network namespace with nothing in it.
in_root() {  # [--offline] ROOT COMMAND...
  local net=()
  if [ "$1" = --offline ]; then
    net=(--net)
    shift
  fi
  unshare --mount --pid --fork --kill-child "${net[@]}" sh -c '
    root=$1
    shift
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 "$@"' sh "$@"
}
