#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz into build-fuzz and runs each for SECONDS seconds
# (default 20), or until RUNS executions when RUNS is set (SECONDS then caps the time), starting
# from its seed corpus; JOBS targets at a time (default: the number of CPUs). Prints per target
# the executions and any finding as each ends; exits non-zero when a target crashed, hung, ran
# out of memory or broke a property.
#   SECONDS=60 scripts/fuzz.sh                      every target for a minute
#   RUNS=1000000 SECONDS=1800 scripts/fuzz.sh       a million executions each, 30 min at most
#   scripts/fuzz.sh tsv_fuzz shm_fuzz               only these
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
# SECONDS as the caller set it: bash turns its own SECONDS into a clock, so the value is read
# from the environment the script was started with.
secs="$(tr '\0' '\n' </proc/$$/environ | sed -n 's/^SECONDS=//p' | head -1)"
secs="${secs:-20}"
case "$secs" in '' | *[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$secs'" >&2; exit 2 ;; esac
jobs="${JOBS:-$(nproc)}"
runs="${RUNS:-}"
case "$runs" in *[!0-9]*) echo "fuzz: RUNS must be a whole number, not '$runs'" >&2; exit 2 ;; esac
case "$jobs" in '' | 0 | *[!0-9]*) echo "fuzz: JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;; esac

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >/dev/null ||
  exit 2
cmake --build "$build" -j "$jobs" >/dev/null || {
  echo "fuzz: build failed (run: cmake --build $build)" >&2
  exit 2
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

mkdir -p "$build/findings"
# One target: its run, then its line (and the status in <target>.rc for the end).
fuzz_one() {
  local t="$1" name="${1%_fuzz}"
  local work="$build/corpus/$name" seeds="$root/tests/fuzz/corpus/$name" log="$build/$1.log"
  mkdir -p "$work" "$seeds"
  local limit=()
  [ -n "$runs" ] && limit=(-runs="$runs")
  # New inputs go to the working corpus in the build tree; the seeds in the tree stay as written.
  "$build/$t" "$work" "$seeds" -max_total_time="$secs" "${limit[@]}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" >"$log" 2>&1
  local rc=$?
  local execs took
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  took="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1 s/p' "$log" | tail -1)"
  if [ $rc -eq 0 ] && [ -n "$runs" ] && [ "${execs:-0}" -lt "$runs" ]; then
    printf '%-22s %12s executions  SHORT: %s runs wanted, the %s s cap came first\n' "$t" \
      "${execs:-?}" "$runs" "$secs"
    rc=3
  elif [ $rc -eq 0 ]; then
    printf '%-22s %12s executions  clean%s\n' "$t" "${execs:-?}" "${took:+ in $took}"
  else
    local finding artifact
    finding="$(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|property failed|runtime error|ALARM|out-of-memory|deadly signal' "$log")"
    artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)"
    printf '%-22s %12s executions  FINDING: %s\n' "$t" "${execs:-?}" "${finding:-exit $rc}"
    [ -n "$artifact" ] && printf '%-22s reproduce: %s %s\n' "" "$build/$t" "$artifact"
    printf '%-22s log: %s\n' "" "$log"
  fi
  echo "$rc" >"$build/$t.rc"
}

for t in "${targets[@]}"; do
  rm -f "$build/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fuzz_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  [ "$(cat "$build/$t.rc" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
