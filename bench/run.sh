#!/usr/bin/env bash
# Times kestrel-scrubber against the floor of the same work on the same tree: three find walks
# (the program walks each root three times) plus one rg search of the .php files for the SC
# markers. Two generated trees of about 200,000 files, one clean and one with SC samples; the
# rounds interleave the commands so that they share the machine's state; medians are reported.
# The second run is measured too: after one apply run over the clean tree has written its scan
# cache, a dry run over the unchanged tree against the three find walks alone. A verdict is only
# kept for a file whose status is older than the kernel's write-back horizon, and no status time
# can be set back, so that apply run waits until the generated files are old enough.
#
# Environment: BENCH_FILES (default 200000), BENCH_FILES_PER_SITE (2000), BENCH_ROUNDS (5),
# BENCH_BIN (default build/kestrel-scrubber), BENCH_KEEP=1 keeps the work directory,
# BENCH_EXTRA_ARGS adds options to every program run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BENCH_BIN:-$root/build/kestrel-scrubber}
files=${BENCH_FILES:-200000}
per_site=${BENCH_FILES_PER_SITE:-2000}
rounds=${BENCH_ROUNDS:-5}
keep=${BENCH_KEEP:-}
read -r -a extra <<<"${BENCH_EXTRA_ARGS:-}"

die() { echo "bench: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "kestrel-scrubber runs as root only; run the benchmark as root"
[ -x "$bin" ] || die "$bin is missing; run make build"
for tool in find rg python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh installs it)"
done

# The markerRE of the program, as rg reads it (ASCII \b with --no-unicode).
marker='SC_[A-Z]{2,3}_BEGIN|SC_TH_LD_|SC_[A-Z]{2,3}L_|\b_sc_fam\b|/\* SC[A-Z]{0,4}V:[0-9]+(\.[0-9]+)+ \*/|\.wp-object-cache-[a-f0-9]{8}|__scf_[a-z0-9_]+|SCSHM1:|sc_payload_persistent|SC_AUTO_PREPEND|SC_CORE_BOOT_VER|/\* SC_WC \*/|--sc-cli'

work=$(mktemp -d /var/tmp/kestrel-bench.XXXXXX)
cleanup() {
  if [ -n "$keep" ]; then echo "bench: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

clean=$work/clean
sample=$work/sample
pristine=$work/pristine
mkdir -p "$work/agent" "$work/log" "$work/times"
cat >"$work/agent/config.json" <<'JSON'
{"MALWARE_SCANNING": {"default_action": "cleanup", "sends_file_for_analysis": false,
  "max_mrs_upload_file": 10485760, "max_signature_size_to_scan": 1048576},
 "MALWARE_CLEANUP": {"keep_original_files_days": 14},
 "PERMISSIONS": {"user_override_malware_actions": false}}
JSON
echo '{"items": []}' >"$work/agent/shield.json"
export KS_FAKE_AGENT_DIR=$work/agent KS_LOG_DIR=$work/log

sites=$(((files + per_site - 1) / per_site))
echo "bench: generating two trees of $sites sites x ~$per_site files in $work"
python3 "$root/tools/make-sample-host" --out "$clean" --sites "$sites" --files-per-site "$per_site" --seed 1
python3 "$root/tools/make-sample-host" --out "$sample" --sites "$sites" --files-per-site "$per_site" --seed 1 --samples
sync
generated=$(date +%s)

# prog MODE TREE QUARANTINE: one program run on TREE, under /usr/bin/time for its peak memory.
prog() {
  local mode=$1 tree=$2 q=$3 tag=$4
  local args=(--no-procs --no-shm --no-metrics --no-hints --agent "$root/tools/fake-agent"
    --quarantine "$q" --lock-file "$work/scrubber.lock" --flags-file "$work/feature_flags.json"
    --disable-file "$work/scrubber.disabled" --tmp-dir "$tree/tmp")
  [ "$mode" = dry ] && args=(--dry-run "${args[@]}")
  # -v for the count of files the scan cache spared a read.
  [[ $tag == cached.* ]] && args=(-v "${args[@]}")
  /usr/bin/time -v -a -o "$work/times/$tag.rss" "$bin" "${args[@]}" "${extra[@]}" "$tree" \
    >"$work/times/$tag.out" 2>"$work/times/$tag.err"
}

# timed NAME ALLOWED-CODES CMD...: run CMD, append its wall time in ns to times/NAME.
timed() {
  local name=$1 ok=$2 t0 t1 rc=0
  shift 2
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || rc=$?
  t1=$(date +%s%N)
  echo $((t1 - t0)) >>"$work/times/$name"
  if [[ " $ok " != *" $rc "* ]]; then
    echo "bench: WARNING: $name exited $rc" >&2
    [ -f "$work/times/$name.err" ] && tail -n 5 "$work/times/$name.err" >&2
  fi
  return 0
}

rgrun() { rg -j1 -l --no-unicode --hidden --no-ignore -g '*.php' "$marker" "$1"; }

# The write-back horizon the program uses (at least 60 s), plus a margin for the clock's tick.
expire=$(cat /proc/sys/vm/dirty_expire_centisecs)
writeback=$(cat /proc/sys/vm/dirty_writeback_centisecs)
[ "$writeback" -gt 0 ] || die "vm.dirty_writeback_centisecs is 0: the scan cache keeps nothing"
horizon=$(((expire + writeback + 99) / 100))
[ "$horizon" -ge 60 ] || horizon=60
wait=$((generated + horizon + 2 - $(date +%s)))
if [ "$wait" -gt 0 ]; then
  echo "bench: waiting ${wait}s until the clean tree is older than the ${horizon}s write-back horizon"
  sleep "$wait"
fi
rm -rf "$work/q.cache"
prog apply "$clean" "$work/q.cache" cache.first

for ((r = 1; r <= rounds; r++)); do
  echo "bench: round $r of $rounds"
  for t in clean sample; do
    tree=$work/$t
    timed "find.$t" 0 find "$tree" -type f
    timed "rg.$t" "0 1" rgrun "$tree"
    rm -rf "$work/q.dry"
    timed "dry.$t" "0 1" prog dry "$tree" "$work/q.dry" "dry.$t"
  done
  timed cached.clean "0 1" prog dry "$clean" "$work/q.cache" cached.clean
  # The apply run needs a fresh copy at the same path: derived names depend on the site roots.
  rm -rf "$work/q.apply"
  mv "$sample" "$pristine"
  cp -a "$pristine" "$sample"
  sync
  timed apply.sample "0 1" prog apply "$sample" "$work/q.apply" apply.sample
  rg_after=$(rgrun "$sample" | wc -l || true)
  manifest=$(find "$work/q.apply" -name manifest.tsv 2>/dev/null | head -n 1)
  [ -n "$manifest" ] && cp "$manifest" "$work/times/manifest.tsv"
  rm -rf "$sample"
  mv "$pristine" "$sample"
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.3fs", ns / 1e9 }'; }
peak() { # the largest "Maximum resident set size" of every run of a kind, in MiB
  # shellcheck disable=SC2086 # $1 is a glob of run kinds
  cat "$work"/times/$1.rss 2>/dev/null | awk -F: '/Maximum resident set size/ { if ($2 > m) m = $2 } END { printf "%.1f MiB", m / 1024 }'
}

nfiles=$(find "$sample" -type f | wc -l)
nphp=$(find "$sample" -type f -name '*.php' | wc -l)
size=$(du -s --apparent-size -m "$sample" | cut -f1)
echo
echo "tree: $nfiles files, $nphp .php, ${size} MiB (samples tree); $rounds rounds, medians"
printf '  %-34s %12s %12s\n' "" clean samples
for k in find rg dry; do
  label=$(case $k in find) echo "find -type f" ;; rg) echo "rg markers in *.php (-j1)" ;; dry) echo "kestrel-scrubber --dry-run" ;; esac)
  printf '  %-34s %12s %12s\n' "$label" "$(secs "$(median "$work/times/$k.clean")")" "$(secs "$(median "$work/times/$k.sample")")"
done
printf '  %-34s %12s %12s\n' "kestrel-scrubber apply (fresh copy)" "-" "$(secs "$(median "$work/times/apply.sample")")"
printf '  %-34s %12s %12s\n' "second --dry-run (scan cache)" "$(secs "$(median "$work/times/cached.clean")")" "-"
for t in clean sample; do
  f=$(median "$work/times/find.$t")
  g=$(median "$work/times/rg.$t")
  d=$(median "$work/times/dry.$t")
  a=$([ "$t" = sample ] && median "$work/times/apply.sample" || echo 0)
  awk -v f="$f" -v g="$g" -v d="$d" -v a="$a" -v t="$t" 'BEGIN {
    floor = 3 * f + g
    printf "  %-7s floor (3 x find + rg) %.3fs; dry run / floor %.2f", t, floor / 1e9, d / floor
    if (a > 0) printf "; apply / floor %.2f", a / floor
    printf "\n" }'
done
awk -v f="$(median "$work/times/find.clean")" -v c="$(median "$work/times/cached.clean")" 'BEGIN {
  printf "  clean   second run (cache) / 3 x find %.2f\n", c / (3 * f) }'
echo "  peak resident memory: dry run $(peak 'dry.*'), apply run $(peak apply.sample), apply run writing the cache $(peak cache.first), second run $(peak cached.clean)"
echo "  second run: $(grep -h 'not re-read' "$work/times/cached.clean.out" 2>/dev/null | tail -n 1 | sed 's/^ *//') (of the last round)"
echo "  rg matches: clean $(rgrun "$clean" | wc -l || true), samples $(rgrun "$sample" | wc -l || true), after apply ${rg_after:-?}"
if [ -f "$work/times/manifest.tsv" ]; then
  echo "  apply manifest rows by action: $(tail -n +2 "$work/times/manifest.tsv" | cut -f1 | sort | uniq -c | awk '{ printf "%s=%s ", $2, $1 }')"
fi
for t in dry.clean dry.sample apply.sample cache.first cached.clean; do
  if grep -q -e "cut short by the budget" -e "not reached within the budget" "$work/times/$t.out" 2>/dev/null; then
    echo "  WARNING: the $t run was cut by the time budget; its time is not a full scan"
  fi
  echo "  $t: $(grep -m 1 '^== summary' "$work/times/$t.out" 2>/dev/null || tail -n 1 "$work/times/$t.out" 2>/dev/null || true)"
done
