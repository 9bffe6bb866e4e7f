#!/usr/bin/env bash
# Two postern instances behind nginx with deploy/nginx.conf, TLS with a certificate made here,
# each instance in a network namespace of its own (all traffic stays inside them). Checks:
# answers over TLS; connections to the instances are kept alive; load through nginx while
# one instance gets SIGTERM has no client error; the failed-login limit counts wrong passwords
# only and its log line names the client.
#
#   sudo bash deploy/nginx-test.sh [path/to/postern]      (default build/release/postern)
#
# NETNS_PREFIX (default postern-ngx) names the namespaces: PREFIX-lb, PREFIX-1, PREFIX-2.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$here/lib.sh"
binary="$(realpath "${1:-$here/../build/release/postern}")"
prefix="${NETNS_PREFIX:-postern-ngx}"
lb="$prefix-lb"
user=admin password='s3cret pass'

[ "$(id -u)" -eq 0 ] || { echo "nginx-test: needs root (network namespaces)" >&2; exit 1; }
for tool in nginx openssl python3 curl ip ss; do
  command -v $tool >/dev/null || { echo "nginx-test: $tool is missing" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "nginx-test: no binary at $binary (make all)" >&2; exit 1; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$lb" "$prefix-1" "$prefix-2"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "nginx-test: line $LINENO: $BASH_COMMAND failed" >&2' ERR

# A page and a file large enough to be in flight when an instance is stopped.
mkdir -p "$tmp/root/web"
cp "$here/../web/index.html" "$tmp/root/web/"
head -c 393216 /dev/urandom >"$tmp/root/web/big.bin"

# Balancer namespace joined to each instance's by a veth pair on 10.77.N.0/24; the test's
# client also speaks from 10.77.9.1, an address of the balancer's loopback device.
for ns in "$lb" "$prefix-1" "$prefix-2"; do
  ip netns del "$ns" 2>/dev/null || true
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$lb" addr add 10.77.9.1/32 dev lo
for n in 1 2; do
  ip -n "$lb" link add "to$n" type veth peer name eth0 netns "$prefix-$n"
  ip -n "$lb" addr add "10.77.$n.1/24" dev "to$n"
  ip -n "$lb" link set "to$n" up
  ip -n "$prefix-$n" addr add "10.77.$n.2/24" dev eth0
  ip -n "$prefix-$n" link set eth0 up
done

declare -A server_pid
for n in 1 2; do
  (cd "$tmp/root" && exec ip netns exec "$prefix-$n" env -i BASIC_AUTH_USER="$user" BASIC_AUTH_PASSWORD="$password" \
     "$binary" >"$tmp/server$n.out" 2>&1) &
  server_pid[$n]=$!
  pids+=($!)
done
for n in 1 2; do
  wait_for 30 ip netns exec "$lb" curl -sf -o /dev/null -m 2 -u "$user:$password" "http://10.77.$n.2:7878/" \
    || { echo "nginx-test: instance $n does not answer"; cat "$tmp/server$n.out"; exit 1; }
done

# A self-signed certificate for 127.0.0.1, trusted by the test's clients.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=postern.test -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/postern.key" -out "$tmp/postern.crt" 2>/dev/null

# The example with this test's addresses, certificate and port, the answering instance in
# each answer, inside a minimal main configuration.
sed -e "s|192\\.0\\.2\\.1\\([12]\\):7878|10.77.\\1.2:7878|" \
    -e "s#/etc/nginx/postern\\.\\(crt\\|key\\)#$tmp/postern.\\1#" \
    -e 's|^    listen 443 ssl;$|    listen 127.0.0.1:8443 ssl;|' \
    -e 's|^        error_page 401 = @failed_login;$|&\n        add_header x-served-by $upstream_addr always;|' \
    "$here/nginx.conf" >"$tmp/postern.conf"
for expected in 10.77.1.2:7878 10.77.2.2:7878 "$tmp/postern.crt" "$tmp/postern.key" 'listen 127.0.0.1:8443 ssl' x-served-by; do
  grep -qF -- "$expected" "$tmp/postern.conf" || { echo "nginx-test: deploy/nginx.conf no longer has the line for '$expected'"; exit 1; }
done
mkdir "$tmp/nginx"
cat >"$tmp/nginx.conf" <<EOF
user root;
worker_processes 2;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log notice;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    include $tmp/postern.conf;
}
EOF
ip netns exec "$lb" nginx -q -t -p "$tmp/nginx" -c "$tmp/nginx.conf" || { echo "nginx-test: nginx refuses the configuration"; exit 1; }
ip netns exec "$lb" nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" >"$tmp/nginx.out" 2>&1 &
pids+=($!)

request() { ip netns exec "$lb" curl -s --cacert "$tmp/postern.crt" -m 5 --interface 10.77.9.1 "$@"; }
code() { request -o /dev/null -w '%{http_code}' "$@"; }
answers() { [ "$(code https://127.0.0.1:8443/)" = 401 ]; }
wait_for 30 answers || { echo "nginx-test: nginx does not answer"; cat "$tmp/nginx.out" "$tmp/error.log"; exit 1; }

failures=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; failures=$((failures + 1)); fi; }

challenge="$(request -D "$tmp/head" -o /dev/null -w '%{http_code}' https://127.0.0.1:8443/)"
check "over TLS: $challenge without credentials, with the challenge" \
  '[ "$challenge" = 401 ] && grep -i "^www-authenticate: basic realm=" "$tmp/head" >/dev/null || { cat "$tmp/head"; false; }'
served="$(request -u "$user:$password" -o "$tmp/body" -w '%{http_code}' https://127.0.0.1:8443/)"
check "over TLS: / with the credentials ($served)" '[ "$served" = 200 ] && cmp -s "$tmp/body" "$tmp/root/web/index.html"'

# Keep-alive to the instances: 100 requests one after the other must not cost a connection
# each. A closed connection leaves a TIME-WAIT entry on the side that closed first; counted in
# all three namespaces, they stay few.
closed() { local ns total=0; for ns in "$lb" "$prefix-1" "$prefix-2"; do
  total=$((total + $(ip netns exec "$ns" ss -Htn state time-wait '( sport = :7878 or dport = :7878 )' | wc -l))); done; echo $total; }
before="$(closed)"
urls=()
for i in $(seq 1 100); do urls+=(-o /dev/null https://127.0.0.1:8443/); done
request -u "$user:$password" "${urls[@]}"
after="$(closed)"
check "100 requests closed $((after - before)) connections to the instances (kept alive)" '[ $((after - before)) -lt 10 ]'

# Load with one instance stopped in the middle: no client may see an error.
progress() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$tmp/progress" "$1" 2>/dev/null; }
at_least() { local v; v="$(progress "$1")" && [ -n "$v" ] && [ "$v" -ge "$2" ]; }
started=$SECONDS
ip netns exec "$lb" env LOAD_CAFILE="$tmp/postern.crt" python3 "$here/scale_out_load.py" 127.0.0.1 8443 "$user:$password" \
  "$tmp/root/web" "$tmp/progress" "$tmp/stop" 16 120 >"$tmp/load.out" 2>&1 &
load=$!
pids+=("$load")
wait_for 60 at_least 'min([d["served"].get(s, 0) for s in ("10.77.1.2:7878", "10.77.2.2:7878")])' 50 \
  || { echo "nginx-test: the load did not reach both instances"; cat "$tmp/progress" "$tmp/load.out" 2>/dev/null; exit 1; }
before="$(progress 'd["answers"]')"
kill -TERM "${server_pid[2]}"
stopped_at=$SECONDS
wait_for 60 at_least 'd["answers"]' $((before + 2000)) || true
touch "$tmp/stop"
wait "$load" || true
status=0
wait "${server_pid[2]}" || status=$?
exit_seconds=$((SECONDS - stopped_at))
summary="$(tail -n 1 "$tmp/load.out")"
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$summary" "$1"; }
echo "nginx-test: load $(field 'd["answers"], "answers,", d["errors"], "errors, served", d["served"]') in $((SECONDS - started)) s"
check "every answer arrived whole (200, exact body)" '[ "$(field "d[\"errors\"]")" -eq 0 ] || { field "d[\"first_errors\"]"; false; }'
check "the load went on after the stop ($before answers before it)" '[ "$(field "d[\"answers\"]")" -ge $((before + 1000)) ]'
check "the stopped instance exited with status 0 (got $status, after ${exit_seconds} s) and wrote nothing" \
  '[ "$status" -eq 0 ] && [ ! -s "$tmp/server2.out" ]'

# The failed-login limit counts 401s only: 30 missing files of a logged-in user are not
# limited; wrong passwords soon get 429, logged with the client's address.
missing=""
for i in $(seq 1 30); do missing+="$(code -u "$user:$password" "https://127.0.0.1:8443/web/missing-$i.txt") "; done
after="$(code -u "$user:$password" https://127.0.0.1:8443/)"
check "30 missing files of a logged-in user are 404s, not limited (then / gets $after)" \
  '[ "$missing" = "$(printf "404 %.0s" $(seq 1 30))" ] && [ "$after" = 200 ]'
# On one connection, so that even a slow machine tries faster than the 2 a second let through.
urls=()
for i in $(seq 1 60); do urls+=(-o /dev/null https://127.0.0.1:8443/); done
codes="$(request -u "$user:wrong" -w '%{http_code} ' "${urls[@]}")"
check "wrong passwords are limited (401 first, then 429)" '[[ "$codes" == 401\ * ]] && [[ "$codes" == *\ 429\  ]]'
check "the error log names the client for a ban" \
  'grep "limiting requests" "$tmp/error.log" | grep "zone \"postern_failed_logins\"" | grep "client: 10.77.9.1," >/dev/null'
# nginx cannot refuse a request for earlier failures: the right password still passes.
check "the right password still gets 200 (got $(code -u "$user:$password" https://127.0.0.1:8443/))" \
  '[ "$(code -u "$user:$password" https://127.0.0.1:8443/)" = 200 ]'

if [ $failures -ne 0 ]; then
  echo "nginx-test: $failures check(s) failed" >&2
  tail -n 20 "$tmp/error.log" >&2
  exit 1
fi
echo "nginx-test: passed"
