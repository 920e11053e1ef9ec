#!/usr/bin/env bash
# The Debian package as an administrator meets it: built from its own Release tree, installed on
# this machine with dpkg, its program, manual, schedules, log rotation and completion tried, and
# purged again whatever happens.
#
#   package_test.sh SOURCE_DIR BUILD_DIR     (root; BUILD_DIR is reused between runs)
#
# KS_PACKAGE_JOBS sets the build's parallelism (default 2). Exit 77 is a skip.
set -uo pipefail
export LC_ALL=C

src=${1:?usage: package_test.sh SOURCE_DIR BUILD_DIR}
dir=${2:?usage: package_test.sh SOURCE_DIR BUILD_DIR}
pkg=kestrel-scrubber
bin=/usr/sbin/kestrel-scrubber
# Left while the package is installed by this test, so that a run killed before its purge is
# recognised by the next one (and a package an administrator installed is not).
marker=/var/tmp/kestrel-scrubber-package-test.installed

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg -i)"
command -v dpkg-deb >/dev/null || skip "needs dpkg"

# One package test at a time on this machine: they install the same package.
mkdir -p /run/lock
exec 9>/run/lock/kestrel-scrubber-package-test.lock
flock -w 1200 9 || { echo "FAIL: another package test holds the lock"; exit 1; }

scratch=$(mktemp -d /tmp/ks-package-test.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkgWait --purge "$pkg" >"$scratch/purge.log" 2>&1 || cat "$scratch/purge.log"
    rm -f "$marker"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# dpkg does not wait for its lock (an apt run of another developer); retry for a while.
dpkgWait() {
  local i
  for ((i = 0; i < 60; i++)); do
    dpkg "$@" >"$scratch/dpkg.out" 2>&1 && { cat "$scratch/dpkg.out"; return 0; }
    grep -q "lock" "$scratch/dpkg.out" || { cat "$scratch/dpkg.out"; return 1; }
    sleep 5
  done
  cat "$scratch/dpkg.out"
  return 1
}

# The usage text, parsed once: option names, each option's help words (with its default), and
# the tunables' descriptions.
usageFacts() { # usageFacts USAGE_FILE OUT_DIR
  python3 - "$1" "$2" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
names, helps = [], []
lines = text.split("\n")
for i, l in enumerate(lines):
    m = re.match(r"^  -([a-z][a-z-]*)(?: (?:string|duration|value))?(\t(.*))?$", l)
    if not m:
        continue
    names.append(m.group(1))
    helps.append(m.group(3) if m.group(2) else lines[i + 1].lstrip(" \t"))
tun = [re.split(r"\s{2,}", l.strip(), maxsplit=1)[1] for l in lines
       if re.match(r"^  [a-z_]+(=| / )", l)]
open(sys.argv[2] + "/names", "w").write("\n".join(sorted(names)) + "\n")
open(sys.argv[2] + "/helps", "w").write("\n".join(helps + tun) + "\n")
PY
}

# ---- the manual page as shipped in the tree ------------------------------------------------
man=$src/packaging/kestrel-scrubber.8
out=$(groff -ww -z -man "$man" 2>&1)
check "groff -ww -z -man reports nothing on the manual page" test -z "$out"
[ -z "$out" ] || echo "$out"

# ---- build and inspect the package ---------------------------------------------------------
mkdir -p "$dir"
echo "building the package in $dir (log: $dir/build.log)"
# A unity build (eight sources to a compilation): the same program in half the time, which is
# most of this test's. `make package` builds file by file.
if ! deb=$(JOBS=${KS_PACKAGE_JOBS:-2} bash "$src/packaging/build-deb.sh" "$dir" -DCMAKE_UNITY_BUILD=ON \
  2>"$dir/build.log"); then
  tail -30 "$dir/build.log"
  echo "FAIL: the package could not be built"
  exit 1
fi
ok "built $deb"

version=$(sed -n 's/^project(kestrel_scrubber VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
check "package name" test "$(dpkg-deb -f "$deb" Package)" = "$pkg"
check "package version is the project's ($version)" test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the binary: the C library and the libraries it links, none of them -dev.
check "dependencies are computed from the program's libraries" \
  bash -c '[[ $1 == *libc6* && $1 == *libre2* && $1 == *libnats* && $1 != *-dev* ]]' _ "$depends"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/contents"
for f in /usr/sbin/kestrel-scrubber /usr/share/man/man8/kestrel-scrubber.8.gz \
  /etc/cron.d/kestrel-scrubber /etc/logrotate.d/kestrel-scrubber /etc/default/kestrel-scrubber \
  /lib/systemd/system/kestrel-scrubber.service /lib/systemd/system/kestrel-scrubber.timer \
  /usr/share/bash-completion/completions/kestrel-scrubber; do
  check "the package holds $f" grep -qx "$f" "$scratch/contents"
done
check "the package holds none of tools/" \
  bash -c '! grep -E "fake-agent|make-sample-host|make-live-threats" "$1"' _ "$scratch/contents"

dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$scratch/conffiles" 2>/dev/null
check "conffiles: the cron job, the service arguments and the logrotate file" \
  test "$(sort "$scratch/conffiles")" = "$(printf '%s\n' /etc/cron.d/kestrel-scrubber \
    /etc/default/kestrel-scrubber /etc/logrotate.d/kestrel-scrubber)"

# ---- install it ----------------------------------------------------------------------------
# Installed, or removed with its configuration kept (dpkg would ask about changed conffiles).
state=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)
if [ -n "$state" ] && [ "$state" != not-installed ]; then
  if [ -e "$marker" ]; then
    echo "purging the package left by an interrupted run of this test"
    dpkgWait --purge "$pkg" >/dev/null || { echo "FAIL: cannot purge the leftover"; exit 1; }
    rm -f "$marker"
  else
    skip "$pkg ($state) is on this machine and was not installed by this test; left alone"
  fi
fi
touch "$marker"
installed=1
if ! dpkgWait -i "$deb" >"$scratch/install.log"; then
  cat "$scratch/install.log"
  echo "FAIL: dpkg -i $deb"
  exit 1
fi
ok "dpkg -i"

# ---- the installed program -----------------------------------------------------------------
"$bin" --help >"$scratch/usage" 2>"$scratch/help.err"
code=$?
check "kestrel-scrubber --help exits 0" test "$code" -eq 0
check "kestrel-scrubber --help prints the usage text on standard output, nothing else" \
  bash -c 'grep -q "^Usage: kestrel-scrubber \[options\] \[BASEDIR...\]" "$1" && test ! -s "$2"' \
  _ "$scratch/usage" "$scratch/help.err"
check "kestrel-scrubber --version names the program and its version" \
  bash -c '"$1" --version | grep -Eqx "kestrel-scrubber [0-9][0-9.]*"' _ "$bin"
mkdir -p "$scratch/usage.d"
usageFacts "$scratch/usage" "$scratch/usage.d"
check "the usage text lists options" test "$(wc -l <"$scratch/usage.d/names")" -gt 15

# A dry run over a scratch host: an SC lock file in a temporary directory is reported, not moved.
t=$scratch/run
mkdir -p "$t/agent" "$t/tmp" "$t/site"
echo '{"MALWARE_SCANNING":{"default_action":"cleanup"}}' >"$t/agent/config.json"
echo x >"$t/tmp/sc_5f3a9c.lock"
runArgs=(--agent "$src/tools/fake-agent" --quarantine "$t/q" --lock-file "$t/lock"
  --flags-file "$t/flags.json" --disable-file "$t/disabled" --tmp-dir "$t/tmp"
  --no-hints --no-procs --no-shm --no-metrics)
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin KS_FAKE_AGENT_DIR="$t/agent" KS_LOG_DIR="$t/log" \
  "$bin" -v --dry-run "${runArgs[@]}" "$t/site" >"$t/dry.out" 2>"$t/dry.err"
code=$?
check "the dry run exits 0" test "$code" -eq 0
check "the dry run reports the lock file as would-move" \
  grep -q "^would-move	.*	$t/tmp/sc_5f3a9c.lock	" "$t/dry.out"
check "the dry run ends with its summary" grep -q "^== summary: .*errors=0 unentered=0 row-capped=0 excluded=0 (dry run)$" "$t/dry.out"
check "the dry run leaves the file in place" test -f "$t/tmp/sc_5f3a9c.lock"
check "the dry run creates no run directory" \
  bash -c '! ls "$1"/q/[0-9]* >/dev/null 2>&1' _ "$t"
# The log's lines carry their time first, and the run's own first and last lines are its alone.
check "the dry run's output is in its log file, each line after its time" bash -c \
  'sed -E "s/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2} //" "$1" |
    grep -Ev "^== run [0-9]{8}-[0-9]{6}-[0-9]+: " | cmp -s "$2" -' _ "$t/log/kestrel-scrubber.log" "$t/dry.out"
check "the dry run's log file has its first and last lines" bash -c \
  'grep -Eq "^[^ ]+ == run [0-9-]+: dry run, started " "$1" && tail -1 "$1" | grep -q ", exit code 0$"' \
  _ "$t/log/kestrel-scrubber.log"
[ "$failed" -eq 0 ] || { cat "$t/dry.out" "$t/dry.err"; }

# ---- the manual page -----------------------------------------------------------------------
mangz=/usr/share/man/man8/kestrel-scrubber.8.gz
out=$(zcat "$mangz" | groff -ww -z -man 2>&1)
check "the installed manual page formats without warnings" test -z "$out"
zcat "$mangz" | GROFF_NO_SGR=1 groff -man -Tascii -P-bcou -rLL=1000n 2>/dev/null >"$scratch/man.txt"
# Every option and its help text, its default and every tunable, as the usage text words them.
missing=$(python3 - "$scratch/usage.d" "$scratch/man.txt" <<'PY'
import re, sys
norm = lambda s: re.sub(r"\s+", " ", s).strip()
man = norm(open(sys.argv[2]).read())
d = sys.argv[1]
for n in open(d + "/names").read().split():
    if not re.search(r"(^|[\s,(\[])-{1,2}%s\b" % re.escape(n), man):
        print("option -" + n)
for h in open(d + "/helps").read().strip().split("\n"):
    if norm(h) not in man:
        print("text: " + h)
PY
)
check "the manual page has every option with the usage text's words" test -z "$missing"
[ -z "$missing" ] || echo "$missing"

# ---- bash completion -----------------------------------------------------------------------
comp=/usr/share/bash-completion/completions/kestrel-scrubber
mkdir -p "$t/q/20261215-101500-4242" "$t/q/not-a-run"
offered() { # offered WORD... : what the completion offers for the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kestrel_scrubber; printf "%s\n" "${COMPREPLY[@]}"' _ "$comp" kestrel-scrubber "$@" | sort
}
offered - | sed "s/^-\{1,2\}//" | grep -vxE "help|version" | sort >"$scratch/comp.names"
check "completion offers exactly the usage text's options" \
  cmp -s "$scratch/comp.names" "$scratch/usage.d/names"
diff "$scratch/comp.names" "$scratch/usage.d/names" || true
check "completion offers the run ids of the quarantine named on the line" \
  test "$(offered --quarantine "$t/q" --restore '')" = "20261215-101500-4242"
check "completion takes a value option's next word as its value" \
  test -z "$(offered --agent --no-s)"
check "completion offers directories after the first BASEDIR" \
  test -z "$(offered /home --no-s)"

# ---- cron ----------------------------------------------------------------------------------
cron=/etc/cron.d/kestrel-scrubber
check "the cron file is root's, mode 0644 (cron ignores others)" \
  test "$(stat -c '%U %a' "$cron")" = "root 644"
check "the cron job is shipped disabled" \
  bash -c '! grep -Ev "^[[:space:]]*(#|$|[A-Z_]+=)" "$1"' _ "$cron"
check "the disabled example runs the installed program every 30 minutes with --splay" \
  grep -Eq "^#\*/30 \* \* \* \* root test -x $bin && $bin --splay [0-9]+m " "$cron"
# The job's command, kept to run once the program is gone.
cronCommand=$(sed -n 's|^#\*/30 \* \* \* \* root ||p' "$cron")

# ---- systemd -------------------------------------------------------------------------------
unitDir=/lib/systemd/system
check "the service is a root oneshot at low CPU and idle I/O priority" bash -c '
  grep -qx "Type=oneshot" "$1" && grep -qx "User=root" "$1" && grep -q "^Nice=[1-9]" "$1" &&
  grep -qx "IOSchedulingClass=idle" "$1" && ! grep -q "^PrivateTmp=\|^ProtectHome=" "$1"' \
  _ "$unitDir/kestrel-scrubber.service"
check "the timer has a randomised delay" grep -q "^RandomizedDelaySec=" "$unitDir/kestrel-scrubber.timer"
if command -v systemd-analyze >/dev/null; then
  # It looks up Documentation=man: pages with man(1), when there is one.
  manCheck=--man=no
  command -v man >/dev/null && manCheck=--man=yes
  out=$(systemd-analyze verify "$manCheck" "$unitDir/kestrel-scrubber.service" \
    "$unitDir/kestrel-scrubber.timer" 2>&1)
  code=$?
  # Complaints about the machine's own units are not ours.
  ours=$(grep -i "kestrel" <<<"$out")
  check "systemd-analyze verify accepts the service and the timer" \
    test "$code" -eq 0 -a -z "$ours"
  [ -z "$ours" ] || echo "$out"
else
  echo "note: no systemd-analyze, units not verified"
fi

# ---- logrotate -----------------------------------------------------------------------------
lr=/etc/logrotate.d/kestrel-scrubber
if command -v logrotate >/dev/null; then
  out=$(logrotate -d -s "$scratch/logrotate.state" "$lr" 2>&1)
  code=$?
  check "logrotate -d accepts the logrotate file" \
    bash -c '[ "$1" -eq 0 ] && ! grep -qi "^error" <<<"$2"' _ "$code" "$out"
  grep -qi "^error" <<<"$out" && echo "$out"

  # The same file on a scratch log while the installed program runs: the agent holds the run
  # for a while after its first lines; the rotation's SIGUSR1 must make the rest of the run go
  # to a new file at the same path.
  r=$scratch/rotate
  mkdir -p "$r/agent" "$r/log" "$r/site"
  chmod 755 "$r/log"
  echo '{"MALWARE_SCANNING":{"default_action":"cleanup"}}' >"$r/agent/config.json"
  echo 3 >"$r/agent/delay.config"
  sed -e "s|/var/log/kestrelhub/kestrel-scrubber.log|$r/log/kestrel-scrubber.log|" \
    -e "s|/var/run/kestrel-scrubber.lock|$r/lock|" "$lr" >"$r/conf"
  chmod 644 "$r/conf"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin KS_FAKE_AGENT_DIR="$r/agent" KS_LOG_DIR="$r/log" \
    "$bin" --dry-run --agent "$src/tools/fake-agent" --quarantine "$r/q" --lock-file "$r/lock" \
    --flags-file "$r/flags.json" --disable-file "$r/disabled" --tmp-dir "$r/tmp" --no-hints \
    --no-procs --no-shm --no-metrics "$r/site" >"$r/out" 2>"$r/err" &
  pid=$!
  for ((i = 0; i < 200; i++)); do
    grep -q "== quarantine truncation" "$r/log/kestrel-scrubber.log" 2>/dev/null && break
    sleep 0.05
  done
  logrotate -f -s "$r/state" "$r/conf" >"$r/logrotate.out" 2>&1
  code=$?
  wait "$pid"
  runCode=$?
  rotated=$(ls "$r/log"/kestrel-scrubber.log-* 2>/dev/null | head -1)
  check "logrotate rotates the log while a run holds it" test "$code" -eq 0 -a -n "$rotated"
  check "the rotated log has the run's first lines and not its summary" bash -c '
    grep -q "== quarantine truncation" "$1" && ! grep -q "== summary:" "$1"' _ "${rotated:-/dev/null}"
  check "after SIGUSR1 the run's summary goes to the new log file" \
    grep -q "== summary:" "$r/log/kestrel-scrubber.log"
  check "the rotated run still exits 0" test "$runCode" -eq 0
  check "the new log is 0640 root:adm, as logrotate creates it" \
    test "$(stat -c '%a %U %G' "$r/log/kestrel-scrubber.log")" = "640 root adm"
  [ "$failed" -eq 0 ] || cat "$r/logrotate.out" "$r/err"
else
  bad "logrotate is not installed (scripts/deps.sh installs it)"
fi

# ---- removal -------------------------------------------------------------------------------
if dpkgWait --purge "$pkg" >"$scratch/purge.log"; then
  installed=0
  rm -f "$marker"
  ok "dpkg --purge"
  check "purge removes the program and the configuration" \
    bash -c '[ ! -e /usr/sbin/kestrel-scrubber ] && [ ! -e /etc/cron.d/kestrel-scrubber ] &&
      [ ! -e /etc/default/kestrel-scrubber ] && [ ! -e /etc/logrotate.d/kestrel-scrubber ]'
  # An enabled job left behind by "dpkg -r" (its cron file is a conffile) stays quiet.
  # (cron mails output, not exit codes).
  cronOut=$(cd / && sh -c "${cronCommand:-echo no cron line}" 2>&1)
  check "the cron job's command prints nothing once the program is gone" test -z "$cronOut"
else
  cat "$scratch/purge.log"
  bad "dpkg --purge"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
