#!/usr/bin/env bash
# Builds the image of deploy/Containerfile with podman (or buildah), no registry needed: the
# build context is a root file system of the release binary, the libraries ldd names for it
# and ./web.
#
#   bash deploy/container-image.sh [IMAGE [BINARY]]
#     IMAGE   default localhost/postern:latest
#     BINARY  default build/release/postern (built with `make all` when missing)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
image="${1:-localhost/postern:latest}"
binary="${2:-$repo/build/release/postern}"

if [ ! -x "$binary" ]; then make -s -C "$repo" all; fi
context="$(mktemp -d)"
trap 'rm -rf "$context"' EXIT
rootfs="$context/rootfs"

install -D -m 0755 "$binary" "$rootfs/usr/bin/postern"
# Every library the dynamic loader resolves, and the loader itself, at the same paths.
libraries="$(ldd "$binary" | grep -o '/[^ ]*' || true)"
[ -n "$libraries" ] || { echo "container-image: ldd names no library for $binary" >&2; exit 1; }
for library in $libraries; do
  cp -L --parents "$library" "$rootfs/"
done
install -d -m 0755 "$rootfs/srv/postern/web"
cp -R "$repo/web/." "$rootfs/srv/postern/web/"
chmod -R u=rwX,go=rX "$rootfs/srv"
cp "$here/Containerfile" "$context/Containerfile"

if command -v podman >/dev/null; then
  podman build --pull=never --quiet -t "$image" -f "$context/Containerfile" "$context" >/dev/null
elif command -v buildah >/dev/null; then
  buildah bud --pull=never --quiet -t "$image" -f "$context/Containerfile" "$context" >/dev/null
else
  echo "container-image: needs podman or buildah" >&2; exit 1
fi
echo "container-image: built $image"
