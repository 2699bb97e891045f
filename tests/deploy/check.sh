#!/usr/bin/env bash
# Usage: check.sh VERSION
# Checks deploy/ offline (no cluster is reachable, none is needed):
# - yamllint: YAML syntax, duplicate keys, layout;
# - docker-compose config: the compose file against the Compose schema;
# - validate.mjs: each Kubernetes manifest against the Kubernetes API's
#   schemas (kubernetes-models), what docs/kubernetes.md promises of every file, and
#   the default rules of kube-score, kube-linter and Polaris that the
#   manifests alone decide (linter-rules.mjs).
# Exits 77 when kubernetes-models is not installed, or 1 when
# MODBUS_REQUIRE_CONTAINER_TESTS=1, as CI's main pass sets.
# Not checked: what only a cluster decides (admission, the sysctl allowed on
# its nodes, the load balancer, fields the API's schemas let pass unknown).
set -uo pipefail
version=$1
here=$(cd "$(dirname "$0")" && pwd)
deploy=$(cd "$here/../../deploy" && pwd)
status=0

echo "== yamllint"
yamllint --strict -c "$here/yamllint.yaml" "$deploy" || status=1
echo "== docker-compose config"
docker-compose -f "$deploy/compose.yaml" config -q || status=1
echo "== Kubernetes schemas, what the manifests promise, the linters' rules"
if [ ! -d "$here/node_modules/kubernetes-models" ]; then
  # scripts/deps installs them from the npm registry, which a machine may not
  # reach (a fresh root with only Debian's archive): the rest still counts.
  echo "SKIP: no kubernetes-models in $here/node_modules (scripts/deps installs it from npm)"
  [ "$status" -ne 0 ] && exit "$status"
  [ "${MODBUS_REQUIRE_CONTAINER_TESTS:-}" = 1 ] && exit 1
  exit 77
fi
node "$here/validate.mjs" "$version" "$deploy"/kubernetes/*.yaml "$deploy/compose.yaml" || status=1
exit "$status"
