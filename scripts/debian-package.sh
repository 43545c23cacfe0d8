#!/usr/bin/env bash
# scripts/debian-package.sh [BUILD_DIR] [OUT_DIR]
# Builds the receiver with Debian's build flags into BUILD_DIR (default build-deb/) and packs
# qvreceiver_VERSION_amd64.deb into OUT_DIR (default BUILD_DIR): the program, its systemd unit,
# the default settings file (a configuration file), the manual page and the maintainer scripts of
# packaging/debian. Its dependencies are Debian's libraries by name (dpkg-shlibdeps). Installs what
# it needs from Debian's packages when missing (run as root). Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-deb}
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
out=${2:-$dir}
case "$out" in /*) ;; *) out="$root/$out" ;; esac
here="$root/packaging/debian"
version=$(head -n 1 "$root/VERSION")

"$root/scripts/setup.sh"
missing=()
for p in dpkg-dev adduser init-system-helpers; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "debian-package: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's hardening (PIE, relro and bind-now, fortified functions, stack protector) and no
# search path of the build folder in the program.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=None -DQV_BENCH=OFF -DCMAKE_SKIP_RPATH=ON "${launcher[@]}" >/dev/null
nice -n 10 cmake --build "$dir" -j 2 --target qvreceiver >/dev/null

stage="$dir/qvreceiver-package"
rm -rf "$stage"
mkdir -p "$stage/DEBIAN" "$out"
install -D -m 0755 "$dir/bin/qvreceiver" "$stage/usr/sbin/qvreceiver"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/sbin/qvreceiver"
install -D -m 0644 "$here/qvreceiver.service" "$stage/lib/systemd/system/qvreceiver.service"
install -D -m 0644 "$here/qvreceiver.conf" "$stage/etc/qvreceiver/qvreceiver.conf"
install -d -m 0755 "$stage/usr/share/man/man8" "$stage/usr/share/doc/qvreceiver"
sed "s/@VERSION@/$version/g" "$here/qvreceiver.8" | gzip -9n >"$stage/usr/share/man/man8/qvreceiver.8.gz"
sed "s/@VERSION@/$version/g" "$here/changelog.in" | gzip -9n >"$stage/usr/share/doc/qvreceiver/changelog.gz"
install -m 0644 "$here/copyright" "$stage/usr/share/doc/qvreceiver/copyright"
chmod 0644 "$stage/usr/share/man/man8/qvreceiver.8.gz" "$stage/usr/share/doc/qvreceiver/changelog.gz"

# The libraries the program links, as the packages that hold them.
shlibs=$(mktemp -d)
mkdir "$shlibs/debian"
printf 'Source: qvreceiver\n\nPackage: qvreceiver\nArchitecture: amd64\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O -e"$stage/usr/sbin/qvreceiver" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
rm -rf "$shlibs"
[[ -n "$depends" ]] || { echo "debian-package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" "$here/control.in" >"$stage/DEBIAN/control"
echo /etc/qvreceiver/qvreceiver.conf >"$stage/DEBIAN/conffiles"
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$stage/DEBIAN/"
(cd "$stage" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
   sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

package="$out/qvreceiver_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$package" >/dev/null
echo "$package"
