#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz into build-fuzz and runs each for SECONDS seconds
# (default 20), starting from its seed corpus. Prints per target the executions and any finding;
# exits non-zero when a target crashed, hung, ran out of memory or broke a property.
#   SECONDS=60 scripts/fuzz.sh             every target
#   scripts/fuzz.sh tsv_fuzz shm_fuzz      only these
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
# SECONDS as the caller set it: bash turns its own SECONDS into a clock, so the value is read
# from the environment the script was started with.
secs="$(tr '\0' '\n' </proc/$$/environ | sed -n 's/^SECONDS=//p' | head -1)"
secs="${secs:-20}"
case "$secs" in '' | *[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$secs'" >&2; exit 2 ;; esac
jobs="${JOBS:-$(nproc)}"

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

failed=0
mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  work="$build/corpus/$name"
  seeds="$root/tests/fuzz/corpus/$name"
  log="$build/$t.log"
  mkdir -p "$work" "$seeds"
  # New inputs go to the working corpus in the build tree; the seeds in the tree stay as written.
  "$build/$t" "$work" "$seeds" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$name-" >"$log" 2>&1
  rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ $rc -eq 0 ]; then
    printf '%-22s %12s executions  clean\n' "$t" "${execs:-?}"
  else
    failed=1
    finding="$(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|property failed|runtime error|ALARM|out-of-memory|deadly signal' "$log")"
    artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)"
    printf '%-22s %12s executions  FINDING: %s\n' "$t" "${execs:-?}" "${finding:-exit $rc}"
    [ -n "$artifact" ] && printf '%-22s reproduce: %s %s\n' "" "$build/$t" "$artifact"
    printf '%-22s log: %s\n' "" "$log"
  fi
done
exit $failed
