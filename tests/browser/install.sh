#!/usr/bin/env bash
# Installs what the browser test needs: Debian's chromium and firefox-esr (and Node.js with npm
# if missing), then playwright-core at the version pinned in package-lock.json.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

export DEBIAN_FRONTEND=noninteractive
need=()
[ -x /usr/bin/chromium ] || need+=(chromium)
[ -x /usr/bin/firefox-esr ] || need+=(firefox-esr)
command -v node >/dev/null 2>&1 || need+=(nodejs)
command -v npm >/dev/null 2>&1 || need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi

npm ci --prefix "$here" --no-audit --no-fund --loglevel=error
