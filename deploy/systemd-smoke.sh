#!/usr/bin/env bash
# The unit under a real systemd: boots systemd in a container (systemd-nspawn over an overlay
# of this machine's root, in a network namespace of its own), installs postern with
# `make install PREFIX=/usr`, starts it, requests, checks its threads, stops it, and checks that
# a start refused for its settings is reported at once and not retried. Then what an operator
# does on the second day: a stray signal (the service comes back), credentials with awkward
# characters written by deploy/postern-credentials (each logs in exactly as written), several
# rotations in a minute (the start limit allows them, yet still stops a crash loop), and the
# drop-in that lets only the proxy reach the port.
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
  if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
    # One unified hierarchy: no v1 controllers to leave.
    mkdir -p "/sys/fs/cgroup/$name"
    echo $$ >"/sys/fs/cgroup/$name/cgroup.procs"
  else
    for c in "${controllers[@]}"; do
      [ -d "/sys/fs/cgroup/$c" ] || continue
      mkdir -p "/sys/fs/cgroup/$c/$name"
      echo $$ >"/sys/fs/cgroup/$c/$name/cgroup.procs"
    done
  fi
  mount -t tmpfs -o mode=0755 tmpfs "$top"
  mkdir "$top/upper" "$top/work" "$top/root"
  # Services of this machine that would start on boot and take ports or consoles.
  mkdir -p "$top/upper/etc/systemd/system"
  for unit in nginx lighttpd h2o haproxy postgresql podman docker containerd ssh getty@ console-getty; do
    ln -sf /dev/null "$top/upper/etc/systemd/system/$unit.service"
  done
  mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
  # bpf() is let through nspawn's system-call filter: IPAddressAllow= needs it.
  exec systemd-nspawn -D "$top/root" --register=no --keep-unit --network-namespace-path="/run/netns/$name" \
    -M "$name" --console=read-only --system-call-filter=bpf -b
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
  for dir in "${controllers[@]/#//sys/fs/cgroup/}" /sys/fs/cgroup; do
    [ -d "$dir/$name" ] && find "$dir/$name" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  ip netns del "$name" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "systemd-smoke: line $LINENO: $BASH_COMMAND failed" >&2' ERR


ip netns del "$name" 2>/dev/null || true
ip netns add "$name"
ip -n "$name" link set lo up
mkdir "$tmp/top"
unshare --mount --propagation private bash "$0" --container "$tmp/top" >"$tmp/console.txt" 2>&1 &
nspawn=$!

boot_container systemd-smoke
inside() { nsenter -t "$leader" -a "$@"; }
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
# As README says: the installed postern-credentials USER, the password on standard input.
credentials() { printf '%s\n' "$2" | inside /usr/sbin/postern-credentials "$1"; }
# A file the script would refuse to write, for the refused start below.
raw_credentials() {
  install -m 0600 /dev/null "$root/etc/postern/credentials"
  printf 'BASIC_AUTH_USER=%s\nBASIC_AUTH_PASSWORD=%s\n' "$1" "$2" >"$root/etc/postern/credentials"
}
inside systemctl daemon-reload

# The first start before the credentials exist, enabled as README says: each start fails at
# once and systemctl status names the file, nothing is retried, and none counts toward the
# start limit, so after more refused starts than it allows, the first start with the file
# written works without reset-failed.
refused=0
inside systemctl enable --now postern 2>"$tmp/start.err" || refused=1
for _ in $(seq 2 20); do inside systemctl start postern 2>"$tmp/start.err" || refused=$((refused + 1)); done
sleep 3
check "without the credentials file $refused of 20 starts fail at once ($(head -n 1 "$tmp/start.err")), none restarted (state $(show ActiveState), restarts $(show NRestarts))" \
  '[ $refused = 20 ] && [ "$(show NRestarts)" = 0 ] && [ "$(show ActiveState)" != active ] && [ "$(show ActiveState)" != activating ]'
status_text="$(inside systemctl status --no-pager postern 2>&1 || true)"
check "systemctl status names the missing file: $(printf "%s\n" "$status_text" | grep -A1 "^ *Assert:" | tr -s " \n" " ")" \
  'printf "%s\n" "$status_text" | grep -F "AssertPathExists=/etc/postern/credentials was not met" >/dev/null'
credentials admin 'a long passphrase'
inside systemctl start postern

answer() { ip netns exec "$name" curl -s -m 5 -o "$tmp/body" -w '%{http_code}' "$@" http://127.0.0.1:7878/; }
answers_401() { [ "$(answer)" = 401 ]; }
wait_for 30 answers_401 || true
check "started: active, $(show ActiveState)" '[ "$(show ActiveState)" = active ]'
check "refuses a request without credentials" '[ "$(answer)" = 401 ]'
check "serves / with the credentials" '[ "$(answer -u "admin:a long passphrase")" = 200 ] && cmp -s "$tmp/body" "$repo/web/index.html"'
# Type=notify: what postern says it serves is the unit's status.
served="listening on 0.0.0.0:7878, serving /srv/postern/web"
check "systemctl status shows \"$(show StatusText)\"" \
  '[ "$(show StatusText)" = "$served" ] && inside systemctl status --no-pager postern | grep -F "Status: \"$served\"" >/dev/null'
if inside sh -c 'command -v man' >/dev/null; then
  check "systemctl help postern opens postern(8)" \
    'inside env MANPAGER=cat PAGER=cat MANWIDTH=80 systemctl help postern 2>/dev/null | grep -F "postern-credentials" >/dev/null'
else
  echo "skip - systemctl help: this machine has no man (apt-get install man-db)"
fi

# Threads: named workers and an acceptor, every thread at the ordinary policy (0), the workers
# placed by the kernel on every CPU the service may use, each blocking thread kept to the one
# CPU of its worker (needs sched_setaffinity, @resources in the system-call filter), the
# workers asking for short turns where the kernel shows slices, and /proc beyond the process's
# own entries hidden (ProcSubset=pid).
main="$(show MainPID)"
tasks() {
  inside sh -c "for t in /proc/$main/task/*; do
    echo \"\$(cat \$t/comm) \$(cut -d' ' -f41 \$t/stat) \$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' \$t/status) \$(sed -n 's/^se.slice[[:space:]]*:[[:space:]]*//p' \$t/sched 2>/dev/null)\"
  done"
}
# The request for / above started a blocking thread.
tasks >"$tmp/tasks"
workers="$(grep -c '^worker-' "$tmp/tasks" || true)"
service_cpus="$(awk '$1 == "postern" { print $3 }' "$tmp/tasks")"
check "threads named: $workers worker(s), an acceptor" '[ "$workers" -ge 1 ] && grep -q "^acceptor " "$tmp/tasks"'
check "every thread runs at the ordinary policy" '! awk "{ print \$2 }" "$tmp/tasks" | grep -qv "^0\$"'
check "each of the $workers worker(s) may run on every CPU of the service ($service_cpus)" \
  '[ -n "$service_cpus" ] && ! grep "^worker-" "$tmp/tasks" | awk "{ print \$3 }" | grep -qvxF "$service_cpus"'
if grep -q '^blocking-worker ' "$tmp/tasks"; then
  check "each blocking thread keeps to one CPU" \
    '! grep "^blocking-worker " "$tmp/tasks" | awk "{ print \$3 }" | grep -qvE "^[0-9]+\$"'
else
  echo "not ok - no blocking thread after a file request"
  failures=$((failures + 1))
fi
if grep '^worker-' "$tmp/tasks" | awk '{ print $4 }' | grep -q .; then
  check "the workers ask for 100 µs turns" '! grep "^worker-" "$tmp/tasks" | awk "{ print \$4 }" | grep -qv "^100000\$"'
else
  echo "skip - short turns: this kernel shows no slice in /proc/PID/sched"
fi
check "the service sees no /proc/stat" '! inside nsenter -t "$main" -m sh -c "test -e /proc/stat"'

# Graceful stop: exit status 0, nothing written.
inside systemctl stop postern
check "stopped: status $(show ExecMainStatus), result $(show Result)" \
  '[ "$(show ExecMainStatus)" = 0 ] && [ "$(show Result)" = success ] && [ "$(show ActiveState)" = inactive ]'

# CPUQuota= sets the worker count. systemd applies it only where it may write the cpu
# hierarchy, which nspawn mounts read-only.
# On a unified-only host the container's own subtree is writable already, but the cpu
# controller may not be delegated to it.
cpu_writable=yes
if inside test -d /sys/fs/cgroup/cpu; then
  inside mount -o remount,bind,rw /sys/fs/cgroup/cpu
  inside mount -o remount,bind,rw /sys/fs/cgroup/cpuacct 2>/dev/null || true
  inside systemctl daemon-reexec
elif ! inside grep -qw cpu /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  cpu_writable=no
  echo "skip - CPUQuota=: the container's cgroup has no cpu controller"
fi
if [ "$(nproc)" -gt 1 ] && [ $cpu_writable = yes ]; then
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

# systemctl restart returns once postern serves: the first request right after it is answered.
inside systemctl reset-failed postern 2>/dev/null || true
answered_at_once=0
for _ in 1 2 3 4 5; do
  inside systemctl restart postern
  [ "$(answer)" = 401 ] && answered_at_once=$((answered_at_once + 1))
done
check "a request right after systemctl restart is answered ($answered_at_once of 5)" '[ $answered_at_once = 5 ]'

# A taken port: systemctl start itself fails, and the unit is failed, not retried.
inside systemctl stop postern
ip netns exec "$name" python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 7878)); s.listen()
print("held", flush=True); time.sleep(120)' >"$tmp/squatter.txt" &
squatter=$!
wait_for 10 grep -q held "$tmp/squatter.txt" || true
inside systemctl reset-failed postern 2>/dev/null || true
started=0; inside systemctl start postern 2>/dev/null || started=$?
check "systemctl start exits $started with the port taken (state $(show ActiveState), status $(show ExecMainStatus))" \
  '[ $started -ne 0 ] && [ "$(show ActiveState)" = failed ] && [ "$(show ExecMainStatus)" = 1 ]'
kill "$squatter"; wait "$squatter" 2>/dev/null || true

# A missing ./web: the status says so, and nothing of the working directory is served.
mv "$root/srv/postern/web" "$root/srv/postern/web.away"
printf 'beside the site\n' >"$root/srv/postern/secret.txt"
chmod 0644 "$root/srv/postern/secret.txt"
inside systemctl reset-failed postern 2>/dev/null || true
inside systemctl start postern
web_answer() { ip netns exec "$name" curl -s -m 5 -o /dev/null -w '%{http_code}' -u 'admin:a long passphrase' "http://127.0.0.1:7878$1"; }
check "without ./web: status \"$(show StatusText)\"" \
  'show StatusText | grep -F "listening on 0.0.0.0:7878, ./web could not be resolved (No such file or directory" >/dev/null && inside systemctl status --no-pager postern | grep -F "Status: \"listening on 0.0.0.0:7878, ./web could not be resolved" >/dev/null'
check "without ./web: /web/secret.txt of the working directory is 404 (got $(web_answer /web/secret.txt)), / is 404 (got $(web_answer /))" \
  '[ "$(web_answer /web/secret.txt)" = 404 ] && [ "$(web_answer /)" = 404 ]'
mv "$root/srv/postern/web.away" "$root/srv/postern/web"
check "a site deployed later is served at / at once (got $(web_answer /))" '[ "$(web_answer /)" = 200 ]'
rm "$root/srv/postern/secret.txt"
inside systemctl stop postern

# Day two. Each part starts from a clear start-limit count, except the one about the limit.
restarted() { [ "$(show MainPID)" != "$1" ] && [ "$(show MainPID)" != 0 ] && [ "$(show ActiveState)" = active ] && answers_401; }
credentials admin 'a long passphrase'
inside systemctl reset-failed postern 2>/dev/null || true
inside systemctl start postern
wait_for 30 answers_401 || true

# A stray signal: postern stops only on TERM, INT and QUIT; the others end it, and systemd
# must start it again (it counts an end by SIGHUP as a clean exit).
for sig in HUP USR1 USR2 ALRM; do
  # Each signal on its own: a service left down by the one before is started first.
  if [ "$(show ActiveState)" != active ]; then
    inside systemctl start postern || true
    wait_for 30 answers_401 || true
  fi
  before="$(show NRestarts)" main="$(show MainPID)"
  # Not to 0: kill would signal its own process group.
  [ "$main" = 0 ] || inside kill -s "$sig" "$main"
  wait_for 30 restarted "$main" || true
  check "SIG$sig ends postern and the service comes back (restarts $before -> $(show NRestarts), $(show ActiveState), answers $(answer))" \
    '[ "$(show NRestarts)" -gt "$before" ] && [ "$(show ActiveState)" = active ] && [ "$(answer)" = 401 ]'
done
check "systemctl reload is refused, not taken for a restart" '! inside systemctl reload postern 2>/dev/null'

# Rotating the credentials six times within a minute, each applied by a restart.
inside systemctl reset-failed postern 2>/dev/null || true
rotated_from=$SECONDS
for n in 1 2 3 4 5 6; do
  credentials admin "rotation $n"
  inside systemctl restart postern || true
done
wait_for 10 answers_401 || true
check "six rotations in $((SECONDS - rotated_from)) s leave the service up ($(show ActiveState), result $(show Result)), on the last password" \
  '[ "$(show ActiveState)" = active ] && [ "$(answer -u "admin:rotation 6")" = 200 ] && [ "$(answer -u "admin:rotation 5")" = 401 ]'

# Awkward passwords: each must log in exactly as written, and what a parser that trims,
# unquotes or unescapes would have made of it must not. Fields: name, password, neighbours,
# split by the unit separator (read would merge empty fields between tabs). Every case also
# tries the password one byte short and with a space added.
sep=$'\x1f'
latin1() { printf %s "$1" | iconv -f UTF-8 -t LATIN1; }
cases=(
  "backslash${sep}with\\backslash${sep}withbackslash${sep}with\\\\backslash"
  "double quotes${sep}\"quoted\"${sep}quoted"
  "trailing space${sep}trailing ${sep}trailing"
  "leading space${sep} leading${sep}leading"
  "trailing backslash${sep}x\\${sep}x${sep}x\\\\"
  "apostrophe${sep}it's${sep}its${sep}it"
  "hash first${sep}#hash${sep}${sep}hash"
  "hash inside${sep}a#b${sep}a${sep}ab"
  "dollar${sep}\$HOME${sep}/root${sep}HOME${sep}"
  "semicolon${sep};${sep}"
  "backtick${sep}\`${sep}"
  "non-ASCII UTF-8${sep}pässwört ü€${sep}passwort ue${sep}$(latin1 'pässwört ü')"
)
for entry in "${cases[@]}"; do
  LC_ALL=C IFS="$sep" read -r -a fields <<<"$entry"
  label="${fields[0]}" password="${fields[1]}"
  neighbours=("${fields[@]:2}" "${password%?}" "$password ")
  # A trailing empty field (the empty password) is dropped by read; add it back.
  [[ "$entry" == *"$sep" ]] && neighbours+=("")
  inside systemctl reset-failed postern 2>/dev/null || true
  credentials "user $label" "$password"
  inside systemctl restart postern || true
  wait_for 30 answers_401 || true
  got="$(answer -u "user $label:$password")"
  wrong=""
  for other in "${neighbours[@]}"; do
    [ "$other" = "$password" ] && continue
    code="$(answer -u "user $label:$other")"
    [ "$code" = 401 ] || wrong+=" '$other' got $code;"
  done
  check "password with $label logs in as written (got $got), its neighbours get 401${wrong:+ (but$wrong)}" '[ "$got" = 200 ] && [ -z "$wrong" ]'
done

# Encrypted credentials: postern-credentials --encrypt and the drop-in installed as an example.
# A password with a backslash, quotes, a $ and trailing blanks logs in as written, its altered
# forms do not, postern is the main process (so READY=1 is heard), the environment it shows is
# clean and the files on disk do not hold the password.
dropins="$root/etc/systemd/system/postern.service.d"
install -d "$dropins"
cp "$root/usr/share/doc/postern/examples/postern-encrypted.conf" "$dropins/encrypted.conf"
rm "$root/etc/postern/credentials"
awkward='k\7"Qz$w it'"'"'s  '
printf '%s\n' "$awkward" | inside /usr/sbin/postern-credentials --encrypt 'sealed user'
inside systemctl daemon-reload
inside systemctl reset-failed postern 2>/dev/null || true
inside systemctl restart postern || true
wait_for 30 answers_401 || true
main="$(show MainPID)"
got="$(answer -u "sealed user:$awkward")"
wrong=""
for other in 'k\7"Qz$w it'"'"'s' 'k7"Qz$w it'"'"'s  ' 'k\7"Qz it'"'"'s  ' "${awkward%?}" "$awkward "; do
  code="$(answer -u "sealed user:$other")"
  [ "$code" = 401 ] || wrong+=" '$other' got $code;"
done
check "encrypted credentials: '$awkward' logs in as written (got $got), its altered forms get 401${wrong:+ (but$wrong)}" \
  '[ "$got" = 200 ] && [ -z "$wrong" ]'
check "encrypted credentials: postern is the main process ($(inside cat "/proc/$main/comm")) and said READY=1 ($(show StatusText))" \
  '[ "$(inside cat "/proc/$main/comm")" = postern ] && show StatusText | grep -q "^listening on"'
inside cat "/proc/$main/environ" >"$tmp/environ" || true
check "encrypted credentials: /proc/$main/environ holds neither variable nor value" \
  '! grep -aF -e BASIC_AUTH_ -e "Qz\$w" -e "sealed user" "$tmp/environ" >/dev/null'
check "encrypted credentials: the files are 0600 and hold no value in the clear" \
  '[ "$(stat -c %a "$root/etc/postern/user.cred" "$root/etc/postern/password.cred")" = "$(printf "600\n600")" ] &&
   ! cat "$root/etc/postern/user.cred" "$root/etc/postern/password.cred" | grep -aF -e "Qz\$w" -e "sealed" >/dev/null'
# A generated password, printed once, is the one that logs in.
generated="$(inside /usr/sbin/postern-credentials --encrypt --generate 'sealed user' 2>"$tmp/generate.err")"
inside systemctl restart postern || true
check "encrypted credentials: the generated password (${#generated} characters) logs in, the one before does not" \
  '[ ${#generated} -ge 20 ] && ! grep -q "postern-credentials:" "$tmp/generate.err" && [ "$(answer -u "sealed user:$generated")" = 200 ] && [ "$(answer -u "sealed user:$awkward")" = 401 ]'
# The drop-in checks its own files at start.
inside systemctl stop postern
mv "$root/etc/postern/password.cred" "$tmp/password.cred"
started=0; inside systemctl start postern 2>/dev/null || started=$?
status_text="$(inside systemctl status --no-pager postern 2>&1 || true)"
check "encrypted credentials: without password.cred the start fails (exit $started) and status names it: $(printf "%s\n" "$status_text" | grep -A1 "^ *Assert:" | tr -s " \n" " ")" \
  '[ $started -ne 0 ] && printf "%s\n" "$status_text" | grep -F "AssertPathExists=/etc/postern/password.cred was not met" >/dev/null'
mv "$tmp/password.cred" "$root/etc/postern/password.cred"
# And back to the plain file, as README says.
rm "$dropins/encrypted.conf" "$root/etc/postern/user.cred" "$root/etc/postern/password.cred"
credentials admin 'a long passphrase'
inside systemctl daemon-reload
inside systemctl start postern || true
check "back to the plain file: it logs in (got $(answer -u "admin:a long passphrase"))" '[ "$(answer -u "admin:a long passphrase")" = 200 ]'
inside systemctl stop postern

# The start limit still ends a crash loop: a stand-in that exits as a fatal error (101)
# right after each start is restarted every 2 s until the limit refuses it.
install -d "$root/etc/systemd/system/postern.service.d"
printf '[Service]\nExecStart=\nExecStart=/bin/sh -c "exit 101"\n' >"$root/etc/systemd/system/postern.service.d/crash.conf"
inside systemctl daemon-reload
inside systemctl reset-failed postern 2>/dev/null || true
inside systemctl stop postern
journal_from="$(inside date '+%Y-%m-%d %H:%M:%S')"
looped_from=$SECONDS
inside systemctl start postern || true
# journalctl is read whole: grep -q would leave early and fail the pipeline by SIGPIPE.
since() { inside journalctl --since "$journal_from" --no-pager -o cat | grep "$1" >/dev/null; }
has_failed() { [ "$(show ActiveState)" = failed ]; }
wait_for 90 has_failed || true
check "a crash loop ends at the start limit after $((SECONDS - looped_from)) s (state $(show ActiveState), $(show NRestarts) restarts)" \
  '[ "$(show ActiveState)" = failed ] && [ "$(show NRestarts)" -ge 2 ] && since "Start request repeated too quickly"'
rm "$root/etc/systemd/system/postern.service.d/crash.conf"

# Only the proxy reaches the port: deploy/postern-reach.conf with a proxy at 10.79.0.2, and
# another machine at 10.79.0.3, both on the namespace's loopback device.
ip -n "$name" addr add 10.79.0.2/32 dev lo
ip -n "$name" addr add 10.79.0.3/32 dev lo
sed 's/^IPAddressAllow=192\.0\.2\.10$/IPAddressAllow=10.79.0.2/' "$here/postern-reach.conf" \
  >"$root/etc/systemd/system/postern.service.d/reach.conf"
grep -qx 'IPAddressAllow=10.79.0.2' "$root/etc/systemd/system/postern.service.d/reach.conf" \
  || { echo "not ok - deploy/postern-reach.conf no longer has the line IPAddressAllow=192.0.2.10"; failures=$((failures + 1)); }
journal_from="$(inside date '+%Y-%m-%d %H:%M:%S')"
inside systemctl daemon-reload
inside systemctl reset-failed postern 2>/dev/null || true
inside systemctl start postern
wait_for 30 answers_401 || true
from() { ip netns exec "$name" curl -s -m 3 -o /dev/null -w '%{http_code}' --interface "$1" "http://$2:7878/"; }
if since 'does not support BPF/cgroup firewalling'; then
  echo "skip - IPAddressAllow=: this host's cgroups lack the BPF hooks, so systemd starts the service unfiltered"
  echo "       (proxy $(from 10.79.0.2 10.79.0.2), other $(from 10.79.0.3 10.79.0.2))"
else
  check "the proxy's address reaches the port (got $(from 10.79.0.2 10.79.0.2)), so does localhost" \
    '[ "$(from 10.79.0.2 10.79.0.2)" = 401 ] && [ "$(answer)" = 401 ]'
  check "another address does not (got $(from 10.79.0.3 10.79.0.2), 000 is a time-out)" '[ "$(from 10.79.0.3 10.79.0.2)" = 000 ]'
fi
inside systemctl stop postern
rm -r "$root/etc/systemd/system/postern.service.d"
inside systemctl daemon-reload

# A refused start: the password unset, then ":" in the user. systemctl start must fail, the
# unit fail once, with the error in the journal, and stay failed past the restart delay.
printf 'BASIC_AUTH_USER="admin"\n' >"$root/etc/postern/credentials"
inside systemctl reset-failed postern 2>/dev/null || true
started=0; inside systemctl start postern 2>/dev/null || started=$?
check "systemctl start exits $started with the password unset (state $(show ActiveState), status $(show ExecMainStatus))" \
  '[ $started -ne 0 ] && [ "$(show ActiveState)" = failed ] && [ "$(show ExecMainStatus)" = 1 ]'
raw_credentials 'ad:min' 'a long passphrase'
inside systemctl reset-failed postern 2>/dev/null || true
started=0; inside systemctl start postern 2>/dev/null || started=$?
has_failed() { [ "$(show ActiveState)" = failed ]; }
wait_for 30 has_failed || true
sleep 5
check "a refused start: systemctl start exits $started, status 1, not retried (state $(show ActiveState), status $(show ExecMainStatus), restarts $(show NRestarts))" \
  '[ $started -ne 0 ] && [ "$(show ActiveState)" = failed ] && [ "$(show ExecMainStatus)" = 1 ] && [ "$(show NRestarts)" = 0 ]'
check "the journal has the error line" 'inside journalctl -u postern --no-pager -o cat | grep "^Error: BASIC_AUTH_USER" >/dev/null'

if [ $failures -ne 0 ]; then
  echo "systemd-smoke: $failures check(s) failed" >&2
  inside journalctl -u postern --no-pager -n 30 >&2 || true
  exit 1
fi
echo "systemd-smoke: passed"
