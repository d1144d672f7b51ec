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
# Then checks that the module's embedded type library agrees with what the
# object serves (quarnet4_tlb_check.exe), and proves the module the way its
# users drive it (scripts/windows-proof.sh: regsvr32, VBScript, JScript,
# an event client bound from type information, the example client), with
# the native loopback trading server of LINUX_BUILD (default build).
#
# Exits non-zero when any of these fails.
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
#
# Wine (8.0) ends a connection whose socket is closed with SO_LINGER on and
# time 0 in order (FIN) instead of resetting it, so a client never sees
# 10054 (connection reset) where the loopback server resets: these tests
# check what a reset does and get an orderly close instead.
excluded=(
  HttpChannel.FailuresReachTheirReport                       # its "reset" case
  TlsChannel.FailuresReachTheirReport                        # its "reset" case
  RequestFramework.OneShotSocketErrors                       # a reset after the answer
  LogonTest.SocketErrorMidAnswerStoresNoCookieOrServers      # a reset mid-answer
  OrderStreamTest.EveryOrderEndsInOneResultWhateverTheServerDoes  # resets with answers outstanding
  'PlainAndTls/OrderRequestsOverTransport.EveryFailureEndsInExactlyOneResult/*'  # resets mid-answer
  FeedTest.ClosedFeedTellsEveryListenerOnceThenReopens       # a feed reset
  PortfolioStreamTest.EndedStreamReportsOnceAndHoldsItsKeyUntilCancelled  # a stream reset
  # Every socket call under Wine is a round trip to its server process: the
  # 20000 one-byte TLS records of this answer take 6 to 10 s there, against
  # the test's 10 s wait for the channel's end.
  TlsChannel.AnswerInOnePieceAndInOneBytePiecesGivesTheSameResult
)
# Tests that need a process of their own (as ctest gives every test on
# Linux): they read process-wide state other tests change. Each runs alone
# after the rest.
#   Statistics.PeriodElapsedAtMostOncePerPeriod: the heartbeat mark starts
#   at 0 only in a fresh process.
alone=(
  Statistics.PeriodElapsedAtMostOncePerPeriod
)
filter="-$(IFS=:; echo "${excluded[*]}:${alone[*]}")"

# The tests that run the example client need the module registered where
# Wine's component runtime finds it: the client registers it for the user
# only, and this Wine does not look there (HKEY_CLASSES_ROOT lacks
# HKCU\Software\Classes), so it is registered for the machine first.
if [ -f "$build_dir/quarnet4.dll" ]; then
  (cd "$build_dir" && wine regsvr32 /s quarnet4.dll) || { echo "windows-test: regsvr32 quarnet4.dll failed" >&2; exit 1; }
fi

echo "windows-test: running $program under $(wine --version 2>/dev/null)"
status=0
limit=${WINDOWS_TEST_TIMEOUT:-1800}
timeout "$limit" wine "$program" --gtest_filter="$filter" "$@" || status=$?
for test in "${alone[@]}"; do
  timeout "$limit" wine "$program" --gtest_filter="$test" "$@" || status=$?
done
echo "windows-test: left out under Wine (see scripts/windows-test.sh): ${excluded[*]}"

echo "windows-test: the type library against the module"
(cd "$build_dir" && timeout "$limit" wine ./quarnet4_tlb_check.exe quarnet4.dll) || status=$?
wineserver -k 2>/dev/null || true

echo "windows-test: the module driven under Wine"
"$(dirname "$0")/windows-proof.sh" "$build_dir" "${LINUX_BUILD:-build}" || status=$?
exit $status
