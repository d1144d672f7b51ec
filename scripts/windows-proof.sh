#!/usr/bin/env bash
# Proves the Windows build of the automation server the way its users use
# it, under Wine: registers quarnet4.dll with regsvr32 and checks what it
# wrote, drives the object from VBScript and JScript (cscript), binds its
# events from its type information (event_client.exe), runs the example
# client's demo, unregisters and checks that every key is gone, then does
# the same for the per-user registration (regsvr32 /n /i:user). The
# trading server is the bundled loopback server, run natively on
# 127.0.0.1 at a port the system picks.
#
#   scripts/windows-proof.sh BUILD_WIN [LINUX_BUILD]
#
# BUILD_WIN holds quarnet4.dll, event_client.exe and example_client.exe
# (the Windows build, configured with TESSEL_BUILD_EXAMPLES=ON; they are
# brought up to date first); LINUX_BUILD (default build) the native
# loopback_trading_server, built there when missing. The Wine prefix is
# made afresh in BUILD_WIN/wine-proof; each step's output is in
# BUILD_WIN/wine-proof-logs/. Prints one line per step (the clients'
# own lines indented below it) and exits non-zero when a step fails.
# It ends only what it started: the loopback server by its PID and the
# prefix's own wineserver.
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/windows-proof.sh BUILD_WIN [LINUX_BUILD]" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_win=$(cd "$1" 2>/dev/null && pwd) || { echo "windows-proof: no folder $1" >&2; exit 2; }
linux_build=${2:-$source_dir/build}
export WINEPREFIX=$build_win/wine-proof
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
logs=$build_win/wine-proof-logs
step_timeout=${PROOF_STEP_TIMEOUT:-180}

failures=0
steps=0
server_pid=""

pass() { steps=$((steps + 1)); echo "ok   $*"; }
fail() { steps=$((steps + 1)); failures=$((failures + 1)); echo "FAIL $*"; }

cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a Windows program under Wine with a time limit; its output goes to
# the log named, and is shown indented. Wine's own notices on stderr go to
# the log only.
run_wine() {
  local log=$1
  shift
  timeout -k 10 "$step_timeout" wine "$@" >"$logs/$log.out" 2>"$logs/$log.err"
  local status=$?
  tr -d '\r' <"$logs/$log.out" | sed 's/^/    /'
  return $status
}

# The windows form of a path, for Wine's programs.
winpath() { winepath -w "$1" 2>/dev/null; }

# ---- the files ----

mkdir -p "$logs"
rm -f "$logs"/*
dll=$build_win/quarnet4.dll
windows_targets=(quarnet4 event_client example_client)
if [ -f "$build_win/build.ninja" ]; then
  # Brings them up to date; the two programs are built with the examples
  # (TESSEL_BUILD_EXAMPLES=ON).
  cmake --build "$build_win" --target "${windows_targets[@]}" >"$logs/windows-build.log" 2>&1 ||
    echo "note: building ${windows_targets[*]} in $build_win failed (see $logs/windows-build.log)"
fi
missing=()
for f in "$dll" "$build_win/event_client.exe" "$build_win/example_client.exe"; do
  [ -f "$f" ] || missing+=("$f")
done
for tool in wine wineserver wineboot winepath timeout iconv; do
  command -v "$tool" >/dev/null || missing+=("the program $tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  fail "the Windows build and Wine: missing ${missing[*]}"
  exit 1
fi
server_bin=$linux_build/loopback_trading_server
if [ ! -x "$server_bin" ] && [ -f "$linux_build/build.ninja" ]; then
  cmake --build "$linux_build" --target loopback_trading_server >"$logs/loopback-build.log" 2>&1
fi
if [ ! -x "$server_bin" ]; then
  fail "the native loopback_trading_server: not in $linux_build (make build, or give LINUX_BUILD)"
  exit 1
fi
pass "files: $dll, event_client.exe, example_client.exe, $server_bin"

# ---- the fixed GUIDs, from the server's public header ----

header=$source_dir/server/include/quarnet4/kvserver.h
# The braced GUID in the comment line above the definition of $1.
guid_of() {
  awk -v name="$1" '
    match($0, /\{[0-9A-Fa-f]+-[0-9A-Fa-f-]+\}/) && RLENGTH == 38 { last = substr($0, RSTART, RLENGTH); next }
    index($0, " " name " =") { print toupper(last); exit }' "$header"
}
clsid=$(guid_of CLSID_KvServer)
libid=$(guid_of LIBID_QuarNET4Lib)
iids=("$(guid_of IID_IKvServer)" "$(guid_of IID_IQuarNetVersion)" "$(guid_of DIID__IKvClient)")
if [ -z "$clsid" ] || [ -z "$libid" ] || [ -z "${iids[0]}" ] || [ -z "${iids[1]}" ] || [ -z "${iids[2]}" ]; then
  fail "the class, library and interface GUIDs in $header"
  exit 1
fi

# ---- the prefix ----

# wineboot's status is not looked at: without the 32-bit half of Wine it
# fails on the 32-bit programs, which nothing here needs. It returns
# before the prefix is complete: wineserver -w waits for the set-up.
rm -rf "$WINEPREFIX"
timeout 300 wineboot -i >"$logs/wineboot.log" 2>&1
timeout 300 wineserver -w >>"$logs/wineboot.log" 2>&1
if [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/drive_c/windows/system32/cscript.exe" ]; then
  pass "Wine prefix $WINEPREFIX ($(wine --version 2>/dev/null))"
else
  fail "Wine prefix $WINEPREFIX (see $logs/wineboot.log)"
  exit 1
fi

# ---- the loopback trading server ----

"$server_bin" --tls-port 0 --plain-port 0 >"$logs/loopback-server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^tls port: \([0-9]*\).*/\1/p' "$logs/loopback-server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
login=$(sed -n 's/^login: //p' "$logs/loopback-server.log")
password=$(sed -n 's/^password: //p' "$logs/loopback-server.log")
if [ -z "$port" ] || [ -z "$login" ]; then
  fail "loopback trading server (see $logs/loopback-server.log)"
  exit 1
fi
pass "loopback trading server, pid $server_pid, TLS logon on 127.0.0.1:$port as $login"

# ---- registry snapshots ----

# The keys registration writes, under a hive's Software\Classes.
class_keys=("QuarNET4.KvServer" "QuarNET4.KvServer\\CLSID" "QuarNET4.KvServer\\CurVer"
  "QuarNET4.KvServer.1" "QuarNET4.KvServer.1\\CLSID"
  "CLSID\\$clsid" "CLSID\\$clsid\\ProgID" "CLSID\\$clsid\\VersionIndependentProgID"
  "CLSID\\$clsid\\Programmable" "CLSID\\$clsid\\InprocServer32" "CLSID\\$clsid\\TypeLib"
  "CLSID\\$clsid\\Version")
library_keys=("TypeLib\\$libid" "Interface\\${iids[0]}" "Interface\\${iids[1]}" "Interface\\${iids[2]}")

# Exports both hives' classes into $logs/<name>-<hive>.txt (UTF-8, no CR).
snapshot() {
  local name=$1 hive
  for hive in HKLM HKCU; do
    rm -f "$logs/$name-$hive.reg"
    wine reg export "$hive\\Software\\Classes" "$(winpath "$logs/$name-$hive.reg")" /y >/dev/null 2>&1
    iconv -f UTF-16 -t UTF-8 "$logs/$name-$hive.reg" 2>/dev/null | tr -d '\r' >"$logs/$name-$hive.txt"
  done
}
hive_name() { [ "$1" = HKLM ] && echo HKEY_LOCAL_MACHINE || echo HKEY_CURRENT_USER; }

# Whether the snapshot has the key (or, with "tree", the key or any key below).
has_key() {
  local name=$1 hive=$2 key=$3 tree=${4:-}
  local path
  path="[$(hive_name "$hive")\\Software\\Classes\\$key"
  if [ -n "$tree" ]; then
    grep -qiF -e "$path]" -e "$path\\" "$logs/$name-$hive.txt"
  else
    grep -qixF "$path]" "$logs/$name-$hive.txt"
  fi
}

# A value of a key in the snapshot ("@" for the default), unescaped.
value_of() {
  local name=$1 hive=$2 key=$3 value=$4
  local path
  path="[$(hive_name "$hive")\\Software\\Classes\\$key]"
  awk -v path="$path" -v value="$value" '
    BEGIN { path = tolower(path); want = (value == "@") ? "@=" : "\"" value "\"=" }
    /^\[/ { inside = (tolower($0) == path); next }
    inside && index($0, want) == 1 {
      v = substr($0, length(want) + 1); gsub(/^"|"$/, "", v); gsub(/\\\\/, "\\", v); print v; exit
    }' "$logs/$name-$hive.txt"
}

# Checks the keys of a registration in a hive; the type library's keys in
# library_hive. Prints what is wrong, one item per line.
check_registered() {
  local name=$1 hive=$2 library_hive=$3 key problems=()
  for key in "${class_keys[@]}"; do
    has_key "$name" "$hive" "$key" || problems+=("no key $key")
  done
  for key in "${library_keys[@]}"; do
    has_key "$name" "$library_hive" "$key" tree || problems+=("no key $key in $library_hive")
  done
  local expect_module got
  expect_module=$(winpath "$dll")
  got=$(value_of "$name" "$hive" "QuarNET4.KvServer\\CLSID" @)
  [ "${got^^}" = "$clsid" ] || problems+=("QuarNET4.KvServer\\CLSID is '$got', not $clsid")
  got=$(value_of "$name" "$hive" "QuarNET4.KvServer\\CurVer" @)
  [ "$got" = "QuarNET4.KvServer.1" ] || problems+=("CurVer is '$got'")
  got=$(value_of "$name" "$hive" "CLSID\\$clsid\\InprocServer32" @)
  [ "${got,,}" = "${expect_module,,}" ] || problems+=("InprocServer32 is '$got', not '$expect_module'")
  got=$(value_of "$name" "$hive" "CLSID\\$clsid\\InprocServer32" ThreadingModel)
  [ "$got" = "Free" ] || problems+=("ThreadingModel is '$got', not Free")
  got=$(value_of "$name" "$hive" "CLSID\\$clsid\\TypeLib" @)
  [ "${got^^}" = "$libid" ] || problems+=("CLSID\\...\\TypeLib is '$got', not $libid")
  printf '%s\n' "${problems[@]}"
}

# Every key of the registration that is still in either hive.
check_gone() {
  local name=$1 hive key
  # An export that failed would hide every key.
  grep -q '^\[HKEY_LOCAL_MACHINE\\Software\\Classes\\' "$logs/$name-HKLM.txt" ||
    echo "HKLM\\Software\\Classes could not be exported"
  for hive in HKLM HKCU; do
    for key in "${class_keys[@]}" "${library_keys[@]}"; do
      has_key "$name" "$hive" "$key" tree && echo "$hive\\Software\\Classes\\$key is still there"
    done
  done
}

# Reports a check: its problems as indented lines under FAIL, else ok.
report() {
  local what=$1 problems=$2
  if [ -z "$problems" ]; then
    pass "$what"
  else
    fail "$what"
    echo "$problems" | sed 's/^/    /'
  fi
}

dll_win=$(winpath "$dll")

# ---- machine-wide registration ----

if timeout -k 10 "$step_timeout" wine regsvr32 /s "$dll_win" >"$logs/regsvr32.log" 2>&1; then
  pass "regsvr32 /s $dll_win"
else
  fail "regsvr32 /s $dll_win: exit status $? (see $logs/regsvr32.log)"
fi
snapshot machine
problems=$(check_registered machine HKLM HKLM)
report "keys written under HKLM\\Software\\Classes: ProgIDs, CLSID\\$clsid (InprocServer32 $dll_win, ThreadingModel Free), TypeLib\\$libid, 3 interfaces" "$problems"

# ---- the clients ----

script_args=(127.0.0.1 "$port" "$login" "$password")
windows_dir=$source_dir/testing/windows
run_step() {
  local what=$1 log=$2
  shift 2
  echo "---- $what"
  if run_wine "$log" "$@"; then
    pass "$what"
  else
    fail "$what: exit status $? (see $logs/$log.out, .err)"
  fi
}
run_step "VBScript client (cscript kv_server_smoke.vbs)" vbscript \
  cscript //nologo "$(winpath "$windows_dir/kv_server_smoke.vbs")" "${script_args[@]}"
run_step "JScript client (cscript kv_server_smoke.js)" jscript \
  cscript //nologo "$(winpath "$windows_dir/kv_server_smoke.js")" "${script_args[@]}"
run_step "event client, single-threaded apartment" event-client-sta \
  "$build_win/event_client.exe" "${script_args[@]}"
run_step "event client, multi-threaded apartment" event-client-mta \
  "$build_win/event_client.exe" "${script_args[@]}" --mta

# The demo of `make demo` (scripts/demo.sh): an order placed, moved and
# cancelled, each with its result. Shown: the client's own lines and the
# results; the streams' events are only counted (its last line).
streams='\] (UpdateQuote|UpdateBidAsk|AddTick|AddTickHistory|AddSymbol|AddBar|UpdateOrder|AddTrade|UpdatePosition|SetPortfolio) '
run_demo() {
  local what=$1 log=$2 status output problems="" want
  shift 2
  echo "---- $what"
  run_wine "$log" "$build_win/example_client.exe" --seconds "${DEMO_SECONDS:-10}" \
    --place D-1001,ALMZ,buy,140,1 --move 141.5 --cancel "$@" >/dev/null
  status=$?
  output=$(tr -d '\r' <"$logs/$log.out")
  [ $status -eq 0 ] || problems+="exit status $status"$'\n'
  for want in '] Connected$' '] UpdateQuote ' '] OrderSucceeded ' '] OrderMoveSucceeded ' \
    '] OrderCancelSucceeded ' '] Disconnected reason="Disconnected by user"'; do
    grep -q -- "$want" <<<"$output" || problems+="no line matching '$want'"$'\n'
  done
  grep -v -E "$streams" <<<"$output" | sed 's/^/    /'
  report "$what (see $logs/$log.out)" "${problems%$'\n'}"
}
run_demo "example client demo against the native server" example-client "${script_args[@]}"
# As `make demo` runs it: the bundled market inside the client's process.
run_demo "example client demo with its bundled market" example-client-bundled

# ---- machine-wide unregistration ----

if timeout -k 10 "$step_timeout" wine regsvr32 /u /s "$dll_win" >"$logs/regsvr32-u.log" 2>&1; then
  pass "regsvr32 /u /s $dll_win"
else
  fail "regsvr32 /u /s $dll_win: exit status $?"
fi
snapshot unregistered
report "every key removed from HKLM and HKCU\\Software\\Classes" "$(check_gone unregistered)"

# ---- per-user registration ----

if timeout -k 10 "$step_timeout" wine regsvr32 /s /n /i:user "$dll_win" >"$logs/regsvr32-user.log" 2>&1; then
  pass "regsvr32 /s /n /i:user $dll_win"
else
  fail "regsvr32 /s /n /i:user $dll_win: exit status $?"
fi
snapshot user
problems=$(check_registered user HKCU HKCU)
library_note=""
if [ -n "$problems" ] && [ -z "$(check_registered user HKCU HKLM)" ]; then
  # Wine's RegisterTypeLibForUser registers the library for the machine.
  problems=""
  library_note=" (Wine put the type library's keys under HKLM)"
fi
for key in "${class_keys[@]}"; do
  has_key user HKLM "$key" && problems+="HKLM\\Software\\Classes\\$key written too"$'\n'
done
report "keys written under HKCU\\Software\\Classes only$library_note" "${problems%$'\n'}"
# Activation finds a per-user class only where HKEY_CLASSES_ROOT shows the
# user's classes over the machine's; Wine 8 shows the machine's alone.
if wine reg query "HKCR\\QuarNET4.KvServer\\CLSID" /ve >/dev/null 2>&1; then
  run_step "VBScript client, per-user registration" vbscript-user \
    cscript //nologo "$(winpath "$windows_dir/kv_server_smoke.vbs")" "${script_args[@]}"
else
  echo "skip VBScript client, per-user registration: this Wine does not show HKCU\\Software\\Classes" \
    "in HKEY_CLASSES_ROOT, so no client can activate a class registered for the user only"
fi

if timeout -k 10 "$step_timeout" wine regsvr32 /s /u /n /i:user "$dll_win" >"$logs/regsvr32-user-u.log" 2>&1; then
  pass "regsvr32 /s /u /n /i:user $dll_win"
else
  fail "regsvr32 /s /u /n /i:user $dll_win: exit status $?"
fi
snapshot user-unregistered
report "every per-user key removed" "$(check_gone user-unregistered)"

if [ $failures -eq 0 ]; then
  echo "windows-proof: all $steps steps passed"
  exit 0
fi
echo "windows-proof: $failures of $steps steps failed (logs in $logs)"
exit 1
