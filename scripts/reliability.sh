#!/bin/bash
# Runs the long forms of the reliability harnesses (crash, hostile owners, full disk, bad
# input, fairness between owners) against a build directory, as root. Usage: scripts/reliability.sh [BUILD_DIR]
# Full logs go to BUILD_DIR/reliability/; the figures lines are printed here.
set -uo pipefail

build=${1:-build-test}
cd "$(dirname "$0")/.." || exit 2
if [ "$(id -u)" != 0 ]; then
  echo "reliability.sh: must run as root (the harnesses create users and mounts)" >&2
  exit 2
fi
cmake --build "$build" --target kestrel-scrubber ks-tests || exit 2

export KS_RELIABILITY=long
mkdir -p "$build/reliability"
status=0
# Each harness is its test suite in the one test executable.
for t in crash:Crash hostile:Hostile fulldisk:FullDisk badinput:badInputFixture fairness:fairness; do
  suite="${t#*:}"
  t="${t%%:*}_test"
  echo "== $t (long form)"
  log="$build/reliability/$t.log"
  if "$build/ks-tests" --gtest_color=no --gtest_filter="$suite.*" >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  grep -E '^\[ (crash|hostile|fulldisk|badinput|fairness) +\] .*(seed|trials|swaps|floor|exit|victim)' "$log" |
    grep -v 'trial [0-9]* of seed' || true
  echo "  $t: $result (log: $log)"
done
exit $status
