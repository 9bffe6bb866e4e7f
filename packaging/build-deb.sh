#!/usr/bin/env bash
# Builds the Debian package of postern with dpkg's own tools (`make deb` runs it):
#
#   bash packaging/build-deb.sh BUILD_DIR OUT_DIR
#
# BUILD_DIR holds the built binary `postern` (the hardened build of `make deb`). The tree is
# staged by `make install PREFIX=/usr`, the binary stripped, the manual page, changelog,
# copyright and lintian overrides added; dpkg-shlibdeps finds the library dependencies,
# dpkg-gencontrol writes the control file from packaging/debian/{control,changelog}, and
# dpkg-deb writes OUT_DIR/postern_<version>_<arch>.deb with every file owned by root.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
[ -x "$build/postern" ] || { echo "build-deb: $build/postern is not built" >&2; exit 1; }
for tool in dpkg-deb dpkg-gencontrol dpkg-shlibdeps dpkg-parsechangelog strip gzip; do
  command -v "$tool" >/dev/null || { echo "build-deb: $tool is missing (apt-get install dpkg-dev binutils)" >&2; exit 1; }
done

work="$out/deb"
root="$work/root"
rm -rf "$work"
mkdir -p "$work/debian"
cp "$repo/packaging/debian/control" "$repo/packaging/debian/changelog" "$work/debian/"
# Every date in the package is the changelog's, so two builds of one tree are the same bytes.
SOURCE_DATE_EPOCH="$(cd "$work" && dpkg-parsechangelog -STimestamp)"
export SOURCE_DATE_EPOCH
umask 022

# `-o all`: the binary in BUILD_DIR is taken as made, not rebuilt as the plain release.
make -s -C "$repo" -o all install PREFIX=/usr DESTDIR="$root" RELEASE="$build"
# The administrator's served files: the maintainer script creates the folder, dpkg owns none of it.
rm -r "$root/srv"

strip --remove-section=.comment --remove-section=.note "$root/usr/bin/postern"
doc="$root/usr/share/doc/postern"
install -m 0644 "$repo/packaging/debian/copyright" "$doc/copyright"
gzip -9n <"$repo/packaging/debian/changelog" >"$doc/changelog.gz"
install -D -m 0644 "$repo/packaging/debian/lintian-overrides" "$root/usr/share/lintian/overrides/postern"

# Modes as dpkg should record them, whatever the checkout's were.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/postern" "$root/usr/sbin/postern-credentials"
# systemd reads the credentials as root before the start; nobody else needs this folder.
chmod 0700 "$root/etc/postern"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

install -d -m 0755 "$root/DEBIAN"
for script in postinst prerm postrm; do
  install -m 0755 "$repo/packaging/debian/$script" "$root/DEBIAN/$script"
done
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
(cd "$work" && dpkg-shlibdeps -Tdebian/substvars root/usr/bin/postern \
  && dpkg-gencontrol -ppostern -Proot -Tdebian/substvars)
touch -d "@$SOURCE_DATE_EPOCH" "$root"

dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
version="$(cd "$work" && dpkg-parsechangelog -SVersion)"
echo "$out/postern_${version}_$(dpkg --print-architecture).deb"
