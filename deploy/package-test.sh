#!/usr/bin/env bash
# The Debian package, checked and then installed under a real systemd:
#   1. lintian finds nothing but what packaging/debian/lintian-overrides explains;
#   2. the binary is stripped and hardened (hardening-check: fortify, PIE, read-only
#      relocations bound at start; the probes of stack clash protection);
#   3. in a container booting systemd (systemd-nspawn over an overlay of this machine's root,
#      in a network namespace of its own) `dpkg -i` installs it: /etc/postern root-only, the
#      served folder, the unit and the manual page in place, the service not started without
#      credentials, and `systemctl enable --now` refused at once, naming the file; with
#      credentials written by the installed postern-credentials it starts, answers 401 without
#      them and 200 with them, logs in with awkward passwords exactly as written, runs with
#      encrypted credentials through the example drop-in (an awkward password logs in, its
#      altered forms do not, the process environment is clean), survives `apt install
#      --reinstall` (restarted on the new binary) and stops cleanly; `dpkg -r` keeps the
#      credentials, `dpkg --purge` removes them and leaves the served files;
#   4. `make install` alone gives the unit what it needs: with only a credentials file
#      written, it starts.
#
#   sudo bash deploy/package-test.sh [PACKAGE.deb]    (builds with `make deb` if none is given;
#                                                      needs dpkg-dev, lintian, devscripts and
#                                                      systemd-container)
#
# PACKAGE_TEST_NAME (default postern-package) names the network namespace, machine and cgroups.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$here/lib.sh"
repo="$(cd "$here/.." && pwd)"
name="${PACKAGE_TEST_NAME:-postern-package}"
controllers=(systemd cpu cpuacct pids unified)

# Inside a private mount namespace: leave the caller's cgroups for fresh ones, lay the overlay
# and become the container.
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

[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root" >&2; exit 1; }
for tool in systemd-nspawn unshare nsenter curl ip lintian hardening-check dpkg-deb objdump; do
  command -v $tool >/dev/null || {
    echo "package-test: $tool is missing (apt-get install dpkg-dev lintian devscripts systemd-container curl iproute2)" >&2
    exit 1
  }
done
if [ $# -ge 1 ]; then
  deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
else
  deb="$(make -s -C "$repo" deb | tail -n 1)"
fi
[ -f "$deb" ] || { echo "package-test: no package at '$deb'" >&2; exit 1; }
echo "package-test: $deb"

failures=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; failures=$((failures + 1)); fi; }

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

# ---- The package as a file.
# Informational tags are shown but do not fail; every error and warning does, unless overridden.
lintian_status=0
lintian --tag-display-limit 0 --display-info --fail-on error,warning "$deb" >"$tmp/lintian.txt" 2>&1 || lintian_status=$?
sed 's/^/    /' "$tmp/lintian.txt"
check "lintian: no error or warning beyond the overrides" '[ $lintian_status -eq 0 ]'

dpkg-deb -x "$deb" "$tmp/unpacked"
dpkg-deb -c "$deb" >"$tmp/contents.txt"
bin="$tmp/unpacked/usr/bin/postern"
hardening-check "$bin" >"$tmp/hardening.txt" 2>&1 || true
sed 's/^/    /' "$tmp/hardening.txt"
# No stack protector and no -fcf-protection: each cost more than 2 % of the instructions per
# request (Makefile, target deb).
for property in 'Position Independent Executable: yes' 'Fortify Source functions: yes' \
                'Read-only relocations: yes' 'Immediate binding: yes'; do
  check "hardening-check: $property" 'grep -qF "$property" "$tmp/hardening.txt"'
done
objdump -d -M intel --no-show-raw-insn "$bin" >"$tmp/disassembly.txt"
# hardening-check recognises only the probe loop of frames of several pages; a frame of one to
# two pages gets a single probe, which is all this binary has.
check "stack clash protection: stack frames over a page are probed" \
  'grep -qF "Stack clash protection: yes" "$tmp/hardening.txt" ||
   grep -A1 -E "sub +rsp,0x1000\$" "$tmp/disassembly.txt" | grep -qE "or +QWORD PTR \[rsp\],0x0"'
check "the binary is stripped (no symbol table)" '! readelf -S "$bin" | grep -q "\.symtab"'
check "/etc/postern is packaged root:root 0700" \
  'grep -qE "^drwx------ root/root +0 [0-9-]+ [0-9:]+ \./etc/postern/\$" "$tmp/contents.txt"'
check "nothing is packaged in /srv (the served files are the administrator's)" '! grep -q " \./srv/" "$tmp/contents.txt"'
for file in ./usr/bin/postern ./usr/sbin/postern-credentials ./usr/lib/systemd/system/postern.service \
            ./usr/share/man/man8/postern.8.gz ./usr/share/man/man8/postern-credentials.8.gz \
            ./usr/share/doc/postern/copyright ./usr/share/doc/postern/changelog.gz ./usr/share/postern/web/index.html \
            ./usr/share/doc/postern/examples/postern-encrypted.conf; do
  check "packaged: $file" 'grep -q " $file\$" "$tmp/contents.txt"'
done
check "the unit is deploy/postern.service with /usr for /usr/local" \
  'sed "s|/usr/local/|/usr/|g" "$repo/deploy/postern.service" | cmp -s - "$tmp/unpacked/usr/lib/systemd/system/postern.service"'
check "the example drop-in is deploy/postern-encrypted.conf with /usr for /usr/local" \
  'sed "s|/usr/local/|/usr/|g" "$repo/deploy/postern-encrypted.conf" |
   cmp -s - "$tmp/unpacked/usr/share/doc/postern/examples/postern-encrypted.conf"'

# ---- Installed under systemd.
make -s -C "$repo" all >/dev/null
ip netns del "$name" 2>/dev/null || true
ip netns add "$name"
ip -n "$name" link set lo up
mkdir "$tmp/top"
unshare --mount --propagation private bash "$0" --container "$tmp/top" >"$tmp/console.txt" 2>&1 &
nspawn=$!

boot_container package-test
inside() { nsenter -t "$leader" -a "$@"; }
root="/proc/$leader/root"
show() { inside systemctl show -p "$1" --value postern; }
answer() { ip netns exec "$name" curl -s -m 5 -o "$tmp/body" -w '%{http_code}' "$@" http://127.0.0.1:7878/; }
answers_401() { [ "$(answer)" = 401 ]; }
is_inactive() { [ "$(show ActiveState)" = inactive ]; }
# The way README tells to write the file: the package's postern-credentials USER, the
# password on standard input.
credentials() { printf '%s\n' "$2" | inside /usr/sbin/postern-credentials "$1"; }
# Before the package is installed (and after it is removed), a file whose values need no quoting.
plain_credentials() { inside sh -c "umask 077; printf 'BASIC_AUTH_USER=%s\nBASIC_AUTH_PASSWORD=%s\n' '$1' '$2' >/etc/postern/credentials"; }
# The host's own installation, if any, must not show through the overlay.
inside sh -c 'dpkg -s postern >/dev/null 2>&1 && dpkg --purge postern >/dev/null 2>&1; rm -rf /etc/postern /srv/postern' || true

# This machine's image forbids starting services from package scripts (a policy-rc.d that
# answers 101, as container images have); a real host has none, so neither has the container.
inside rm -f /usr/sbin/policy-rc.d
cp "$deb" "$root/var/tmp/postern.deb"
check "dpkg -i installs the package" 'inside dpkg -i /var/tmp/postern.deb >"$tmp/dpkg.txt" 2>&1 || { cat "$tmp/dpkg.txt"; false; }'
check "/etc/postern is root:root 0700" '[ "$(inside stat -c "%U:%G %a" /etc/postern)" = "root:root 700" ]'
check "/srv/postern/web exists, 0755 and empty" \
  '[ "$(inside stat -c %a /srv/postern/web)" = 755 ] && [ -z "$(inside ls -A /srv/postern/web)" ]'
check "systemd knows the unit and has not started it without credentials (state $(show ActiveState))" \
  '[ "$(show LoadState)" = loaded ] && [ "$(show ActiveState)" = inactive ]'
check "man finds postern(8)" '[ "$(inside man -w 8 postern 2>/dev/null)" = /usr/share/man/man8/postern.8.gz ]'
check "man finds postern-credentials(8)" \
  '[ "$(inside man -w 8 postern-credentials 2>/dev/null)" = /usr/share/man/man8/postern-credentials.8.gz ]'

# README's first start, made before the credentials exist: it fails at once, is not retried,
# and systemctl status names the file; written then, the next start works.
inside cp -R /usr/share/postern/web/. /srv/postern/web/
started=0; inside systemctl enable --now postern 2>/dev/null || started=$?
sleep 3
status_text="$(inside systemctl status --no-pager postern 2>&1 || true)"
check "enable --now without credentials fails (exit $started), not retried (state $(show ActiveState), restarts $(show NRestarts)), status names the file" \
  '[ $started -ne 0 ] && [ "$(show ActiveState)" = inactive ] && [ "$(show NRestarts)" = 0 ] &&
   printf "%s\n" "$status_text" | grep -F "AssertPathExists=/etc/postern/credentials was not met" >/dev/null'
credentials admin 'a long passphrase'
inside systemctl start postern
wait_for 30 answers_401 || true
check "started: active, $(show ActiveState)" '[ "$(show ActiveState)" = active ]'
check "refuses a request without credentials" '[ "$(answer)" = 401 ]'
check "refuses a wrong password" '[ "$(answer -u "admin:a long passphras")" = 401 ]'
check "serves / with the credentials" '[ "$(answer -u "admin:a long passphrase")" = 200 ] && cmp -s "$tmp/body" "$repo/web/index.html"'

# Passwords that a plain NAME=value line would alter, written with the installed tool: each
# must log in as written, and what systemd makes of the plain line must not. Fields: the
# password, then its altered form, split by the unit separator.
sep=$'\x1f'
awkward=(
  "k\\7\"Qz\$w${sep}k7\"Qz\$w"
  "back\\slash${sep}backslash"
  "\"in quotes\"${sep}in quotes"
  "it's 'single'${sep}its single"
  "\$HOME and \${PATH}${sep} and "
  "tick\`date\`${sep}tick"
  "  blanks at both ends  ${sep}blanks at both ends"
)
inside systemctl reset-failed postern 2>/dev/null || true
for entry in "${awkward[@]}"; do
  password="${entry%%"$sep"*}" altered="${entry#*"$sep"}"
  credentials admin "$password"
  inside systemctl restart postern || true
  got="$(answer -u "admin:$password")" got_altered="$(answer -u "admin:$altered")"
  check "postern-credentials: password '$password' logs in as written (got $got), '$altered' gets $got_altered" \
    '[ "$got" = 200 ] && [ "$got_altered" = 401 ]'
done

# Encrypted credentials, with the drop-in the package ships as an example: a password with a
# backslash, quotes, a $ and trailing blanks logs in as written, its altered forms do not, and
# the environment the process shows holds neither variable.
inside install -D -m 0644 /usr/share/doc/postern/examples/postern-encrypted.conf \
  /etc/systemd/system/postern.service.d/encrypted.conf
sealed='k\7"Qz$w "it'"'"'s"  '
printf '%s\n' "$sealed" | inside /usr/sbin/postern-credentials --encrypt admin
inside rm /etc/postern/credentials
inside systemctl daemon-reload
inside systemctl restart postern || true
main="$(show MainPID)"
got="$(answer -u "admin:$sealed")"
wrong=""
for other in 'k\7"Qz$w "it'"'"'s"' 'k7"Qz$w "it'"'"'s"  ' 'k\7"Qz "it'"'"'s"  ' "${sealed%?}" "$sealed "; do
  code="$(answer -u "admin:$other")"
  [ "$code" = 401 ] || wrong+=" '$other' got $code;"
done
check "encrypted credentials: '$sealed' logs in as written (got $got), its altered forms get 401${wrong:+ (but$wrong)}" \
  '[ "$got" = 200 ] && [ -z "$wrong" ]'
inside cat "/proc/$main/environ" >"$tmp/environ" || true
check "encrypted credentials: postern ($(inside cat "/proc/$main/comm")) is the main process, its environ is clean" \
  '[ "$(inside cat "/proc/$main/comm")" = postern ] && [ -s "$tmp/environ" ] && ! grep -aF -e BASIC_AUTH_ -e "Qz\$w" "$tmp/environ" >/dev/null'
# Back to the plain file, as README says; the .cred files are left for the purge to remove.
inside rm /etc/systemd/system/postern.service.d/encrypted.conf
credentials admin 'a long passphrase'
inside systemctl daemon-reload
inside systemctl restart postern
check "back to the plain file: it logs in" '[ "$(answer -u "admin:a long passphrase")" = 200 ]'

# Reinstalling the same version, as README says for an upgrade to the same version, restarts
# a running service on the new binary.
first_pid="$(show MainPID)"
inside apt-get install -y -q --reinstall /var/tmp/postern.deb >"$tmp/dpkg.txt" 2>&1 || cat "$tmp/dpkg.txt"
wait_for 30 answers_401 || true
check "apt install --reinstall restarts the running service (pid $first_pid -> $(show MainPID))" \
  '[ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$first_pid" ] && [ "$(answer -u "admin:a long passphrase")" = 200 ]'

inside systemctl stop postern
check "stopped: status $(show ExecMainStatus), result $(show Result)" \
  '[ "$(show ExecMainStatus)" = 0 ] && [ "$(show Result)" = success ] && [ "$(show ActiveState)" = inactive ]'

inside systemctl start postern
wait_for 30 answers_401 || true
check "dpkg -r stops the running service and keeps the credentials" \
  'inside dpkg -r postern >"$tmp/dpkg.txt" 2>&1 && is_inactive && [ ! -e "$root/usr/bin/postern" ] && [ -f "$root/etc/postern/credentials" ]'
check "dpkg --purge removes /etc/postern, encrypted credentials included, and keeps the served files" \
  'inside dpkg --purge postern >"$tmp/dpkg.txt" 2>&1 && [ ! -e "$root/etc/postern" ] && [ -f "$root/srv/postern/web/index.html" ]'
inside rm -rf /srv/postern

# `make install` alone: with just the credentials file written, the unit starts.
make -s -C "$repo" install PREFIX=/usr DESTDIR="$root" >/dev/null
check "make install: /etc/postern root 0700, /srv/postern/web 0755" \
  '[ "$(inside stat -c "%U %a" /etc/postern)" = "root 700" ] && [ "$(inside stat -c %a /srv/postern/web)" = 755 ]'
plain_credentials admin 'a long passphrase'
inside systemctl daemon-reload
inside systemctl start postern || true
wait_for 30 answers_401 || true
check "make install: the unit starts with only the credentials written (state $(show ActiveState), result $(show Result))" \
  '[ "$(show ActiveState)" = active ] && [ "$(answer)" = 401 ]'
inside systemctl stop postern || true

if [ $failures -ne 0 ]; then
  echo "package-test: $failures check(s) failed" >&2
  inside journalctl -u postern --no-pager -n 30 >&2 || true
  exit 1
fi
echo "package-test: passed"
