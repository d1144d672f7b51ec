#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the
# benchmarks and the fuzzers need and this machine does not have yet.
# Safe to run again: it installs nothing when everything is present.
set -euo pipefail

packages=(
  make g++ clang lld libclang-rt-14-dev   # compilers, sanitizer and fuzzer runtimes
  cmake ninja-build pkg-config
  libssl-dev openssl                      # TLS client and the test server's certificates
  libboost-dev                            # string algorithms, lexical_cast, date_time (headers)
  googletest libgtest-dev libgmock-dev    # tests
  libbenchmark-dev zlib1g-dev             # benchmarks (zlib is the comparison)
  locales                                 # locale sources: a test compiles one with a decimal comma
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
