#!/usr/bin/env bash
# The unit under a real systemd: boots systemd in a container (systemd-nspawn over an overlay
# of this machine's root, in a network namespace of its own), installs postern with
# `make install PREFIX=/usr`, starts it, requests, checks its threads, stops it, and checks that
# a start refused for its settings is reported at once and not retried.
#
#   sudo bash deploy/systemd-smoke.sh        (needs Debian's systemd-container; builds if needed)
#
# SMOKE_NAME (default postern-smoke) names the network namespace, the machine and the cgroups.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$here/lib.sh"
repo="$(cd "$here/.." && pwd)"
name="${SMOKE_NAME:-postern-smoke}"
controllers=(systemd cpu cpuacct pids unified)

# Inside a private mount namespace: leave the caller's cgroups for fresh ones, lay the
# overlay and become the container.
if [ "${1:-}" = --container ]; then
  top="$2"
  for c in "${controllers[@]}"; do
    [ -d "/sys/fs/cgroup/$c" ] || continue
    mkdir -p "/sys/fs/cgroup/$c/$name"
    echo $$ >"/sys/fs/cgroup/$c/$name/cgroup.procs"
  done
  mount -t tmpfs -o mode=0755 tmpfs "$top"
  mkdir "$top/upper" "$top/work" "$top/root"
  # Services of this machine that would start on boot and take ports or consoles.
  mkdir -p "$top/upper/etc/systemd/system"
  for unit in nginx lighttpd h2o haproxy postgresql podman docker containerd ssh getty@ console-getty; do
    ln -sf /dev/null "$top/upper/etc/systemd/system/$unit.service"
  done
  mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
  exec systemd-nspawn -D "$top/root" --register=no --keep-unit --network-namespace-path="/run/netns/$name" \
    -M "$name" --console=read-only -b
fi

[ "$(id -u)" -eq 0 ] || { echo "systemd-smoke: needs root" >&2; exit 1; }
for tool in systemd-nspawn unshare nsenter curl ip; do
  command -v $tool >/dev/null || { echo "systemd-smoke: $tool is missing (apt-get install systemd-container)" >&2; exit 1; }
done
make -s -C "$repo" all >/dev/null

tmp="$(mktemp -d)"
nspawn=""
leader=""
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # nspawn asks the container's systemd to shut down on SIGTERM.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  for c in "${controllers[@]}"; do
    [ -d "/sys/fs/cgroup/$c/$name" ] && find "/sys/fs/cgroup/$c/$name" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  ip netns del "$name" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT


ip netns del "$name" 2>/dev/null || true
ip netns add "$name"
ip -n "$name" link set lo up
mkdir "$tmp/top"
unshare --mount --propagation private bash "$0" --container "$tmp/top" >"$tmp/console.txt" 2>&1 &
nspawn=$!

# The container's PID 1 is a child of nspawn; its comm reads systemd once it booted.
find_leader() {
  local p
  for p in $(pgrep -P "$nspawn"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && { leader=$p; return 0; }
  done
  return 1
}
wait_for 60 find_leader || { echo "systemd-smoke: the container did not start"; cat "$tmp/console.txt"; exit 1; }
inside() { nsenter -t "$leader" -a "$@"; }
wait_for 60 test -S "/proc/$leader/root/run/systemd/private" || true
state="$(timeout 180 nsenter -t "$leader" -a systemctl is-system-running --wait 2>"$tmp/state.err" || true)"
if [ "$state" != running ] && [ "$state" != degraded ]; then
  echo "systemd-smoke: systemd did not finish booting (state '$state')"; cat "$tmp/state.err"; tail -n 30 "$tmp/console.txt"; exit 1
fi
echo "systemd-smoke: systemd booted ($state)"
[ "$state" = running ] || inside systemctl --failed --no-pager --no-legend || true

failures=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; failures=$((failures + 1)); fi; }
show() { inside systemctl show -p "$1" --value postern; }

# Install as the README says, with PREFIX=/usr so that /usr/local would not be found.
make -s -C "$repo" install PREFIX=/usr DESTDIR="/proc/$leader/root" >/dev/null
root="/proc/$leader/root"
install -d -m 0755 "$root/srv/postern/web" "$root/etc/postern"
cp -r "$repo/web/." "$root/srv/postern/web/"
chmod -R a+rX "$root/srv/postern"
chmod 0700 "$root/etc/postern"
credentials() {
  install -m 0600 /dev/null "$root/etc/postern/credentials"
  printf 'BASIC_AUTH_USER=%s\nBASIC_AUTH_PASSWORD=%s\n' "$1" "$2" >"$root/etc/postern/credentials"
}
credentials admin 'a long passphrase'
inside systemctl daemon-reload
inside systemctl start postern

answer() { ip netns exec "$name" curl -s -m 5 -o "$tmp/body" -w '%{http_code}' "$@" http://127.0.0.1:7878/; }
answers_401() { [ "$(answer)" = 401 ]; }
wait_for 30 answers_401 || true
check "started: active, $(show ActiveState)" '[ "$(show ActiveState)" = active ]'
check "refuses a request without credentials" '[ "$(answer)" = 401 ]'
check "serves / with the credentials" '[ "$(answer -u "admin:a long passphrase")" = 200 ] && cmp -s "$tmp/body" "$repo/web/index.html"'

# Threads: named workers, the acceptor and the workers as batch threads (policy 3), and small
# reads on a blocking thread at nice 19 (both need @resources in the system-call filter).
main="$(show MainPID)"
tasks() { inside sh -c "for t in /proc/$main/task/*; do echo \"\$(cat \$t/comm) \$(cut -d' ' -f19 \$t/stat) \$(cut -d' ' -f41 \$t/stat)\"; done"; }
small_read_thread() { tasks | grep -q '^blocking-worker 19 '; }
wait_for 10 small_read_thread || true
tasks >"$tmp/tasks"
workers="$(grep -c '^worker-' "$tmp/tasks" || true)"
check "threads named: $workers worker(s), an acceptor" '[ "$workers" -ge 1 ] && grep -q "^acceptor " "$tmp/tasks"'
check "a blocking thread runs small reads at nice 19" 'grep -q "^blocking-worker 19 " "$tmp/tasks"'
check "the acceptor and the workers run as batch threads" \
  '! grep -E "^(acceptor|worker-)" "$tmp/tasks" | awk "{ print \$3 }" | grep -qv "^3\$"'

# Graceful stop: exit status 0, nothing written.
inside systemctl stop postern
check "stopped: status $(show ExecMainStatus), result $(show Result)" \
  '[ "$(show ExecMainStatus)" = 0 ] && [ "$(show Result)" = success ] && [ "$(show ActiveState)" = inactive ]'

# CPUQuota= sets the worker count. systemd applies it only where it may write the cpu
# hierarchy, which nspawn mounts read-only.
if [ "$(nproc)" -gt 1 ]; then
  inside mount -o remount,bind,rw /sys/fs/cgroup/cpu
  inside mount -o remount,bind,rw /sys/fs/cgroup/cpuacct 2>/dev/null || true
  inside systemctl daemon-reexec
  install -d "$root/etc/systemd/system/postern.service.d"
  printf '[Service]\nCPUQuota=100%%\n' >"$root/etc/systemd/system/postern.service.d/quota.conf"
  inside systemctl daemon-reload
  inside systemctl start postern
  wait_for 30 answers_401 || true
  main="$(show MainPID)"
  quota_workers="$(tasks | grep -c '^worker-' || true)"
  check "CPUQuota=100% gives 1 worker (got $quota_workers)" '[ "$quota_workers" = 1 ]'
  inside systemctl stop postern
  rm -r "$root/etc/systemd/system/postern.service.d"
  inside systemctl daemon-reload
fi

# A refused start: ":" in the user. It must fail once, with the error in the journal, and
# stay failed past the restart delay.
credentials 'ad:min' 'a long passphrase'
inside systemctl reset-failed postern 2>/dev/null || true
inside systemctl start postern || true
has_failed() { [ "$(show ActiveState)" = failed ]; }
wait_for 30 has_failed || true
sleep 5
check "a refused start fails with status 1 and is not retried (state $(show ActiveState), status $(show ExecMainStatus), restarts $(show NRestarts))" \
  '[ "$(show ActiveState)" = failed ] && [ "$(show ExecMainStatus)" = 1 ] && [ "$(show NRestarts)" = 0 ]'
check "the journal has the error line" 'inside journalctl -u postern --no-pager -o cat | grep -q "^Error: BASIC_AUTH_USER"'

if [ $failures -ne 0 ]; then
  echo "systemd-smoke: $failures check(s) failed" >&2
  inside journalctl -u postern --no-pager -n 30 >&2 || true
  exit 1
fi
echo "systemd-smoke: passed"
