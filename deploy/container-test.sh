#!/usr/bin/env bash
# Builds the image of deploy/Containerfile and runs it with podman as a hardened container
# would run (read-only root, no capabilities, no new privileges) in a network namespace of its
# own: it answers 401 and then the UI, runs as the unprivileged user, stops with status 0 on
# SIGTERM, and a start refused for its settings exits with status 1 and the error line.
#
#   sudo bash deploy/container-test.sh [path/to/postern]
#
# CONTAINER_NETNS (default postern-ct) names the network namespace.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$here/lib.sh"
netns="${CONTAINER_NETNS:-postern-ct}"

# crun refuses to start a container where a cgroup2 mount holds controllers next to the
# cgroup v1 hierarchies ("hybrid mode"). Such a mount is hidden in a private mount namespace,
# for this test only.
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "container-test: needs root" >&2; exit 1; }
  exec unshare --mount --propagation private bash "$0" --inside "$@"
fi
shift
if [ "$(stat -f -c %T /sys/fs/cgroup)" = tmpfs ] && [ -n "$(cat /sys/fs/cgroup/unified/cgroup.controllers 2>/dev/null)" ]; then
  umount -l /sys/fs/cgroup/unified
fi
binary="$(realpath "${1:-$here/../build/release/postern}")"
command -v podman >/dev/null || { echo "container-test: podman is missing (apt-get install podman)" >&2; exit 1; }
[ -x "$binary" ] || { echo "container-test: no binary at $binary (make all)" >&2; exit 1; }

image="localhost/postern-test:$$"
name="postern-test-$$"
tmp="$(mktemp -d)"
cleanup() {
  podman rm -f -t 0 "$name" "$name-refused" >/dev/null 2>&1 || true
  podman rmi -f "$image" >/dev/null 2>&1 || true
  ip netns del "$netns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT


started=$SECONDS
bash "$here/container-image.sh" "$image" "$binary"
echo "container-test: image of $(podman image inspect -f '{{.Size}}' "$image") bytes built in $((SECONDS - started)) s"

ip netns del "$netns" 2>/dev/null || true
ip netns add "$netns"
ip -n "$netns" link set lo up

# Limits no higher than this shell's: podman's defaults may exceed what may be raised here.
limit() { local v; v="$(ulimit "$1")"; [ "$v" = unlimited ] && v=-1; echo "$v"; }
nproc_limit="$(limit -Hu)"
if [ "$nproc_limit" = -1 ] || [ "$nproc_limit" -gt 4096 ]; then nproc_limit=4096; fi
run() {
  podman run --network "ns:/run/netns/$netns" --read-only --cap-drop=all --security-opt no-new-privileges \
    --ulimit "nofile=$(limit -Hn):$(limit -Hn)" --ulimit "nproc=$nproc_limit:$nproc_limit" "$@"
}

failures=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; failures=$((failures + 1)); fi; }

run -d --name "$name" -e BASIC_AUTH_USER=admin -e 'BASIC_AUTH_PASSWORD=a long passphrase' "$image" >/dev/null \
  || { echo "container-test: podman cannot run the image" >&2; exit 1; }
answer() { ip netns exec "$netns" curl -s -m 5 -o "$tmp/body" -w '%{http_code}' "$@" http://127.0.0.1:7878/; }
answers_401() { [ "$(answer)" = 401 ]; }
wait_for 60 answers_401 || { echo "container-test: no answer"; podman logs "$name" 2>&1 | tail -5; }
check "refuses a request without credentials" '[ "$(answer)" = 401 ]'
check "serves the UI baked into the image" \
  '[ "$(answer -u "admin:a long passphrase")" = 200 ] && cmp -s "$tmp/body" "$here/../web/index.html"'
pid="$(podman inspect -f '{{.State.Pid}}' "$name")"
uid="$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")"
caps="$(awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")"
check "runs as user 65532 with no capability (uid $uid, CapEff $caps)" '[ "$uid" = 65532 ] && [ "$caps" = 0000000000000000 ]'

podman stop -t 40 "$name" >/dev/null
check "stops on SIGTERM with status $(podman inspect -f '{{.State.ExitCode}}' "$name") and writes nothing" \
  '[ "$(podman inspect -f "{{.State.ExitCode}}" "$name")" = 0 ] && [ -z "$(podman logs "$name" 2>&1)" ]'

status=0
run --name "$name-refused" -e 'BASIC_AUTH_USER=ad:min' -e BASIC_AUTH_PASSWORD=x "$image" >"$tmp/refused" 2>&1 || status=$?
check "a refused start exits with status 1 (got $status) and one Error line" \
  '[ "$status" = 1 ] && grep -q "^Error: BASIC_AUTH_USER" "$tmp/refused"'

if [ $failures -ne 0 ]; then
  echo "container-test: $failures check(s) failed" >&2
  exit 1
fi
echo "container-test: passed in $((SECONDS - started)) s"
