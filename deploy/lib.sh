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
