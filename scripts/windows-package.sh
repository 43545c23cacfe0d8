#!/usr/bin/env bash
# scripts/windows-package.sh [WINDOWS_BUILD_DIR] [VERSION]
# Packs the module that scripts/windows-build.sh built into WINDOWS_BUILD_DIR (default
# build-windows/) into WINDOWS_BUILD_DIR/qvaudit-VERSION.msi with Debian's wixl, from
# packaging/windows/qvaudit.wxs and the installer's custom actions (qvaudit_setup.dll).
# VERSION defaults to the VERSION file's; a test gives another to make an upgrade. Installs
# wixl (msitools) when missing (run as root). Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-windows}
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
version=${2:-$(head -n 1 "$root/VERSION")}

if ! dpkg -s wixl msitools >/dev/null 2>&1; then
  echo "windows-package: installing wixl msitools" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends wixl msitools >/dev/null
fi
for f in wmt_qvaudit.dll qvaudit_setup.dll; do
  [[ -f "$dir/bin/$f" ]] || { echo "windows-package: $dir/bin/$f is missing (scripts/windows-build.sh)" >&2; exit 1; }
done
# The package carries the programs without their debugging sections; wixl takes its sources
# relative to the descriptor, so both sit in one staging folder.
stage="$dir/msi"
rm -rf "$stage"
mkdir -p "$stage"
cp "$root/packaging/windows/qvaudit.wxs" "$stage/"
for f in wmt_qvaudit.dll qvaudit_setup.dll; do
  x86_64-w64-mingw32-strip --strip-debug -o "$stage/$f" "$dir/bin/$f"
done
package="$dir/qvaudit-$version.msi"
(cd "$stage" && wixl -a x64 -D Version="$version" -D Module=wmt_qvaudit.dll -D Setup=qvaudit_setup.dll \
   -o "$package" qvaudit.wxs)
echo "$package"
