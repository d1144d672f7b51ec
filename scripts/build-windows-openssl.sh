#!/usr/bin/env bash
# Builds a static OpenSSL (libssl.a, libcrypto.a and its headers) for 64-bit
# Windows with mingw-w64, once, and caches it under the Windows build
# folder. The distribution ships no OpenSSL for mingw, so the sources are
# its own openssl source package, fetched through apt's source download.
#
#   scripts/build-windows-openssl.sh [BUILD_DIR]      (default build-win)
#
# The result is BUILD_DIR/openssl/install/{include,lib64}; a second run that
# finds BUILD_DIR/openssl/install/lib64/libssl.a does nothing. The source
# entries are derived from the machine's own Debian entries (each `deb` one
# of this release becomes a `deb-src` one) and kept in a private apt
# configuration under BUILD_DIR/openssl/apt, so the system's sources,
# package lists and cache stay as they are. Only the upstream tarball
# (openssl_<version>.orig.tar.*) is used: it is all the build needs, and it
# is what arrives when the package's Debian-side files do not.
#
# Needs the build and windows groups of scripts/install-deps.sh (make,
# mingw-w64's g++, perl).
set -euo pipefail

build_dir=${1:-build-win}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
root="$build_dir/openssl"
prefix="$root/install"
cross=x86_64-w64-mingw32-
jobs=${JOBS:-$(nproc)}

if [ -f "$prefix/lib64/libssl.a" ] && [ -f "$prefix/lib64/libcrypto.a" ]; then
  echo "openssl for mingw64: cached in $prefix"
  exit 0
fi

for tool in "${cross}gcc-posix" "${cross}windres" perl make apt-get; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-windows-openssl: $tool is missing (scripts/install-deps.sh build windows)" >&2
    exit 1
  fi
done

# The private apt configuration: the derived deb-src entries, their lists
# and the download folder.
apt_dir="$root/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$root/download"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$codename" ]; then
  echo "build-windows-openssl: /etc/os-release names no release (VERSION_CODENAME)" >&2
  exit 1
fi

# One-line entries: "deb [options] URI SUITE COMPONENT...".
derive_one_line() {
  awk -v release="$codename" '
    $1 == "deb" {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      suite = $(i + 1)
      if (suite == release || index(suite, release "-") == 1 || index(suite, release "/") == 1) {
        sub(/^deb/, "deb-src"); print
      }
    }' "$1"
}

# deb822 stanzas: a stanza whose Types holds deb and whose Suites are this
# release's is copied with Types: deb-src.
derive_deb822() {
  awk -v release="$codename" '
    function flush() {
      if (n > 0 && is_deb && of_release) {
        for (j = 1; j <= n; j++) {
          if (lines[j] ~ /^Types:/) print "Types: deb-src"; else print lines[j]
        }
        print ""
      }
      n = 0; is_deb = 0; of_release = 0
    }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    {
      lines[++n] = $0
      if ($1 == "Types:") { for (k = 2; k <= NF; k++) if ($k == "deb") is_deb = 1 }
      if ($1 == "Suites:") {
        for (k = 2; k <= NF; k++)
          if ($k == release || index($k, release "-") == 1 || index($k, release "/") == 1) of_release = 1
      }
    }
    END { flush() }' "$1"
}

: >"$apt_dir/sources.list"
: >"$apt_dir/sources.list.d/derived.sources"
if [ -f /etc/apt/sources.list ]; then derive_one_line /etc/apt/sources.list >>"$apt_dir/sources.list"; fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && derive_one_line "$f" >>"$apt_dir/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && derive_deb822 "$f" >>"$apt_dir/sources.list.d/derived.sources"
done
if [ ! -s "$apt_dir/sources.list" ] && [ ! -s "$apt_dir/sources.list.d/derived.sources" ]; then
  echo "build-windows-openssl: no Debian entry for $codename in /etc/apt to derive a deb-src entry from" >&2
  exit 1
fi

apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=true"
)

tarball() {
  find "$root/download" -maxdepth 1 -name 'openssl_*.orig.tar.*' ! -name '*.asc' | sort -V | tail -n 1
}

if [ -z "$(tarball)" ]; then
  echo "build-windows-openssl: fetching the openssl source package (deb-src entries derived from /etc/apt)"
  apt-get "${apt_options[@]}" update -qq
  # The Debian-side files of the newest version may fail to arrive while
  # its upstream tarball does; the tarball is all the build needs, so a
  # failure is judged by what arrived.
  if ! (cd "$root/download" && apt-get "${apt_options[@]}" source --download-only -qq openssl) \
    >"$root/download.log" 2>&1; then
    echo "build-windows-openssl: not every file of the source package arrived (see $root/download.log)"
  fi
fi
src_tarball=$(tarball)
if [ -z "$src_tarball" ]; then
  echo "build-windows-openssl: the openssl upstream tarball did not arrive" >&2
  exit 1
fi

src="$root/src"
rm -rf "$src"
mkdir -p "$src"
tar -xf "$src_tarball" -C "$src" --strip-components=1
echo "build-windows-openssl: building $(basename "$src_tarball") for mingw64 with $jobs jobs"
start=$(date +%s)
(
  cd "$src"
  # The posix flavour of the cross compiler, as the project's toolchain
  # file uses; the static libraries then need no runtime DLL.
  CC="${cross}gcc-posix" AR="${cross}ar" RANLIB="${cross}ranlib" RC="${cross}windres" \
    ./Configure mingw64 no-shared no-tests no-module --prefix="$prefix" --libdir=lib64 >"$root/configure.log" 2>&1
  make -j "$jobs" build_libs >"$root/build.log" 2>&1
  make install_dev >"$root/install.log" 2>&1
) || {
  echo "build-windows-openssl: the build failed; see $root/configure.log, build.log, install.log" >&2
  exit 1
}
rm -rf "$src"
echo "build-windows-openssl: done in $(($(date +%s) - start)) s: $prefix/lib64/libssl.a, libcrypto.a"
