#!/usr/bin/env bash
# Real-browser test: bash tests/browser/run.sh BINARY
#
# Starts BINARY in a fresh temporary working directory holding a copy of ./web, on port 7878
# with test credentials, drives Debian's chromium against it (browser_test.js) and Debian's
# Firefox ESR (firefox_test.js), then stops the server with SIGTERM and checks that it exited
# with status 0 and printed nothing.
# The screenshot goes to build/browser/screenshot.png.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
[ -x "$binary" ] || { echo "browser test: $1 is not an executable" >&2; exit 2; }

if [ ! -f "$here/node_modules/playwright-core/package.json" ] || [ ! -x /usr/bin/firefox-esr ]; then
  bash "$here/install.sh" || exit 1
fi

port=7878
user="browser-test"
password="open sesame 7878"
work="$(mktemp -d "${TMPDIR:-/tmp}/postern-browser.XXXXXX")"
server_pid=""

cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp -R "$repo/web" "$work/web"
token="postern-browser-$$-$RANDOM$RANDOM"
printf '%s' "$token" >"$work/web/run-token.txt"

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

# Another process may hold the port for a moment (a test run of someone else on this machine);
# retry the start while the server reports the address in use.
start_server() {
  local attempt
  for attempt in $(seq 1 20); do
    : >"$work/server.out"
    : >"$work/server.err"
    (cd "$work" && exec env BASIC_AUTH_USER="$user" BASIC_AUTH_PASSWORD="$password" "$binary" \
      >"$work/server.out" 2>"$work/server.err") &
    server_pid=$!
    local i
    for i in $(seq 1 100); do
      if ! kill -0 "$server_pid" 2>/dev/null; then
        break
      fi
      if port_open; then
        return 0
      fi
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      echo "browser test: the server did not open port $port within 10 s" >&2
      return 1
    fi
    wait "$server_pid"
    local status=$?
    server_pid=""
    if grep -q "Address already in use" "$work/server.err"; then
      echo "browser test: port $port is busy, retrying (attempt $attempt)" >&2
      sleep 2
      continue
    fi
    echo "browser test: the server exited with status $status at start:" >&2
    cat "$work/server.err" >&2
    return 1
  done
  echo "browser test: port $port stayed busy" >&2
  return 1
}

stop_server() {
  kill -TERM "$server_pid" 2>/dev/null
  local i
  for i in $(seq 1 450); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "not ok - the server stops within 45 s of SIGTERM" >&2
    return 1
  fi
  wait "$server_pid"
  local status=$?
  server_pid=""
  local ok=0
  if [ "$status" -eq 0 ]; then
    echo "ok - the server exits with status 0 after SIGTERM"
  else
    echo "not ok - the server exits with status 0 after SIGTERM (got $status)"
    ok=1
  fi
  if [ -s "$work/server.out" ] || [ -s "$work/server.err" ]; then
    echo "not ok - the server printed nothing during a normal run"
    sed 's/^/    /' "$work/server.out" "$work/server.err"
    ok=1
  else
    echo "ok - the server printed nothing during a normal run"
  fi
  return $ok
}

start_server || exit 1

POSTERN_URL="http://127.0.0.1:$port" \
POSTERN_USER="$user" \
POSTERN_PASSWORD="$password" \
POSTERN_WEB_DIR="$work/web" \
POSTERN_TOKEN="$token" \
POSTERN_SCREENSHOT="$repo/build/browser/screenshot.png" \
  node "$here/browser_test.js"
test_status=$?

# The same page in Firefox ESR over WebDriver BiDi, which needs a global WebSocket: Node 22 has
# one, Node 20 behind a flag.
websocket=()
node -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' 2>/dev/null || websocket=(--experimental-websocket)
POSTERN_URL="http://127.0.0.1:$port" \
POSTERN_USER="$user" \
POSTERN_PASSWORD="$password" \
  node --no-warnings "${websocket[@]}" "$here/firefox_test.js"
[ $? -eq 0 ] || test_status=1

stop_server
stop_status=$?

if [ $test_status -ne 0 ] || [ $stop_status -ne 0 ]; then
  echo "browser test: FAILED" >&2
  exit 1
fi
echo "browser test: passed (screenshot: build/browser/screenshot.png)"
