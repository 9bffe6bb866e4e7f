#!/usr/bin/env bash
# deploy/postern-credentials on its own, without systemd (a CI container is enough):
#   1. --generate writes a random password of 24 letters and digits and prints it once,
#      on standard output alone;
#   2. a password shorter than 12 characters (counted as characters, not bytes) is written
#      with a warning on standard error, a longer one without;
#   3. what postern or systemd would refuse is not written, and wrong usage exits 2;
#   4. --encrypt hands each value byte for byte to `systemd-creds encrypt` on standard input
#      (a stand-in here; deploy/systemd-smoke.sh encrypts for real), named for the drop-in,
#      and writes DIR/user.cred and DIR/password.cred mode 0600.
#
#   bash deploy/credentials-test.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="$here/postern-credentials"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

failures=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; failures=$((failures + 1)); fi; }
# Runs the tool with the password on standard input; status in $status, output in files.
run() {
  local password="$1"
  shift
  status=0
  printf '%s\n' "$password" | bash "$tool" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
}
# The password as the plain file holds it, unquoted (the file escapes \ " ` $ by a backslash).
written_password() {
  sed -n 's/^BASIC_AUTH_PASSWORD="\(.*\)"$/\1/p' "$1" | sed 's/\\\(.\)/\1/g'
}

# ---- --generate
generated=()
for n in 1 2 3 4 5; do
  status=0
  bash "$tool" --generate admin "$tmp/credentials" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$?
  generated+=("$(cat "$tmp/out")")
  if [ $n = 1 ]; then
    check "--generate exits 0, prints one line and nothing on standard error" \
      '[ $status = 0 ] && [ "$(wc -l <"$tmp/out")" = 1 ] && [ ! -s "$tmp/err" ]'
    check "--generate: 24 letters and digits (got '${generated[0]}')" '[[ "${generated[0]}" =~ ^[A-Za-z0-9]{24}$ ]]'
    check "--generate: the file holds the password printed, mode 0600" \
      '[ "$(written_password "$tmp/credentials")" = "${generated[0]}" ] && [ "$(stat -c %a "$tmp/credentials")" = 600 ]'
  fi
done
check "--generate: five runs, five passwords" '[ "$(printf "%s\n" "${generated[@]}" | sort -u | wc -l)" = 5 ]'
# Every symbol can come: 5 x 24 draws of 62 leave a given one out with a chance of 14 %, so
# count the distinct ones instead: far below 40 means a narrow or skewed alphabet.
distinct="$(printf %s "${generated[@]}" | fold -w1 | sort -u | wc -l)"
check "--generate: $distinct distinct symbols in 120 drawn" '[ "$distinct" -ge 40 ]'

# ---- Short passwords: written, with a warning. Fields: password, warns (yes/no).
sep=$'\x1f'
cases=(
  "short${sep}yes"
  "${sep}yes"
  "elevenchars${sep}yes"
  "twelve chars${sep}no"
  "pässwörtü€x${sep}yes"
  "pässwörtü€xy${sep}no"
  "a long passphrase${sep}no"
)
for entry in "${cases[@]}"; do
  password="${entry%"$sep"*}" warns="${entry##*"$sep"}"
  run "$password" admin "$tmp/credentials"
  if [ "$warns" = yes ]; then
    check "'$password' is written with a warning" \
      '[ $status = 0 ] && [ "$(written_password "$tmp/credentials")" = "$password" ] && grep -q "warning: the password has" "$tmp/err"'
  else
    check "'$password' is written without a warning" \
      '[ $status = 0 ] && [ "$(written_password "$tmp/credentials")" = "$password" ] && [ ! -s "$tmp/err" ]'
  fi
  check "'$password': nothing on standard output" '[ ! -s "$tmp/out" ]'
done

# ---- Refusals: nothing is written (the file keeps what it held), and the reason is given.
run 'a long passphrase' admin "$tmp/credentials"
cp "$tmp/credentials" "$tmp/before"
refused=(
  "a colon${sep}pass:word${sep}admin"
  "a colon in the user${sep}a long passphrase${sep}ad:min"
  "bytes that are not UTF-8${sep}$(printf 'caf\xe9 au lait')${sep}admin"
  "a control character${sep}$(printf 'bell\a inside')${sep}admin"
)
for entry in "${refused[@]}"; do
  IFS="$sep" read -r label password user <<<"$entry"
  run "$password" "$user" "$tmp/credentials"
  check "refused, with a reason: $label" '[ $status = 1 ] && [ -s "$tmp/err" ] && cmp -s "$tmp/before" "$tmp/credentials"'
done
run 'a long passphrase' admin "$tmp/missing/credentials"
check "refused: a missing directory" '[ $status = 1 ] && grep -q "no directory" "$tmp/err"'
for usage in "--frobnicate admin" "" "admin one two"; do
  # shellcheck disable=SC2086
  run 'a long passphrase' $usage
  check "usage '$usage' exits 2" '[ $status = 2 ]'
done
check "no temporary file is left beside the credentials" '[ -z "$(find "$tmp" -name ".credentials.*")" ]'

# ---- --encrypt, with a stand-in for systemd-creds that records its arguments and seals
# nothing: each file must hold exactly the bytes of its value.
mkdir "$tmp/bin" "$tmp/etc"
cat >"$tmp/bin/systemd-creds" <<'EOF'
#!/bin/bash
printf '%s\n' "$*" >>"$CREDS_LOG"
[ "$1 $2" = "encrypt --with-key=auto" ] && [ "$4 $5" = "- -" ] || exit 3
printf 'sealed %s:' "${3#--name=}"
cat
EOF
chmod 0755 "$tmp/bin/systemd-creds"
export CREDS_LOG="$tmp/creds.log"
awkward='k\7"Qz$w it'"'"'s `x`  '
PATH="$tmp/bin:$PATH" run "$awkward" --encrypt 'sealed user' "$tmp/etc"
check "--encrypt exits 0 and writes user.cred and password.cred mode 0600" \
  '[ $status = 0 ] && [ "$(stat -c %a "$tmp/etc/user.cred" "$tmp/etc/password.cred" | sort -u)" = 600 ]'
check "--encrypt: each value reaches systemd-creds byte for byte, under the drop-in's name" \
  'printf "sealed user:sealed user" | cmp -s - "$tmp/etc/user.cred" &&
   printf "sealed password:%s" "$awkward" | cmp -s - "$tmp/etc/password.cred"'
check "--encrypt: the password is never on systemd-creds' command line" '! grep -qF "Qz" "$CREDS_LOG"'
check "--encrypt: no plain file is written" '[ ! -e "$tmp/etc/credentials" ]'
: >"$CREDS_LOG"
PATH="$tmp/bin:$PATH" bash "$tool" --encrypt --generate admin "$tmp/etc" </dev/null >"$tmp/out" 2>"$tmp/err"
check "--encrypt --generate: the password printed is the one sealed" \
  '[ "$(cat "$tmp/etc/password.cred")" = "sealed password:$(cat "$tmp/out")" ] && [[ "$(cat "$tmp/out")" =~ ^[A-Za-z0-9]{24}$ ]]'
printf '#!/bin/sh\necho "no key" >&2\nexit 1\n' >"$tmp/bin/systemd-creds"
cp "$tmp/etc/password.cred" "$tmp/before"
PATH="$tmp/bin:$PATH" run 'a long passphrase' --encrypt admin "$tmp/etc"
check "--encrypt: a failing systemd-creds leaves the files as they were" \
  '[ $status = 1 ] && cmp -s "$tmp/before" "$tmp/etc/password.cred" && [ -z "$(find "$tmp/etc" -name ".credentials.*")" ]'

if [ $failures -ne 0 ]; then
  echo "credentials-test: $failures check(s) failed" >&2
  exit 1
fi
echo "credentials-test: passed"
