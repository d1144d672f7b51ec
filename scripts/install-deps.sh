#!/usr/bin/env bash
# Installs, from the distribution's packages (Debian and its derivatives:
# dpkg and apt), what the named groups need and this machine does not have
# yet. It prints the packages before it installs them; with
# TESSEL_NO_INSTALL=1 it only prints what is missing and installs nothing.
#
#   scripts/install-deps.sh GROUP...
#
# Groups:
#   build  compiler, CMake, Ninja and OpenSSL headers: the library,
#          the automation server module, the examples and the demo
#   test   GoogleTest and the locale sources (a test compiles a locale
#          with a decimal comma); the sanitizer runtimes come with g++
#   bench  Google Benchmark and zlib (the comparison)
#   fuzz   clang with its fuzzer and sanitizer runtimes
#   windows  the 64-bit Windows cross build: mingw-w64's g++ (posix
#          threads), its tools (widl), perl for OpenSSL's configuration
#          (scripts/build-windows-openssl.sh), GoogleTest's sources (built
#          with the cross compiler) and Wine to run the result
#
# Safe to run again: it installs nothing when everything is present.
set -euo pipefail

[ $# -gt 0 ] || set -- build

packages=()
for group in "$@"; do
  case "$group" in
    build) packages+=(make g++ cmake ninja-build pkg-config libssl-dev) ;;
    test) packages+=(googletest libgtest-dev libgmock-dev locales) ;;
    bench) packages+=(libbenchmark-dev zlib1g-dev) ;;
    fuzz) packages+=(clang) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools perl googletest wine wine64) ;;
    *)
      echo "install-deps: unknown group $group (build, test, bench, fuzz, windows)" >&2
      exit 2
      ;;
  esac
done

have_dpkg=0
if command -v dpkg-query >/dev/null && command -v apt-get >/dev/null; then have_dpkg=1; fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# The fuzzer runtime's package is named after clang's major version
# (libclang-rt-N-dev; older releases ship it in libclang-common-N-dev). It
# is needed only when clang cannot link a fuzz target yet.
fuzzer_runtime_package() {
  local major=""
  if command -v clang >/dev/null; then
    major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
  else
    # Not installed yet: the version apt would install.
    major=$(apt-cache policy clang 2>/dev/null | sed -n 's/^ *Candidate: *\([0-9]*:\)\{0,1\}\([0-9]*\).*/\2/p')
  fi
  [ -n "$major" ] || return 0
  local name
  for name in "libclang-rt-$major-dev" "libclang-common-$major-dev"; do
    if apt-cache show "$name" >/dev/null 2>&1; then
      echo "$name"
      return 0
    fi
  done
}

fuzzer_links() {
  command -v clang++ >/dev/null || return 1
  local dir
  dir=$(mktemp -d)
  printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
    >"$dir/f.cc"
  local ok=1
  clang++ -fsanitize=fuzzer,address,undefined "$dir/f.cc" -o "$dir/f" >/dev/null 2>&1 && ok=0
  rm -rf "$dir"
  return $ok
}

if [ $have_dpkg -eq 0 ]; then
  echo "install-deps: no dpkg/apt here; install these (or your system's equivalents) yourself:" >&2
  echo "  ${packages[*]}" >&2
  exit 0
fi

want_fuzz=0
for group in "$@"; do [ "$group" = fuzz ] && want_fuzz=1; done
if [ $want_fuzz -eq 1 ] && ! fuzzer_links; then
  runtime=$(fuzzer_runtime_package)
  if [ -n "$runtime" ]; then
    packages+=("$runtime")
  else
    echo "install-deps: no package with clang's fuzzer runtime found; the fuzz build may fail" >&2
  fi
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "${TESSEL_NO_INSTALL:-}" = 1 ]; then
  echo "install-deps: TESSEL_NO_INSTALL=1, not installing these missing packages: ${missing[*]}" >&2
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: for '$*' this machine lacks: ${missing[*]}"
echo "install-deps: running ${SUDO:+sudo }apt-get update and apt-get install (set TESSEL_NO_INSTALL=1 to skip)"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
