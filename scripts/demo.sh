#!/usr/bin/env bash
# A real clean-up of a generated sample host: builds nothing itself (make demo builds first),
# generates a small WordPress host with one sample of every SC artefact in a temporary
# directory, and runs the program on it against tools/fake-agent, with every path it writes
# pointed into that directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="${KS_BIN:-$root/build/kestrel-scrubber}"
[ -x "$bin" ] || { echo "demo: $bin is missing; run make build" >&2; exit 1; }

work=$(mktemp -d /var/tmp/kestrel-demo.XXXXXX)
keep=${KEEP_DEMO:-}
cleanup() { [ -n "$keep" ] || rm -rf "$work"; }
# The demo's own NATS server (started below) goes with the demo.
nats_pid=""
stop_nats() {
  [ -n "$nats_pid" ] || return 0
  kill "$nats_pid" 2>/dev/null || true
  wait "$nats_pid" 2>/dev/null || true
  nats_pid=""
}
trap 'stop_nats; cleanup' EXIT

# Site owners: real accounts, so the manifest and the owner indexes name them.
owners=()
for u in ksdemo1 ksdemo2; do
  if [ "$(id -u)" -eq 0 ]; then
    id "$u" >/dev/null 2>&1 || useradd -M -N "$u" >/dev/null 2>&1 || true
  fi
  id "$u" >/dev/null 2>&1 && owners+=("$u")
done
owner_arg=$(IFS=,; echo "${owners[*]:-}")

mkdir -p "$work/host" "$work/tmp" "$work/agent" "$work/log"
"$root/tools/make-sample-host" --out "$work/host" --tmp "$work/tmp" --sites 3 \
  --files-per-site 120 --samples ${owner_arg:+--owners "$owner_arg"} --seed 7 \
  --expect "$work/expect.json" >/dev/null

# The agent's answers: clean-up enabled server-wide, 14 days of retention.
cat >"$work/agent/config.json" <<'JSON'
{"MALWARE_SCANNING": {"default_action": "cleanup", "sends_file_for_analysis": true,
  "max_mrs_upload_file": 10485760, "max_signature_size_to_scan": 1048576},
 "MALWARE_CLEANUP": {"keep_original_files_days": 14},
 "PERMISSIONS": {"user_override_malware_actions": false}}
JSON
echo '{"items": []}' >"$work/agent/shield.json"

run() {
  KS_FAKE_AGENT_DIR="$work/agent" KS_LOG_DIR="$work/log" \
    KHUB_NATS_ADDR_PATH="$work/nats.addr" KHUB_NATS_TOKEN_PATH="$work/nats.token" "$bin" \
    --agent "$root/tools/fake-agent" \
    --quarantine "$work/quarantine" --lock-file "$work/scrubber.lock" \
    --flags-file "$work/feature_flags.json" --disable-file "$work/scrubber.disabled" \
    --tmp-dir "$work/tmp" "$@" "${roots[@]}"
}

# Inspection and restore: the same paths, no BASEDIR (the show takes one of its own).
run_cmd() {
  KS_FAKE_AGENT_DIR="$work/agent" KS_LOG_DIR="$work/log" "$bin" \
    --agent "$root/tools/fake-agent" \
    --quarantine "$work/quarantine" --lock-file "$work/scrubber.lock" \
    --flags-file "$work/feature_flags.json" --disable-file "$work/scrubber.disabled" "$@"
}

# Every site root is a BASEDIR, as an admin would give the document roots.
mapfile -t roots < <(python3 -c 'import json,sys; print("\n".join(json.load(open(sys.argv[1]))["roots"]))' "$work/expect.json")

# Live threats: an SC-looking PHP worker and two System V segments (one SC, one forged), owned
# by the first site owner so that the owner gate applies to them.
live=$("$root/tools/make-live-threats" ${owners[0]:+--user "${owners[0]}"} || true)
echo "### live threats planted"
echo "$live"
live_pid=$(sed -n 's/^worker pid=//p' <<<"$live")
live_shm=$(sed -n 's/^segment shmid=\([0-9]*\).*/\1/p' <<<"$live" | tr '\n' ' ')
cleanup() {
  # Whatever the run left of what the demo planted (the forged segment, always).
  [ -n "$live_pid" ] && "$root/tools/make-live-threats" --cleanup "$live_pid" $live_shm >/dev/null 2>&1
  [ -n "$keep" ] || rm -rf "$work"
}

# Metrics: a local nats-server with JetStream stands in for the agent's, with token
# authentication and the GENERAL_METRICS stream; a small subscriber shows what arrives.
cat >"$work/natsdemo.py" <<'PY'
import json, socket, sys

def connect(addr, token):
    host, port = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), 5)
    s.settimeout(None)  # a subscriber waits as long as the runs take
    f = s.makefile("rb")
    f.readline()  # INFO
    opts = {"auth_token": token, "headers": True, "verbose": False, "pedantic": False}
    s.sendall(b"CONNECT " + json.dumps(opts).encode() + b"\r\nPING\r\n")
    if not f.readline().startswith(b"PONG"):
        sys.exit("natsdemo: connection refused")
    return s, f

def read_msg(f):
    while True:
        line = f.readline()
        if not line:
            return None
        parts = line.split()
        if parts[0] == b"PING":
            continue
        if parts[0] in (b"MSG", b"HMSG"):
            hdr = int(parts[-2]) if parts[0] == b"HMSG" else 0
            body = f.read(int(parts[-1]) + 2)[:-2]
            return body[:hdr].decode(), body[hdr:].decode()

mode, addr, token = sys.argv[1:4]
s, f = connect(addr, token)
if mode == "stream":
    cfg = {"name": "GENERAL_METRICS", "subjects": ["kestrel.api.GENERAL_METRICS"], "storage": "memory"}
    data = json.dumps(cfg).encode()
    s.sendall(b"SUB _INBOX.demo 1\r\nPUB $JS.API.STREAM.CREATE.GENERAL_METRICS _INBOX.demo %d\r\n%s\r\n" % (len(data), data))
    reply = json.loads(read_msg(f)[1])
    sys.exit("natsdemo: " + json.dumps(reply["error"]) if "error" in reply else 0)
s.sendall(b"SUB kestrel.api.GENERAL_METRICS 1\r\nPING\r\n")
f.readline()  # PONG: subscribed
print("ready", flush=True)
for _ in range(int(sys.argv[4])):
    m = read_msg(f)
    if m is None:
        break
    headers, payload = m
    doc = json.loads(payload)
    msgid = [h.split(":", 1)[1].strip() for h in headers.split("\r\n") if h.lower().startswith("nats-msg-id:")]
    print("message_id %s, Nats-Msg-Id header %s, timestamp %s, %d values:" % (doc["message_id"], msgid[0] if msgid else "-", doc["timestamp"], len(doc["list"])))
    print("  " + " ".join("%s=%s" % (x["name"].replace("sc_cleanup.", ""), x["value"]) for x in doc["list"]))
    sys.stdout.flush()
PY
if command -v nats-server >/dev/null; then
  nats_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/nats.token"
  echo "127.0.0.1:$nats_port" >"$work/nats.addr"
  nats-server -js -a 127.0.0.1 -p "$nats_port" --auth "$(cat "$work/nats.token")" -sd "$work/nats" \
    >"$work/nats.log" 2>&1 &
  nats_pid=$!
  for _ in $(seq 100); do python3 "$work/natsdemo.py" stream "127.0.0.1:$nats_port" "$(cat "$work/nats.token")" 2>/dev/null && break; sleep 0.1; done
  timeout 120 python3 "$work/natsdemo.py" sub "127.0.0.1:$nats_port" "$(cat "$work/nats.token")" 2 >"$work/metrics.txt" &
  sub_pid=$!
  for _ in $(seq 50); do grep -q ready "$work/metrics.txt" 2>/dev/null && break; sleep 0.1; done
  echo "### metrics: nats-server -js on 127.0.0.1:$nats_port (token in $work/nats.token)"
else
  echo "### metrics: nats-server is not installed; the runs will report the missing server"
fi

echo "### dry run: what would be done"
run --dry-run || true
echo
echo "### apply run"
code=0
run -v || code=$?
echo
echo "### exit code: $code"
if [ -n "$nats_pid" ]; then
  wait "$sub_pid" 2>/dev/null || true
  echo "### GENERAL_METRICS messages received by the subscriber (dry run, then apply run)"
  grep -v '^ready$' "$work/metrics.txt" || true
  stop_nats
fi
echo "### live threats after the run"
if [ -n "$live_pid" ]; then
  # A killed worker may linger as a zombie until whoever adopted it reaps it.
  state=$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$live_pid/stat" 2>/dev/null || true)
  if [ -n "$state" ] && [ "$state" != Z ]; then echo "worker $live_pid: still running"; else echo "worker $live_pid: killed"; fi
fi
for id in $live_shm; do
  if grep -qE "^ *[0-9-]+ +$id " /proc/sysvipc/shm; then echo "segment $id: still there"; else echo "segment $id: removed"; fi
done
echo "### quarantine: $work/quarantine"
find "$work/quarantine" -maxdepth 2 | sort | sed "s|$work/||"
run_dir=$(find "$work/quarantine" -mindepth 1 -maxdepth 1 -type d | head -n1)
if [ -n "$run_dir" ]; then
  echo "### owner indexes"
  ls -l "$run_dir/users" 2>/dev/null | sed 1d || true
  echo "### blobs: $(find "$run_dir/storage" -type f 2>/dev/null | wc -l)"
fi
if [ -n "$run_dir" ]; then
  id=$(basename "$run_dir")
  echo
  echo "### --list-runs"
  run_cmd --list-runs
  echo "### --show-run $id"
  run_cmd --show-run "$id" "${roots[0]}" | head -n 25
  # One moved file of a site whose directory is still there, put back where it was.
  path=$(awk -F'\t' -v host="$work/host/" '$1 == "moved" && $10 != "-" && index($3, host) == 1 { print $3 }' \
    "$run_dir/manifest.tsv" |
    while read -r p; do [ -d "$(dirname "$p")" ] && { echo "$p"; break; }; done)
  if [ -n "$path" ]; then
    echo "### --restore $id --restore-path $path"
    run_cmd --restore "$id" --restore-path "$path" || true
    ls -l "$path"
    echo "### --list-runs after the restore"
    run_cmd --list-runs
  fi
fi
[ -n "$keep" ] && echo "### kept in $work"
exit 0
