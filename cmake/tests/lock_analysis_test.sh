#!/usr/bin/env bash
# The lock facts bite: each snippet of the table compiles with clang's lock
# analysis as an error exactly when it should. A misuse of the annotated
# lock types must fail to compile, the matching correct use must not.
#
#   lock_analysis_test.sh CLANGXX SOURCE_DIR
set -uo pipefail
cxx=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# check NAME ok|fail BODY: BODY goes inside a function of struct S below.
check() {
  local name=$1 expect=$2 body=$3
  cat >"$work/t.cc" <<CODE
#include "platform/mutex.h"
#include "platform/recursive_mutex.h"
#include "sys.h"
struct S {
  platform::Mutex mu;
  platform::CondVar cv;
  int x GUARDED_BY(mu) = 0;
  platform::RecursiveMutex rmu;
  int y GUARDED_BY(rmu) = 0;
  tessel::sys::JMutex jmu;
  int z GUARDED_BY(jmu) = 0;
  void Held() REQUIRES(mu) { x = 1; }
  void Run() { $body }
};
CODE
  local got=ok
  "$cxx" -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$src" -I"$src/tessel/include" \
    -I"$src/tessel/src/core" "$work/t.cc" >"$work/out" 2>&1 || got=fail
  if [ "$got" != "$expect" ]; then
    echo "FAILED: $name: expected $expect, got $got"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

check "write without the lock" fail 'x = 1;'
check "write under MutexLock" ok 'platform::MutexLock l(mu); x = 1;'
check "write after the guard's Unlock" fail 'platform::MutexLock l(mu); l.Unlock(); x = 1;'
check "write after the guard's Lock again" ok 'platform::MutexLock l(mu); l.Unlock(); l.Lock(); x = 1;'
check "REQUIRES without the lock" fail 'Held();'
check "REQUIRES with the lock" ok 'platform::MutexLock l(mu); Held();'
check "wait without the lock" fail 'cv.Wait(mu);'
check "wait in a loop under the lock" ok 'platform::MutexLock l(mu); while (x == 0) cv.Wait(mu);'
check "lock left held" fail 'mu.Lock(); x = 1;'
check "recursive mutex unguarded" fail 'y = 1;'
check "recursive mutex guarded" ok 'platform::RecursiveMutexLock l(rmu); y = 1;'
check "library mutex unguarded" fail 'z = 1;'
check "library mutex guarded" ok 'tessel::sys::JMutexLock l(jmu); z = 1;'

[ "$failures" -eq 0 ] || exit 1
echo "lock analysis: every case as expected"
