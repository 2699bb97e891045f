#!/usr/bin/env bash
# Usage: bundle.sh ARCHIVE BUNDLE_DIR NETNS_PATH
# Unpacks the image in the OCI archive ARCHIVE (as scripts/image writes it)
# into a runc bundle at BUNDLE_DIR, joined to the network namespace at
# NETNS_PATH (/run/netns/NAME, made with `ip netns add`).
#
# The user, the entrypoint and the environment stay exactly as the image says:
# the bundle is the image as a runtime runs it. What the config that
# `umoci unpack` writes gets changed, and why, is said at each edit below; it
# is what this machine needs, or what Docker, Podman or Kubernetes set for the
# deployment (deploy/).
set -euo pipefail
archive=$1
bundle=$2
netns=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tar -xf "$archive" -C "$tmp"
tag=$(jq -r '.manifests[0].annotations["org.opencontainers.image.ref.name"]' "$tmp/index.json")
rm -rf "$bundle"
umoci unpack --image "$tmp:$tag" "$bundle" >/dev/null

# rlimits no higher than this shell's hard limits: raising one needs
# CAP_SYS_RESOURCE, which a sandboxed runner may lack.
limits=$(
  for r in NOFILE NPROC CORE; do
    hard=$(prlimit --noheadings --output HARD --"${r,,}" | tr -d ' ')
    [ "$hard" = unlimited ] && hard=18446744073709551615
    printf '%s %s\n' "$r" "$hard"
  done | jq -Rn '[inputs | split(" ") | {key: ("RLIMIT_" + .[0]), value: (.[1] | tonumber)}] | from_entries'
)

jq --arg netns "$netns" --argjson limits "$limits" '
  # runc is started in the background with its output in files: no terminal.
  .process.terminal = false
  | .process.rlimits = ((.process.rlimits // [])
      | map(.hard = ([.hard, ($limits[.type] // .hard)] | min) | .soft = ([.soft, .hard] | min)))
  # No cgroup resource limits: the runner may not be allowed to set them
  # (hybrid cgroups); the deployments set their own.
  | del(.linux.resources)
  # The network namespace the test made, with its loopback up, in place of a
  # new empty one.
  | .linux.namespaces |= map(if .type == "network" then .path = $netns else . end)
  # Read-only root, as readOnlyRootFilesystem and compose read_only.
  | .root.readonly = true
  # Port 502 without privilege, as Docker sets in every container and the
  # Deployment and compose file set.
  | .linux.sysctl = {"net.ipv4.ip_unprivileged_port_start": "0"}
  # No capability at all, as capabilities drop ALL; no gaining any back.
  | .process.capabilities = {bounding: [], effective: [], inheritable: [], permitted: [], ambient: []}
  | .process.noNewPrivileges = true
' "$bundle/config.json" >"$tmp/config.json"
mv "$tmp/config.json" "$bundle/config.json"
