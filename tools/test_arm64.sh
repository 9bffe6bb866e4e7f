#!/usr/bin/env bash
# Runs an aarch64 cross-build (make test-arm64 makes it) under qemu-user, with no binfmt
# needed: CTest starts each test binary through the emulator the toolchain file names, and
# the server binary is started through it explicitly. Then an end-to-end check of that binary:
# 401 without credentials, 200 and the exact bytes with them, a range, SIGTERM, exit status 0.
# Everything runs in a network namespace of its own (as root), so port 7878 is never shared.
#   usage: tools/test_arm64.sh BUILD_DIR   (ARM64_NETNS names the namespace; empty: none)
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
jobs="${JOBS:-2}"
ns="${ARM64_NETNS-postern-arm64}"
root=/usr/aarch64-linux-gnu
qemu="$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)"
[ -n "$qemu" ] || { echo "arm64: no qemu-aarch64 (apt-get install qemu-user-static)" >&2; exit 1; }
server="$build/postern"
[ -x "$server" ] || { echo "arm64: $server is not built" >&2; exit 1; }

# Left out of the arm64 run only; each still runs natively and under the sanitizers.
excluded_tests=(
  # Starts the aarch64 server with execve, which needs binfmt_misc; the check below runs it.
  process_tests
)
# GoogleTest cases as Suite.Case, each under a comment line saying why qemu-user cannot run it.
excluded_cases=(
  # Death tests in the thread-safe style run the child by executing the test binary anew with
  # execve, which for an aarch64 binary needs binfmt_misc.
  EventLoopDeathTest.AnExceptionEscapingASpawnedTaskEndsTheProcessWith101
  AcceptorDeathTest.AnExceptionInTheBackOffEndsTheProcessWith101
  ServerDeathTest.AFailedAcceptThreadEndsTheProcessAtOnceWith101
  ServerDeathTest.AnExceptionInTheControlLoopEndsTheProcessWith101
)

tmp="$(mktemp -d)"
made_ns=0
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if [ "$made_ns" = 1 ]; then ip netns delete "$ns" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

in_ns=()
if [ -n "$ns" ]; then
  if ! ip netns list | grep -qw "^$ns"; then
    ip netns add "$ns"
    made_ns=1
  fi
  ip -n "$ns" link set lo up
  in_ns=(ip netns exec "$ns")
fi

# --- Unit and in-process end-to-end tests, each binary under qemu -----------------------
exclude_regex="^($(
  IFS='|'
  echo "${excluded_tests[*]}"
))\$"
# An empty GTEST_FILTER would select no test at all, so it is set only with something to leave out.
filter=()
if [ ${#excluded_cases[@]} -gt 0 ]; then
  filter=("GTEST_FILTER=-$(
    IFS=':'
    echo "${excluded_cases[*]}"
  )")
fi
started=$SECONDS
env "${filter[@]}" "${in_ns[@]}" ctest --test-dir "$build" --output-on-failure -j"$jobs" -E "$exclude_regex"
echo "arm64: tests under qemu took $((SECONDS - started)) s"

# --- End-to-end check of the server binary -----------------------------------------------
user=arm64-user
password='pa55 word'
mkdir -p "$tmp/site/web/sub"
# Several 64 KiB chunks and a partial last one, every byte value among them.
head -c 200003 /dev/urandom >"$tmp/site/web/sub/blob.bin"
printf '<!doctype html><title>arm64</title>\n' >"$tmp/site/web/page.html"

passes=0
failures=0
ok() {
  echo "ok - $1"
  passes=$((passes + 1))
}
bad() {
  echo "not ok - $1"
  failures=$((failures + 1))
}
# Prints the status code (000 when there is no answer); the body goes to $tmp/body.
fetch() { "${in_ns[@]}" curl -s -o "$tmp/body" -w '%{http_code}' --max-time 20 "$@" || true; }
base=http://127.0.0.1:7878

(cd "$tmp/site" && BASIC_AUTH_USER="$user" BASIC_AUTH_PASSWORD="$password" \
  exec "${in_ns[@]}" "$qemu" -L "$root" "$server" 2>"$tmp/stderr") &
pid=$!

# Ready once it answers anything; qemu needs a moment to start it.
ready=0
for _ in $(seq 1 200); do
  if [ "$(fetch "$base/")" != 000 ]; then
    ready=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "arm64: the server did not answer on 7878" >&2
  cat "$tmp/stderr" >&2
  exit 1
fi

code="$(fetch "$base/web/sub/blob.bin")"
[ "$code" = 401 ] && ok "no credentials: 401" || bad "no credentials: 401 (got $code)"
code="$(fetch -u "$user:wrong" "$base/web/sub/blob.bin")"
[ "$code" = 401 ] && ok "wrong password: 401" || bad "wrong password: 401 (got $code)"
code="$(fetch -u "$user:$password" "$base/web/sub/blob.bin")"
if [ "$code" = 200 ] && cmp -s "$tmp/body" "$tmp/site/web/sub/blob.bin"; then
  ok "file of 200,003 bytes: 200 and its exact bytes"
else
  bad "file of 200,003 bytes: 200 and its exact bytes (got $code, $(wc -c <"$tmp/body") bytes)"
fi
code="$(fetch -u "$user:$password" -r 65530-131080 "$base/web/sub/blob.bin")"
if [ "$code" = 206 ] && cmp -s "$tmp/body" <(tail -c +65531 "$tmp/site/web/sub/blob.bin" | head -c 65551); then
  ok "range across a chunk boundary: 206 and its exact bytes"
else
  bad "range across a chunk boundary: 206 and its exact bytes (got $code)"
fi
code="$(fetch -u "$user:$password" "$base/web/page.html")"
if [ "$code" = 200 ] && cmp -s "$tmp/body" "$tmp/site/web/page.html"; then
  ok "small page: 200 and its exact bytes"
else
  bad "small page: 200 and its exact bytes (got $code)"
fi
code="$(fetch -u "$user:$password" "$base/web/missing.txt")"
[ "$code" = 404 ] && ok "missing file: 404" || bad "missing file: 404 (got $code)"

kill -TERM "$pid"
# Nothing is open, so the graceful stop is quick; 40 s bounds a stop that hangs.
for _ in $(seq 1 400); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] && ok "SIGTERM: exit status 0" || bad "SIGTERM: exit status 0 (got $status)"
if [ -s "$tmp/stderr" ]; then
  bad "nothing on standard error"
  cat "$tmp/stderr"
else
  ok "nothing on standard error"
fi

echo "arm64-e2e: $passes passed, $failures failed"
[ "$failures" = 0 ]
