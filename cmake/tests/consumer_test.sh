#!/usr/bin/env bash
# Builds examples/outside/ (a project of its own that uses the library) the
# way a user would, then runs the program it made against the loopback
# trading server.
#
#   consumer_test.sh MODE SOURCE BUILD WORK SERVER CMAKE CXX GENERATOR [CLIENT]
#
# MODE: package       cmake --install BUILD into WORK/prefix, find_package
#       subdirectory  add_subdirectory(SOURCE)
#       pkgconfig     cmake --install as above, one compiler call with
#                     pkg-config's flags
#       run           only run CLIENT (already built)
set -euo pipefail
mode=$1 source=$2 build=$3 work=$4 server=$5 cmake=$6 cxx=$7 generator=$8 client=${9:-}
mkdir -p "$work"
prefix="$work/prefix"

install_package() {
  rm -rf "$prefix"
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
  # Nothing of the library's own headers leaks out: only the public ones.
  if [ -e "$prefix/include/tessel/sys.h" ] || [ -e "$prefix/include/tessel/log.h" ] || [ -e "$prefix/include/platform/thread.h" ]; then
    echo "private headers installed" >&2
    exit 1
  fi
  # Every installed header compiles on its own with only the installed
  # include folder on the path.
  local header
  for header in $(cd "$prefix/include" && find . -name '*.h' | sort); do
    echo "#include \"${header#./}\"" |
      "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
      { echo "installed header ${header#./} does not compile alone" >&2; exit 1; }
  done
}

configure_and_build() {  # folder, extra cmake arguments...
  local out=$1
  shift
  "$cmake" -S "$source/examples/outside" -B "$out" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$out.configure.log" 2>&1 ||
    { cat "$out.configure.log" >&2; exit 1; }
  "$cmake" --build "$out" -j 2 >"$out.build.log" 2>&1 || { cat "$out.build.log" >&2; exit 1; }
  # Warnings in an outside build are the user's first impression.
  if grep -n 'warning:' "$out.build.log" >&2; then
    echo "warnings in the outside build" >&2
    exit 1
  fi
}

case "$mode" in
  package)
    install_package
    rm -rf "$work/package"
    configure_and_build "$work/package" -DCMAKE_PREFIX_PATH="$prefix"
    client="$work/package/library_client"
    ;;
  subdirectory)
    rm -rf "$work/subdirectory"
    configure_and_build "$work/subdirectory" -DTESSEL_SOURCE_DIR="$source"
    client="$work/subdirectory/library_client"
    ;;
  pkgconfig)
    install_package
    flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
            pkg-config --cflags --libs tessel)
    echo "pkg-config --cflags --libs tessel: $flags"
    # shellcheck disable=SC2086  # the flags are words
    "$cxx" -std=c++20 -Wall -Wextra -Werror "$source/examples/library_client.cc" $flags -o "$work/pkgconfig_client"
    client="$work/pkgconfig_client"
    ;;
  run) ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

# The server on ports the OS picks; it says which.
log="$work/server.$mode.$$.log"
# Made here, not by the server's redirection: that happens in the child,
# maybe after the first look below.
: >"$log"
"$server" --seconds 120 --tick-ms 50 >"$log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^tls port: \([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the loopback trading server did not start:" >&2
  cat "$log" >&2
  exit 1
fi
out="$work/client.$mode.$$.log"
status=0
"$client" 127.0.0.1 "$port" demo demo --seconds 2 >"$out" 2>&1 || status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "library_client exited $status" >&2; exit 1; }
grep -q '^logged on: ' "$out" || { echo "no logon line" >&2; exit 1; }
grep -q '^quote ' "$out" || { echo "no quote" >&2; exit 1; }
rm -f "$log" "$out"
