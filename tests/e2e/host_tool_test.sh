#!/usr/bin/env bash
# The programs as a person runs them: vestra-vms-sim with the example campus on a
# free loopback port, and vestra-host against it (a full session, the CSV
# catalogue, and the exit codes of its failures).
# Usage: host_tool_test.sh VESTRA_VMS_SIM VESTRA_HOST CLOSED_PORT
# CLOSED_PORT prints a loopback port that refuses connections and holds it
# until killed.
set -euo pipefail
sim=$1
host=$2
closed=$3
work=$(mktemp -d)
sim_pid=""
site_pid=""
closed_pid=""
cleanup() {
  local pid
  for pid in $sim_pid $site_pid $closed_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# port_from FILE PID SCRIPT: the port the sed SCRIPT finds in FILE, written by
# process PID; waits up to five seconds for it, fails when PID ends first.
port_from() {
  local port
  for _ in $(seq 100); do
    port=$(sed -n "$3" "$1")
    [ -n "$port" ] && echo "$port" && return
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

export VESTRA_SIM_PASSWORD=tool-test-password
"$sim" --port 0 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=$(port_from "$work/sim.out" "$sim_pid" 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p') ||
  fail "the simulator did not say where it listens: $(cat "$work/sim.err")"

# expect_exit CODE COMMAND...: runs COMMAND, output in $work/out, checks its status.
expect_exit() {
  local want=$1 got=0
  shift
  "$@" >"$work/out" 2>"$work/err" </dev/null || got=$?
  [ "$got" = "$want" ] || fail "$* exited $got, expected $want: $(cat "$work/err")"
}

export VESTRA_PASSWORD=$VESTRA_SIM_PASSWORD
expect_exit 0 "$host" --port "$port" session --camera NFU-CAM-0082 --seconds 1
for step in '\[1\] init +ok' "\\[2\\] login operator@127\\.0\\.0\\.1:$port +ok" \
            '\[3\] catalogue +ok +98 cameras in [0-9.]+ s, 0 without an id' '\[4\] start live view of NFU-CAM-0082 in window 1 +ok' \
            '\[5\] ptz NFU-CAM-0082 pan-right speed 4 +ok' '\[6\] frames drawn in window 1 +ok +[1-9][0-9]* frames' \
            '\[7\] stop live view in window 1 +ok +no frame after the stop' '\[8\] logout +ok'; do
  grep -Eq "^$step" "$work/out" || fail "the session output lacks '$step': $(cat "$work/out")"
done
grep -q "FAILED" "$work/out" && fail "a session step failed: $(cat "$work/out")"
grep -q "── ADM Main Entrance  \[NFU-CAM-0082\]  id 4512  state 1" "$work/out" ||
  fail "the tree lacks NFU-CAM-0082 under its floor"
grep -q "$VESTRA_PASSWORD" "$work/out" "$work/err" && fail "the password was printed"

# A first try names no camera: the session picks the first online one,
# NFU-CAM-0001, which has no PTZ. Its refusal is shown and fails nothing; the
# same camera named refuses loudly.
expect_exit 0 "$host" --port "$port" session --seconds 0
for step in '\[4\] start live view of NFU-CAM-0001 in window 1 +ok' \
            '\[5\] ptz NFU-CAM-0001 pan-right speed 4 +refused +not counted: the camera may have no PTZ' \
            '\[7\] stop live view in window 1 +ok' '\[8\] logout +ok'; do
  grep -Eq "^$step" "$work/out" || fail "the session without --camera lacks '$step': $(cat "$work/out")"
done
grep -q "FAILED" "$work/out" && fail "a session step without --camera failed: $(cat "$work/out")"
expect_exit 1 "$host" --port "$port" session --camera NFU-CAM-0001 --seconds 0
grep -Eq '^\[5\] ptz NFU-CAM-0001 pan-right speed 4 +FAILED +refused' "$work/out" ||
  fail "a named camera's refused PTZ did not fail: $(cat "$work/out")"

expect_exit 0 "$host" --port "$port" catalogue --csv
[ "$(wc -l <"$work/out")" = 99 ] || fail "the CSV catalogue has $(wc -l <"$work/out") lines, expected 99"
grep -q '^NFU-CAM-0001,LIB Entrance Doors,4105,1,NFU-NVR-01,NFU-RG-0003,Northfield University//North Campus//Library//Ground Floor//Main Entrance' "$work/out" ||
  fail "the CSV catalogue lacks NFU-CAM-0001"

# A session with the plug-in's trace on: the file holds the run without the
# password, and trace-summary reads it.
expect_exit 0 "$host" --port "$port" --trace "$work/trace.jsonl" session --camera NFU-CAM-0082 --seconds 0
grep -q "$VESTRA_PASSWORD" "$work/trace.jsonl" && fail "the password is in the trace"
expect_exit 0 "$host" trace-summary "$work/trace.jsonl"
grep -Eq '^  ISMS_Login +1 +0 ' "$work/out" || fail "the trace summary lacks the login: $(cat "$work/out")"
grep -q '98 cameras, 4 control units, 47 regions; 0 with id 0, 0 failed lookups' "$work/out" ||
  fail "the trace summary lacks the catalogue: $(cat "$work/out")"
expect_exit 2 "$host" --port "$port" --trace "$work/absent/trace.jsonl" catalogue
grep -q "cannot write the trace" "$work/err" || fail "no message for a trace that cannot be written"
# A FIFO with no reader is refused at once, not waited on.
mkfifo "$work/fifo"
expect_exit 2 timeout 60 "$host" --port "$port" --trace "$work/fifo" catalogue
grep -q "cannot write the trace $work/fifo: not a regular file" "$work/err" || fail "no message for a FIFO as the trace"

expect_exit 1 "$host" --port "$port" ptz NFU-CAM-0001 pan-left
grep -q "refused" "$work/out" || fail "a fixed camera's PTZ was not reported as refused"

VESTRA_PASSWORD=wrong expect_exit 5 "$host" --port "$port" catalogue
grep -q "login refused" "$work/err" || fail "no message for a refused login"
# A wrong secret: the web API refuses every lookup, and the catalogue fails
# with the server's own words and an exit status of its own, the secret shown
# nowhere.
VESTRA_WEBAPI_SECRET=not-the-sites-secret expect_exit 6 "$host" --port "$port" --trace "$work/refused.jsonl" catalogue --csv
grep -q 'the web API refuses this client: HTTP 403, code "0x02401003", "signature does not match"' "$work/err" ||
  fail "no server's message for a wrong secret: $(cat "$work/err")"
[ -s "$work/out" ] && fail "a refused catalogue printed cameras"
grep -q 'not-the-sites-secret' "$work/out" "$work/err" "$work/refused.jsonl" && fail "the configured secret was shown"
grep -q '"event":"catalogue".*"client_refusals":[1-9].*"keys":"configured"' "$work/refused.jsonl" ||
  fail "the trace's catalogue line lacks the refusals: $(grep catalogue "$work/refused.jsonl")"

# A site with keys of its own: the built-in pair is refused, the keys given at
# login give every id, and their secret is shown nowhere.
VESTRA_WEBAPI_APPKEY=campus-key VESTRA_WEBAPI_SECRET=campus-secret-2f7a \
  "$sim" --port 0 >"$work/site.out" 2>"$work/site.err" &
site_pid=$!
site_port=$(port_from "$work/site.out" "$site_pid" 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p') ||
  fail "the site's simulator did not say where it listens: $(cat "$work/site.err")"
expect_exit 6 "$host" --port "$site_port" catalogue
grep -q 'signature does not match' "$work/err" || fail "no server's message for the built-in keys: $(cat "$work/err")"
VESTRA_LOGIN_SECRET=campus-secret-2f7a expect_exit 0 "$host" --port "$site_port" --access-token campus-key \
  --trace "$work/keys.jsonl" catalogue --csv
[ "$(wc -l <"$work/out")" = 99 ] || fail "the site's CSV catalogue has $(wc -l <"$work/out") lines, expected 99"
[ "$(awk -F, 'NR > 1 && $3 == 0' "$work/out" | wc -l)" = 0 ] || fail "cameras without an id under the login's keys"
grep -q 'without an id' "$work/err" && fail "cameras said to have no id: $(cat "$work/err")"
grep -q 'campus-secret-2f7a' "$work/out" "$work/err" "$work/keys.jsonl" && fail "the login's secret was shown"
expect_exit 0 "$host" trace-summary "$work/keys.jsonl"
grep -Eq '^    keys login; [1-9][0-9]* refusals? of the client;' "$work/out" ||
  fail "the trace summary lacks the keys: $(cat "$work/out")"

expect_exit 3 "$host" --port "$port" --plugin "$work/missing.so" catalogue
grep -q "cannot load the plug-in" "$work/err" || fail "no message for a missing plug-in"
expect_exit 2 "$host" catalogue

kill -TERM "$sim_pid"
status=0
wait "$sim_pid" || status=$?
sim_pid=""
[ "$status" = 0 ] || fail "the simulator exited $status on SIGTERM: $(cat "$work/sim.err")"
grep -q "stopped on SIGTERM" "$work/sim.out" || fail "the simulator did not report its stop"

# A port no other test can take while it is in use here.
"$closed" >"$work/closed.out" &
closed_pid=$!
closed_port=$(port_from "$work/closed.out" "$closed_pid" '/^[0-9][0-9]*$/p') || fail "no closed port"
expect_exit 4 "$host" --port "$closed_port" catalogue
grep -q "cannot reach the VMS" "$work/err" || fail "no message for an unreachable VMS"

# webapi-key: usage, and no TLS handshake with a plain port or a closed one.
expect_exit 2 "$host" webapi-key 127.0.0.1
expect_exit 2 "$host" webapi-key "127.0.0.1:$port/webapi"
expect_exit 4 "$host" webapi-key "127.0.0.1:$port"
grep -q "no TLS handshake with 127.0.0.1:$port" "$work/err" || fail "webapi-key: $(cat "$work/err")"
expect_exit 4 "$host" webapi-key "127.0.0.1:$closed_port"
echo "host tool: all checks passed"
