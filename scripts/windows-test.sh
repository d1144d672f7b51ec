#!/usr/bin/env bash
# Runs the library's test program of the Windows cross build
# (BUILD_DIR/tessel_tests.exe, built by scripts/build-windows.sh) under
# Wine, all tests in one process, with GoogleTest's own output. Wine gets a
# prefix of its own inside the build folder (BUILD_DIR/wine, made on the
# first run, about 7 s), so nothing of the user's ~/.wine is touched. The
# tests start their own loopback trading servers on 127.0.0.1 and make their
# own TLS certificates, as on Linux.
#
#   scripts/windows-test.sh [BUILD_DIR] [GTEST_ARGS...]   (default build-win)
#
# Exits with the test program's status.
set -euo pipefail

build_dir=${1:-build-win}
shift || true
program="$build_dir/tessel_tests.exe"
if [ ! -f "$program" ]; then
  echo "windows-test: $program is missing; build it with make windows" >&2
  exit 2
fi

export WINEPREFIX="$(cd "$build_dir" && pwd)/wine"
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test: making the Wine prefix $WINEPREFIX"
  # Wine says on stderr that it has no 32-bit half; the tests need none.
  wineboot -i >/dev/null 2>&1
fi

# Tests that cannot hold under Wine, each with the reason. Everything else
# runs.
excluded=(
)
filter="*"
if [ ${#excluded[@]} -gt 0 ]; then
  filter="-$(IFS=:; echo "${excluded[*]}")"
fi

echo "windows-test: running $program under $(wine --version 2>/dev/null)"
status=0
timeout "${WINDOWS_TEST_TIMEOUT:-1800}" wine "$program" --gtest_filter="$filter" "$@" || status=$?
exit $status
