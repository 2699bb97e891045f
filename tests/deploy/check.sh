#!/usr/bin/env bash
# Usage: check.sh VERSION PART...
# Checks deploy/ offline (no cluster is reachable, none is needed), each PART
# one of:
# - yaml: yamllint, for YAML syntax, duplicate keys, layout;
# - compose: docker-compose config, the compose file against the Compose schema;
# - kubernetes: validate.mjs, each Kubernetes manifest against the Kubernetes
#   API's schemas (kubernetes-models, from npm), what docs/kubernetes.md
#   promises of every file, and the default rules of kube-score, kube-linter
#   and Polaris that the manifests alone decide (linter-rules.mjs).
# Every part runs, and any that fails fails the check.
# Not checked: what only a cluster decides (admission, the sysctl allowed on
# its nodes, the load balancer, fields the API's schemas let pass unknown).
set -uo pipefail
version=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
deploy=$(cd "$here/../../deploy" && pwd)
status=0

for part in "$@"; do
  echo "== $part"
  case $part in
  yaml) yamllint --strict -c "$here/yamllint.yaml" "$deploy" || status=1 ;;
  compose) docker-compose -f "$deploy/compose.yaml" config -q || status=1 ;;
  kubernetes) node "$here/validate.mjs" "$version" "$deploy"/kubernetes/*.yaml "$deploy/compose.yaml" || status=1 ;;
  *)
    echo "unknown part: $part (yaml, compose, kubernetes)" >&2
    status=2
    ;;
  esac
done
exit "$status"
