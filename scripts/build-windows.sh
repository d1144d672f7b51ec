#!/usr/bin/env bash
# The 64-bit Windows cross build (mingw-w64, cmake/toolchains/): configures
# BUILD_DIR with the toolchain and the static OpenSSL that
# scripts/build-windows-openssl.sh cached there (and GoogleTest from the
# distribution's sources, see cmake/cross_googletest.cmake), then builds the
# library, the loopback trading server program, the library's test program
# tessel_tests.exe, quarnet4.dll with its embedded type library, the
# type-library check, the example client and the event client, which
# scripts/windows-test.sh runs under Wine. It changes nothing in the Linux
# build.
#
#   scripts/build-windows.sh [BUILD_DIR]      (default build-win)
#
# Exits non-zero when a target that must compile does not; the others only
# report. Each target's compiler output is in BUILD_DIR/logs/<target>.log.
set -euo pipefail

build_dir=${1:-build-win}
jobs=${JOBS:-$(nproc)}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# Built whole for Windows already: a failure here is a regression. Lowest
# layer first.
required=(platform tessel_core tessel_core_headers tessel_answers tessel_answers_headers tessel_transport
  tessel_transport_headers tessel_session tessel_session_headers tessel_market tessel_market_headers tessel_orders
  tessel_orders_headers tessel_portfolio tessel_portfolio_headers tessel_periphery tessel_periphery_headers tessel
  testing_market testing_support_core loopback_trading_server tessel_tests comrt quarnet4_core quarnet4 quarnet4_tlb_check
  example_client event_client)
# Targets that do not build for Windows yet: each is tried and reported
# without failing the run. None today. (comrt here is the small static
# library of helpers the module links; the Linux stand-in for the system's
# component runtime is not built for Windows.)
pending=()

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DOPENSSL_ROOT_DIR="$(cd "$build_dir" && pwd)/openssl/install" \
  -DTESSEL_BUILD_TESTS=ON -DTESSEL_BUILD_EXAMPLES=ON -DTESSEL_INSTALL=OFF >/dev/null

logs="$build_dir/logs"
mkdir -p "$logs"

# Builds one target into its log; on failure prints how many of the
# target's own sources failed and the distinct first errors among them (a
# target that fails only through the targets it needs says so).
build_target() {
  local target=$1 log="$logs/$1.log"
  if cmake --build "$build_dir" -j "$jobs" --target "$target" -- -k 0 >"$log" 2>&1; then
    return 0
  fi
  awk -v root="$source_dir/" -v own="/$target.dir/" '
    /^FAILED: / { failed = index($0, own) > 0; if (failed) count++; next }
    failed && /(error|fatal error):/ {
      line = $0; sub(root, "", line); errors[line] = 1; failed = 0
    }
    END {
      if (count == 0) { print "      (its own sources compile; it waits for the targets it needs)"; exit }
      print "      " count (count == 1 ? " of its sources fails" : " of its sources fail") ", first errors:"
      for (line in errors) print "      " line
    }' "$log"
  return 1
}

status=0
built=()
echo "windows: building in $build_dir with $jobs jobs"
for target in "${required[@]}"; do
  if errors=$(build_target "$target"); then
    echo "  built    $target"
    built+=("$target")
  else
    echo "  FAILED   $target (must build; see $logs/$target.log)"
    echo "$errors"
    status=1
  fi
done
for target in "${pending[@]}"; do
  if errors=$(build_target "$target"); then
    echo "  built    $target"
    built+=("$target")
  else
    echo "  not yet  $target:"
    echo "$errors"
  fi
done

echo "windows: ${#built[@]} of $((${#required[@]} + ${#pending[@]})) targets built: ${built[*]:-none}"
exit $status
