#!/usr/bin/env bash
# Checks deploy/postern.service without a running systemd (a CI container is enough):
#   1. systemd-analyze verify finds no error and prints no warning about the unit;
#   2. the unit keeps the settings the deployment relies on (credentials file, working
#      directory, sandbox, stop signal and time-out, restart policy);
#   3. systemd-analyze security rates its exposure at 2.0 or less;
#   4. the check itself works: a copy with a broken line must be refused;
#   5. `make install PREFIX=...` writes a unit whose paths point at what it installed.
# The drop-ins (postern-reach.conf, postern-encrypted.conf) are verified on the unit they extend.
# ExecStart must name an existing executable for verify, so a temporary copy is used.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
unit="$here/postern.service"
export SYSTEMD_LOG_LEVEL=notice SYSTEMD_LOG_COLOR=0 SYSTEMD_PAGER=cat

command -v systemd-analyze >/dev/null || { echo "verify: systemd-analyze is missing (apt-get install systemd)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# A stand-in for the binary: the real one if it is built, else any executable.
if [ -x "$here/../build/release/postern" ]; then
  cp "$here/../build/release/postern" "$tmp/postern"
else
  cp "$(type -P true)" "$tmp/postern"
fi

grep -qx 'ExecStart=/usr/local/bin/postern' "$unit" || { echo "verify: ExecStart is not /usr/local/bin/postern" >&2; exit 1; }

# Prints the diagnostics of systemd-analyze verify for one unit file; fails if it fails.
verify_unit() {
  local file="$1" name out status
  name="$(basename "$file")"
  set +e
  out="$(systemd-analyze verify --man=no --recursive-errors=no "$file" 2>&1)"
  status=$?
  set -e
  # Unknown keys and unparsable values are only warnings for systemd; count every line that
  # names the unit as a failure.
  local about
  about="$(printf '%s\n' "$out" | grep -F "$name" || true)"
  if [ $status -ne 0 ] || [ -n "$about" ]; then
    printf '%s\n' "$out"
    return 1
  fi
}

failures=0
ok() { echo "ok - $1"; }
bad() { echo "not ok - $1"; failures=$((failures + 1)); }

sed "s|^ExecStart=/usr/local/bin/postern\$|ExecStart=$tmp/postern|" "$unit" >"$tmp/postern.service"
if verify_unit "$tmp/postern.service"; then
  ok "systemd-analyze verify accepts postern.service"
else
  bad "systemd-analyze verify accepts postern.service"
fi

# Settings that the deployment documentation promises.
for line in \
  'EnvironmentFile=/etc/postern/credentials' \
  'WorkingDirectory=/srv/postern' \
  'ReadOnlyPaths=/srv/postern' \
  'DynamicUser=yes' \
  'NoNewPrivileges=yes' \
  'ProtectSystem=strict' \
  'ProtectHome=yes' \
  'PrivateTmp=yes' \
  'CapabilityBoundingSet=' \
  'PrivateUsers=yes' \
  'RestrictAddressFamilies=AF_INET AF_UNIX' \
  'Type=notify' \
  'NotifyAccess=main' \
  'KillSignal=SIGTERM' \
  'Restart=on-failure' \
  'RestartPreventExitStatus=1'; do
  if grep -qx -- "$line" "$unit"; then ok "unit has $line"; else bad "unit has $line"; fi
done
# `systemctl help postern` opens the manual pages that Documentation= names.
if grep -q '^Documentation=.*man:postern(8)' "$unit"; then ok "Documentation= names man:postern(8)"; else bad "Documentation= names man:postern(8)"; fi
# A stray SIGHUP, which systemd counts as a clean exit, must still bring the service back.
forced="$(sed -n 's/^RestartForceExitStatus=//p' "$unit")"
for sig in SIGHUP SIGUSR1 SIGUSR2 SIGALRM; do
  if [[ " $forced " == *" $sig "* ]]; then ok "death by $sig is restarted"; else bad "death by $sig is restarted (RestartForceExitStatus=$forced)"; fi
done
# The start limit counts manual restarts too: it must allow rotating the credentials several
# times a minute, yet a crash right after each start (RestartSec apart) must still trip it.
interval="$(sed -n 's/^StartLimitIntervalSec=\([0-9][0-9]*\)$/\1/p' "$unit")"
burst="$(sed -n 's/^StartLimitBurst=\([0-9][0-9]*\)$/\1/p' "$unit")"
delay="$(sed -n 's/^RestartSec=\([0-9][0-9]*\)$/\1/p' "$unit")"
if [ -n "$interval" ] && [ -n "$burst" ] && [ -n "$delay" ] && [ "$burst" -ge 10 ] && [ $((burst * delay)) -lt "$interval" ]; then
  ok "start limit $burst in $interval s: room for rotations, a crash loop ${delay} s apart still trips it"
else
  bad "start limit of at least 10 starts, tripped by a crash loop (burst '$burst', interval '$interval', delay '$delay')"
fi
stop="$(sed -n 's/^TimeoutStopSec=\([0-9][0-9]*\)$/\1/p' "$unit")"
if [ -n "$stop" ] && [ "$stop" -gt 30 ]; then
  ok "TimeoutStopSec ($stop s) leaves room for the 30 s graceful stop"
else
  bad "TimeoutStopSec above 30 s (got '${stop}')"
fi

# Rates the unit in $tmp, with the drop-ins beside it; $1 says which, if any.
check_exposure() {
  if systemd-analyze security --offline=yes --threshold=20 --no-pager "$tmp/postern.service" >"$tmp/security.txt" 2>&1; then
    ok "${1}exposure level $(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$tmp/security.txt") is at most 2.0"
  else
    cat "$tmp/security.txt"
    bad "${1}exposure level at most 2.0"
  fi
}
check_exposure ""

# The drop-in that lets only the proxy reach the port, verified on the unit it extends.
mkdir -p "$tmp/postern.service.d"
cp "$here/postern-reach.conf" "$tmp/postern.service.d/reach.conf"
if verify_unit "$tmp/postern.service" && grep -qx 'IPAddressDeny=any' "$here/postern-reach.conf"; then
  ok "postern-reach.conf is a valid drop-in that denies every other address"
else
  bad "postern-reach.conf is a valid drop-in that denies every other address"
fi
rm -r "$tmp/postern.service.d"

# The drop-in for encrypted credentials, on the unit it extends: valid, as little exposed, the
# plain file and its check replaced by the two encrypted ones, and a start line that ends in
# exec of the binary, so that postern stays the main process NotifyAccess=main listens to.
dropin="$here/postern-encrypted.conf"
mkdir -p "$tmp/postern.service.d"
sed "s|exec /usr/local/bin/postern'\$|exec $tmp/postern'|" "$dropin" >"$tmp/postern.service.d/encrypted.conf"
if verify_unit "$tmp/postern.service"; then
  ok "postern-encrypted.conf is a valid drop-in"
else
  bad "postern-encrypted.conf is a valid drop-in"
fi
cp "$tmp/postern.service.d/encrypted.conf" "$tmp/encrypted.conf"
sed -i 's/^LoadCredentialEncrypted=user:/LoadCredentialEncryptd=user:/' "$tmp/postern.service.d/encrypted.conf"
if ! verify_unit "$tmp/postern.service" >/dev/null 2>&1; then
  ok "a broken copy of the drop-in is refused"
else
  bad "a broken copy of the drop-in is refused"
fi
cp "$tmp/encrypted.conf" "$tmp/postern.service.d/encrypted.conf"
check_exposure "with postern-encrypted.conf: "
rm -r "$tmp/postern.service.d"
for line in 'AssertPathExists=' 'AssertPathExists=/etc/postern/user.cred' 'AssertPathExists=/etc/postern/password.cred' \
  'EnvironmentFile=' 'LoadCredentialEncrypted=user:/etc/postern/user.cred' \
  'LoadCredentialEncrypted=password:/etc/postern/password.cred' 'ExecStart='; do
  if grep -qx -- "$line" "$dropin"; then ok "drop-in has $line"; else bad "drop-in has $line"; fi
done
start_line="$(grep '^ExecStart=/' "$dropin" || true)"
if [[ "$start_line" == "ExecStart=/bin/sh -c '"*"&& exec /usr/local/bin/postern'" ]] &&
  [[ "$start_line" == *'BASIC_AUTH_USER="$$(cat "$${CREDENTIALS_DIRECTORY}/user")"'* ]] &&
  [[ "$start_line" == *'BASIC_AUTH_PASSWORD="$$(cat "$${CREDENTIALS_DIRECTORY}/password")"'* ]]; then
  ok "the drop-in's start line reads both credentials and execs /usr/local/bin/postern"
else
  bad "the drop-in's start line reads both credentials and execs /usr/local/bin/postern (got: $start_line)"
fi
# A first start without the credentials file must fail at once, not loop through restarts.
if grep -qx 'AssertPathExists=/etc/postern/credentials' "$unit"; then
  ok "unit asserts /etc/postern/credentials before a start"
else
  bad "unit asserts /etc/postern/credentials before a start"
fi

# The check must be able to fail: an unknown key, a bad signal name, a missing executable.
broken=0
for mutation in 's/^KillSignal=SIGTERM$/KillSignal=SIGNOPE/' 's/^DynamicUser=yes$/DynamicUsr=yes/' \
                "s|^ExecStart=.*|ExecStart=$tmp/missing/postern|"; do
  sed "$mutation" "$tmp/postern.service" >"$tmp/broken.service"
  if ! verify_unit "$tmp/broken.service" >/dev/null 2>&1; then broken=$((broken + 1)); fi
done
if [ $broken -eq 3 ]; then ok "a broken copy of the unit is refused"; else bad "a broken copy of the unit is refused ($broken of 3)"; fi

# Installed under another PREFIX, the unit must name the binary and the documentation there.
# The stand-in binary is installed in place of a release build ("all" is taken as made).
mkdir -p "$tmp/release"
cp "$tmp/postern" "$tmp/release/postern"
make -s -C "$here/.." -o all install PREFIX=/usr DESTDIR="$tmp/stage" RELEASE="$tmp/release" >"$tmp/install.txt" 2>&1 || cat "$tmp/install.txt"
staged="$tmp/stage/usr/lib/systemd/system/postern.service"
paths_ok=1
if [ ! -f "$staged" ] || grep -v "^#" "$staged" | grep -q /usr/local; then paths_ok=0; fi
for key in ExecStart Documentation; do
  path="$(sed -n "s|^$key=\(file:\)\{0,1\}\(/[^ ]*\).*|\2|p" "$staged" 2>/dev/null)"
  case "$path" in /usr/*) [ -f "$tmp/stage$path" ] || paths_ok=0 ;; *) paths_ok=0 ;; esac
done
if [ $paths_ok -eq 1 ]; then
  ok "make install PREFIX=/usr writes a unit that names /usr/bin/postern and its documentation"
else
  [ -f "$staged" ] && grep -E '^(ExecStart|Documentation)=' "$staged"
  bad "make install PREFIX=/usr writes a unit that names what it installed"
fi
# Every manual page the unit names, and the credentials tool it tells the operator to run.
pages_ok=1
for page in $(sed -n 's/^Documentation=//p' "$staged" 2>/dev/null | tr ' ' '\n' | sed -n 's/^man:\([a-z-]*\)(\([0-9]\))$/\2\/\1.\2/p'); do
  [ -f "$tmp/stage/usr/share/man/man${page%%/*}/${page#*/}.gz" ] || { echo "verify: man:${page#*/} is not installed" >&2; pages_ok=0; }
done
[ -x "$tmp/stage/usr/sbin/postern-credentials" ] || pages_ok=0
example="$tmp/stage/usr/share/doc/postern/examples/postern-encrypted.conf"
if [ ! -f "$example" ] || ! grep -q "exec /usr/bin/postern'\$" "$example" || grep -v "^#" "$example" | grep -q /usr/local; then
  pages_ok=0
  echo "verify: the example drop-in is missing or does not name /usr/bin/postern" >&2
fi
if [ $pages_ok -eq 1 ]; then
  ok "make install PREFIX=/usr installs the manual pages the unit names, /usr/sbin/postern-credentials and the example drop-in"
else
  bad "make install PREFIX=/usr installs the manual pages the unit names, /usr/sbin/postern-credentials and the example drop-in"
fi

if [ $failures -ne 0 ]; then
  echo "verify: $failures check(s) failed" >&2
  exit 1
fi
echo "verify: postern.service is valid"
