# Helpers shared by the deploy checks; sourced, not run.

# Waits up to $1 seconds for the command after it to succeed. The limit is time, not tries:
# a command that itself takes a while (a systemctl call in a container) does not stretch it.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  while :; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# After `unshare ... bash "$0" --container DIR >"$tmp/console.txt" 2>&1 &` with that pid in
# $nspawn: waits until the container's systemd has booted, sets `leader` to the container's
# PID 1 as this host sees it and `state` to the boot state. $1 names the check in messages.
boot_container() {
  local label=$1 p
  leader=
  # The container's PID 1 is a child of nspawn; its comm reads systemd once it booted.
  find_leader() {
    for p in $(pgrep -P "$nspawn"); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && { leader=$p; return 0; }
    done
    return 1
  }
  wait_for 60 find_leader || { echo "$label: the container did not start"; cat "$tmp/console.txt"; exit 1; }
  wait_for 60 test -S "/proc/$leader/root/run/systemd/private" || true
  state="$(timeout 180 nsenter -t "$leader" -a systemctl is-system-running --wait 2>"$tmp/state.err" || true)"
  if [ "$state" != running ] && [ "$state" != degraded ]; then
    echo "$label: systemd did not finish booting (state '$state')"
    cat "$tmp/state.err"
    tail -n 30 "$tmp/console.txt"
    exit 1
  fi
  echo "$label: systemd booted ($state)"
}
