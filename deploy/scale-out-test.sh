#!/usr/bin/env bash
# Three postern instances behind HAProxy with deploy/haproxy.cfg, each in a network namespace
# of its own (all traffic stays inside them). HAProxy terminates TLS as the example does, with
# a self-signed certificate made here, and plain HTTP is only redirected to it. Load runs
# over TLS through the balancer while one
# instance gets SIGTERM: every answer must arrive whole, all three must have served, the
# stopped one must exit with status 0, and the failed-login limit of the example must hold:
# it counts wrong passwords, not a logged-in user's requests for missing files. The site has
# no favicon.ico, which the health check must not need.
#
#   sudo bash deploy/scale-out-test.sh [path/to/postern]      (default build/release/postern)
#
# NETNS_PREFIX (default postern-so) names the namespaces: PREFIX-lb, PREFIX-1 .. PREFIX-3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$here/lib.sh"
binary="$(realpath "${1:-$here/../build/release/postern}")"
prefix="${NETNS_PREFIX:-postern-so}"
lb="$prefix-lb"
user=admin password='s3cret pass'

[ "$(id -u)" -eq 0 ] || { echo "scale-out: needs root (network namespaces)" >&2; exit 1; }
for tool in haproxy python3 curl ip openssl; do
  command -v $tool >/dev/null || { echo "scale-out: $tool is missing" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "scale-out: no binary at $binary (make all)" >&2; exit 1; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$lb" "$prefix-1" "$prefix-2" "$prefix-3"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT


# The served files: a page and a file large enough to be in flight when an instance is
# stopped. No favicon.ico: a site need not have one.
mkdir -p "$tmp/root/web"
cp "$here/../web/index.html" "$tmp/root/web/"
head -c 393216 /dev/urandom >"$tmp/root/web/big.bin"

# Balancer namespace joined to each instance's by a veth pair on 10.78.N.0/24.
for ns in "$lb" "$prefix-1" "$prefix-2" "$prefix-3"; do
  ip netns del "$ns" 2>/dev/null || true
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
for n in 1 2 3; do
  ip -n "$lb" link add "to$n" type veth peer name eth0 netns "$prefix-$n"
  ip -n "$lb" addr add "10.78.$n.1/24" dev "to$n"
  ip -n "$lb" link set "to$n" up
  ip -n "$prefix-$n" addr add "10.78.$n.2/24" dev eth0
  ip -n "$prefix-$n" link set eth0 up
done

declare -A server_pid
for n in 1 2 3; do
  (cd "$tmp/root" && exec ip netns exec "$prefix-$n" env -i BASIC_AUTH_USER="$user" BASIC_AUTH_PASSWORD="$password" \
     "$binary" >"$tmp/server$n.out" 2>&1) &
  server_pid[$n]=$!
  pids+=($!)
done
for n in 1 2 3; do
  wait_for 30 ip netns exec "$lb" curl -sf -o /dev/null -m 2 -u "$user:$password" "http://10.78.$n.2:7878/" \
    || { echo "scale-out: instance $n does not answer"; cat "$tmp/server$n.out"; exit 1; }
done

# A self-signed certificate for 127.0.0.1, in the one PEM file (certificate and key) that
# the example's bind line reads.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=postern-test \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>"$tmp/openssl.out" \
  || { cat "$tmp/openssl.out"; exit 1; }
cat "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/postern.pem"

# The example configuration with this test's addresses and certificate, the instance's name
# in each answer, and a statistics page for the test to read.
sed -e "s|192\\.0\\.2\\.1\\([123]\\):7878|10.78.\\1.2:7878|" \
    -e "s|^    bind :443 ssl crt /etc/haproxy/postern.pem |    bind 127.0.0.1:8443 ssl crt $tmp/postern.pem |" \
    -e 's|^    bind :80$|    bind 127.0.0.1:8080|' \
    -e 's|^    balance roundrobin$|&\n    http-response set-header x-served-by %[srv_name]|' \
    "$here/haproxy.cfg" >"$tmp/haproxy.cfg"
cat >>"$tmp/haproxy.cfg" <<'EOF'

frontend stats
    bind 127.0.0.1:8404
    stats enable
    stats uri /stats
EOF
for expected in 10.78.1.2:7878 10.78.3.2:7878 'bind 127.0.0.1:8443 ssl' 'bind 127.0.0.1:8080' x-served-by; do
  grep -qF -- "$expected" "$tmp/haproxy.cfg" || { echo "scale-out: deploy/haproxy.cfg no longer has the line for '$expected'"; exit 1; }
done
ip netns exec "$lb" haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.out" 2>&1 &
pids+=($!)

# Prints the status (UP, DOWN, ...) of one server from the statistics page.
server_status() {
  ip netns exec "$lb" curl -sf -m 2 'http://127.0.0.1:8404/stats;csv' | awk -F, -v s="$1" '$1 == "postern" && $2 == s { print $18 }'
}
all_up() { for s in postern1 postern2 postern3; do [ "$(server_status $s)" = UP ] || return 1; done; }
wait_for 30 all_up || { echo "scale-out: the balancer never saw all three instances up"; cat "$tmp/haproxy.out"; exit 1; }

# Prints one field of the load's progress file.
progress() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$tmp/progress" "$1" 2>/dev/null; }
at_least() { local v; v="$(progress "$1")" && [ -n "$v" ] && [ "$v" -ge "$2" ]; }

# Plain HTTP gets the redirect and no challenge; TLS with the certificate gets the page.
lb_curl() { ip netns exec "$lb" curl -s -m 5 --cacert "$tmp/cert.pem" "$@"; }
plain="$(lb_curl -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1:8080/web/x)"
tls_code="$(lb_curl -o "$tmp/tls_body" -w '%{http_code}' -u "$user:$password" https://127.0.0.1:8443/)"
unverified="$(lb_curl -o /dev/null -w '%{http_code}' --cacert /dev/null https://127.0.0.1:8443/ || true)"

started=$SECONDS
LOAD_CAFILE="$tmp/cert.pem" ip netns exec "$lb" python3 "$here/scale_out_load.py" 127.0.0.1 8443 "$user:$password" "$tmp/root/web" \
  "$tmp/progress" "$tmp/stop" 16 120 >"$tmp/load.out" 2>&1 &
load=$!
pids+=($load)

# Stop the second instance once the load is well under way (every instance has answered).
wait_for 60 at_least 'min([d["served"].get(s, 0) for s in ("postern1", "postern2", "postern3")])' 50 \
  || { echo "scale-out: the load did not reach all three instances"; cat "$tmp/progress" "$tmp/load.out" 2>/dev/null; exit 1; }
before="$(progress 'd["answers"]')"
kill -TERM "${server_pid[2]}"
stopped_at=$SECONDS
# Keep the load going until the balancer has marked the instance down and then a while more,
# so that requests cross every moment of the stop.
second_down() { [ "$(server_status postern2)" = DOWN ]; }
marked_down=no
wait_for 30 second_down && marked_down=yes
wait_for 40 at_least 'd["answers"]' $((before + 2000)) || true
touch "$tmp/stop"
wait "$load" || true

status=0
wait "${server_pid[2]}" || status=$?
exit_seconds=$((SECONDS - stopped_at))

summary="$(tail -n 1 "$tmp/load.out")"
echo "scale-out: load $(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["answers"], "answers,", d["errors"], "errors, served", d["served"])' "$summary") in $((SECONDS - started)) s"

failures=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; failures=$((failures + 1)); fi; }
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$summary" "$1"; }
check "TLS is terminated with the certificate: / over https answered $tls_code" \
  '[ "$tls_code" = 200 ] && cmp -s "$tmp/tls_body" "$tmp/root/web/index.html"'
check "a client that does not trust the certificate gets no answer (got $unverified)" '[ "$unverified" = 000 ]'
check "plain HTTP is only redirected to https (got $plain)" '[[ "$plain" == "301 https://127.0.0.1"*"/web/x" ]]'
check "every answer arrived whole (200, exact body)" '[ "$(field "d[\"errors\"]")" -eq 0 ] || { field "d[\"first_errors\"]"; false; }'
check "the load went on after the stop ($before answers before it)" '[ "$(field "d[\"answers\"]")" -ge $((before + 1000)) ]'
check "all three instances served" '[ "$(field "min(d[\"served\"].get(s, 0) for s in (\"postern1\", \"postern2\", \"postern3\"))")" -gt 0 ]'
check "the stopped instance exited with status 0 (got $status, after ${exit_seconds} s) and wrote nothing" \
  '[ "$status" -eq 0 ] && [ ! -s "$tmp/server2.out" ]'
check "the balancer marked the stopped instance down (it took no new connection)" '[ $marked_down = yes ]'
check "the other instances still run" 'kill -0 "${server_pid[1]}" && kill -0 "${server_pid[3]}"'

# The health check holds no secret and needs no file: the site has no favicon.ico, yet all
# three were up, and the icon is postern's 404, not the balancer's 503.
icon="$(lb_curl -o /dev/null -w '%{http_code}' -m 5 -u "$user:$password" https://127.0.0.1:8443/favicon.ico)"
check "without favicon.ico every instance is up, the icon answered $icon" '[ "$icon" = 404 ]'
check "the health check sends no credentials" '! grep -i "^ *http-check send.*authorization" "$here/haproxy.cfg"'

# The failed-login limit counts wrong passwords only: a logged-in user asking for 30 missing
# files is not limited.
urls=()
for i in $(seq 1 30); do urls+=(-o /dev/null "https://127.0.0.1:8443/web/missing-$i.txt"); done
missing="$(lb_curl -w '%{http_code} ' -m 10 -u "$user:$password" "${urls[@]}")"
after="$(lb_curl -o /dev/null -w '%{http_code}' -m 5 -u "$user:$password" https://127.0.0.1:8443/)"
check "30 missing files of a logged-in user are 404s, not limited (then / gets $after)" \
  '[ "$missing" = "$(printf "404 %.0s" $(seq 1 30))" ] && [ "$after" = 200 ]'

# Wrong passwords from one address soon get 429, even a right one then.
# One curl for all, so that even a slow machine sends them well within the 10 s counted.
urls=()
for i in $(seq 1 25); do urls+=(-o /dev/null https://127.0.0.1:8443/); done
codes="$(lb_curl -w '%{http_code} ' -m 10 -u "$user:wrong" "${urls[@]}")"
after="$(lb_curl -o /dev/null -w '%{http_code}' -m 5 -u "$user:$password" https://127.0.0.1:8443/)"
check "failed logins are limited (401 first, then 429; a right password then gets $after)" \
  '[[ "$codes" == 401\ * ]] && [[ "$codes" == *\ 429\  ]] && [ "$after" = 429 ]'

if [ $failures -ne 0 ]; then
  echo "scale-out: $failures check(s) failed" >&2
  tail -n 20 "$tmp/haproxy.out" >&2
  exit 1
fi
echo "scale-out: passed"
