#!/usr/bin/env bash
# scripts/windows-build.sh [BUILD_DIR]
# Builds the Windows module (wmt_qvaudit.dll) and the Windows qvhost.exe and qvlog.exe with
# mingw-w64 into BUILD_DIR (default build-windows/), and its Windows Installer package
# BUILD_DIR/qvaudit-VERSION.msi (scripts/windows-package.sh), against the real Windows headers and a
# static OpenSSL cross-built once from Debian's source and kept in $QV_WIN_CACHE
# (default /var/cache/qvaudit). Installs mingw-w64 and Wine when missing (run as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-windows}
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
cache=${QV_WIN_CACHE:-/var/cache/qvaudit}
ssl="$cache/openssl-mingw"
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

install_packages() {
  local packages=(cmake make perl mingw-w64 wine64 wine wixl msitools) missing=() p
  for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "windows-build: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Debian's OpenSSL source through deb-src entries that mirror the machine's own deb entries and
# live only as long as the download; the .orig tarball is all we need, so a missing .dsc or
# Debian tarball is not an error. The package lists are restored afterwards.
fetch_openssl_source() {
  local src="$cache/src" list=/etc/apt/sources.list.d/qvaudit-deb-src
  mkdir -p "$src"
  if ! ls "$src"/openssl_*.orig.tar.gz >/dev/null 2>&1; then
    echo "windows-build: fetching Debian's OpenSSL source" >&2
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list.sources"
    fi
    if [[ -f /etc/apt/sources.list ]]; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$list.list"
    fi
    trap 'rm -f "$list.sources" "$list.list"' EXIT
    apt-get update -qq >/dev/null 2>&1 || true
    (cd "$src" && apt-get source --download-only -qq openssl >/dev/null 2>&1) || true
    rm -f "$list.sources" "$list.list"
    trap - EXIT
    apt-get update -qq >/dev/null 2>&1 || true
  fi
  ls "$src"/openssl_*.orig.tar.gz 2>/dev/null | sort -V | tail -n 1
}

build_openssl() {
  # One build at a time; a second caller waits and then finds the cache filled.
  exec 9>"$cache/openssl.lock"
  flock 9
  if [[ -f "$ssl/lib/libcrypto.a" && -f "$ssl/lib/libssl.a" && -f "$ssl/include/openssl/opensslv.h" ]]; then
    exec 9>&-
    return
  fi
  local tarball work tree
  tarball=$(fetch_openssl_source)
  [[ -n "$tarball" ]] || { echo "windows-build: no OpenSSL source could be fetched" >&2; exit 1; }
  echo "windows-build: cross-building static OpenSSL from $(basename "$tarball") (a few minutes, once)"
  work=$(mktemp -d "$cache/openssl-build.XXXXXX")
  tar -xzf "$tarball" -C "$work"
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  (cd "$tree" &&
   ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-tests no-module no-shared >/dev/null &&
   nice -n 10 make -j"$jobs" build_libs >"$work/make.log" 2>&1) ||
    { echo "windows-build: OpenSSL build failed, see $work/make.log" >&2; exit 1; }
  # Staged beside the cache and renamed into place, so an interrupted build is never mistaken
  # for a finished one.
  local stage="$ssl.new"
  rm -rf "$stage"
  mkdir -p "$stage/lib" "$stage/include"
  cp "$tree/libcrypto.a" "$tree/libssl.a" "$stage/lib/"
  cp -r "$tree/include/openssl" "$stage/include/"
  rm -rf "$ssl"
  mv "$stage" "$ssl"
  rm -rf "$work"
  exec 9>&-
}

install_packages
mkdir -p "$cache"
build_openssl
if [[ "${QV_WIN_OPENSSL_ONLY:-}" == 1 ]]; then
  exit 0
fi
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_OPENSSL_ROOT="$ssl" >/dev/null
nice -n 10 cmake --build "$dir" -j "$jobs" --target wmt_qvaudit.dll qvhost qvlog openssl_smoke qvaudit_setup
"$root/scripts/windows-package.sh" "$dir" >/dev/null
