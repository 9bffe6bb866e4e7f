#!/usr/bin/env bash
# Checks deploy/kubernetes.yaml offline with kubectl's client-side dry run (no cluster):
# each object parses, the Deployment survives kubectl's typed decoding (a misspelt field is
# dropped there, so the checks below then miss it), and the settings the deployment relies
# on are present. The file carries no Secret: `kubectl apply` of one would overwrite the
# credentials the operator created as its header says, so the Deployment must name the
# Secret of that command instead. Then the check proves it can fail: broken copies must be
# refused.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
manifest="${1:-$here/kubernetes.yaml}"

for tool in kubectl jq; do
  command -v $tool >/dev/null || { echo "kubernetes-check: $tool is missing" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# kubectl runs --local: it must never look for a cluster.
export KUBECONFIG=/dev/null
kc() { timeout 120 kubectl "$@" --local --dry-run=client; }

# Prints the reasons a manifest falls short, one a line; nothing when it is sound.
problems() {
  local file="$1" dir
  dir="$(mktemp -d -p "$tmp")"
  # One file per object, so that the typed decoding sees the Deployment alone.
  awk -v dir="$dir" 'BEGIN { n = 0; f = dir "/0.yaml" } /^---/ { n++; f = dir "/" n ".yaml"; next } { print > f }' "$file"
  local kinds="" doc kind deployment="" service=""
  for doc in "$dir"/*.yaml; do
    grep -q '^kind:' "$doc" || continue
    if ! kc label -f "$doc" checked=yes -o json >"$doc.json" 2>"$dir/err"; then
      echo "does not parse: $(cat "$dir/err")"; continue
    fi
    kind="$(jq -r .kind "$doc.json")"
    kinds+="$kind "
    case "$kind" in
      Deployment) deployment="$doc" ;; Service) service="$doc.json" ;;
    esac
  done
  [ "$kinds" = "Deployment Service " ] || echo "objects are '$kinds', not a Deployment and a Service (a Secret here would overwrite the operator's)"
  [ -n "$deployment" ] && [ -n "$service" ] || return 0

  # The Secret the header tells the operator to create, with both settings.
  local create sname
  create="$(sed -n 's/^# *kubectl create secret generic \([a-z0-9.-]*\) .*/\1/p' "$file")"
  sname="${create:-<none>}"
  for key in BASIC_AUTH_USER BASIC_AUTH_PASSWORD; do
    grep -q -- "--from-literal=$key=" "$file" || echo "the header's kubectl create secret sets no $key"
  done

  # Typed round trip: what kubectl does not know as a field is gone afterwards.
  local typed="$dir/deployment.json"
  kc set env -f "$deployment" POSTERN_CHECK=1 -o json >"$typed" 2>"$dir/err" || { echo "typed decoding failed: $(cat "$dir/err")"; return 0; }
  q() { jq -c -r "$1" "$typed"; }
  local grace c='.spec.template.spec.containers[0]'
  grace="$(q '.spec.template.spec.terminationGracePeriodSeconds // 0')"
  [ "$grace" -gt 30 ] || echo "terminationGracePeriodSeconds '$grace' leaves no room for the 30 s graceful stop"
  [ "$(q "$c.securityContext.readOnlyRootFilesystem")" = true ] || echo "the root file system is not read-only"
  [ "$(q "$c.securityContext.allowPrivilegeEscalation")" = false ] || echo "privilege escalation is not ruled out"
  [ "$(q "$c.securityContext.capabilities.drop")" = '["ALL"]' ] || echo "capabilities are not all dropped"
  [ "$(q '.spec.template.spec.securityContext.runAsNonRoot')" = true ] || echo "the pod may run as root"
  [ "$(q "$c.envFrom[0].secretRef.name")" = "$sname" ] || echo "the credentials do not come from the Secret $sname"
  [ "$(q "$c.ports[0].containerPort")" = 7878 ] || echo "the container port is not 7878"
  # A readiness probe must pass the password gate: TCP, or HTTP with an Authorization header.
  local tcp header
  tcp="$(q "$c.readinessProbe.tcpSocket.port // empty")"
  header="$(q "[$c.readinessProbe.httpGet.httpHeaders[]? | select(.name == \"Authorization\") | .value][0] // empty")"
  [ -n "$tcp" ] || [[ "$header" == Basic\ * ]] || echo "no readiness probe that passes the password gate"

  local labels selector target port_name
  labels="$(jq -S -c '.spec.template.metadata.labels' "$typed")"
  selector="$(jq -S -c '.spec.selector // empty' "$service")"
  [ "$selector" = "$labels" ] || echo "the Service selects '$selector', the pods carry '$labels'"
  target="$(jq -r '.spec.ports[0].targetPort' "$service")"
  port_name="$(q "$c.ports[0].name")"
  [ "$target" = 7878 ] || [ "$target" = "$port_name" ] || echo "the Service targets port '$target', not the container's"
}

failures=0
found="$(problems "$manifest")"
if [ -z "$found" ]; then
  echo "ok - $(basename "$manifest") parses and keeps its settings"
else
  printf 'not ok - %s\n' "$found"
  failures=1
fi

# Each broken copy must be refused.
for mutation in 's/readinessProbe:/readinesProbe:/' 's/readOnlyRootFilesystem: true/readOnlyRootFilesystem: false/' \
                's/terminationGracePeriodSeconds: .*/terminationGracePeriodSeconds: 30/' \
                's/drop: \["ALL"\]/drop: ["NET_RAW"]/' '/secretRef:/{n;s/name: .*/name: other/}' \
                's/^      targetPort: .*/      targetPort: 8080/' 's/^kind: Service/kind: Servic/'; do
  sed "$mutation" "$manifest" >"$tmp/broken.yaml"
  if cmp -s "$manifest" "$tmp/broken.yaml"; then
    echo "not ok - mutation '$mutation' changed nothing"; failures=1
  elif [ -z "$(problems "$tmp/broken.yaml")" ]; then
    echo "not ok - a copy with '$mutation' is accepted"; failures=1
  fi
done
# A Secret carried in the file, as the example once had, must be refused.
{ cat "$manifest"; printf -- '---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: postern-credentials\ntype: Opaque\nstringData:\n  BASIC_AUTH_USER: admin\n  BASIC_AUTH_PASSWORD: change-me\n'; } >"$tmp/broken.yaml"
[ -n "$(problems "$tmp/broken.yaml")" ] || { echo "not ok - a copy that carries a Secret is accepted"; failures=1; }
sed 's/kubectl create secret generic postern-credentials/kubectl create secret generic other/' "$manifest" >"$tmp/broken.yaml"
[ -n "$(problems "$tmp/broken.yaml")" ] || { echo "not ok - a header that creates another Secret than the Deployment reads is accepted"; failures=1; }
[ $failures -eq 0 ] && echo "ok - broken copies of the manifest are refused"
if [ $failures -ne 0 ]; then echo "kubernetes-check: failed" >&2; exit 1; fi
echo "kubernetes-check: $(basename "$manifest") is sound"
