#!/usr/bin/env bash
# Fault check, not run by CI: kills `tolv-mgr serve` with SIGKILL while control requests arrive
# over HTTP and the pipe, restarts it on the same directories and checks that it comes back
# whole: it starts, keeps its installation key, the prefs file holds a complete retention value,
# the port file names the new port and the served configuration agrees with the prefs file.
#   bash scripts/load/kill_restart_check.sh        (ROUNDS, default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/load/common.sh
need_tools curl python3

ROUNDS=${ROUNDS:-5}
TOKEN=load-test-token-0123456789
work=$(mktemp -d /tmp/tolv-kill-XXXXXX)
TRAFFIC_PID=""
cleanup() {
  [[ -n "$TRAFFIC_PID" ]] && kill "$TRAFFIC_PID" 2>/dev/null || true
  [[ -n "${HOST_PID:-}" ]] && kill -9 "$HOST_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

endpoint=$(pipe_name "$work/store/control.sock")
prefs="$work/store/stats-prefs.json"
key="$work/store/estates/db.key"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

traffic() {
  # Bounded: at most 100000 requests, stops when the host is gone.
  local port=$1 n=0
  while ((n < 100000)); do
    n=$((n + 1))
    curl -s -m 2 -o /dev/null -X POST -H "Authorization: Bearer $TOKEN" \
      -d "{\"seconds\":$((3600 + n))}" "http://127.0.0.1:$port/api/control/retention" || true
    pipe_send "$endpoint" "/api/control/monitoring/$([[ $((n % 2)) == 0 ]] && echo on || echo off)	{}" >/dev/null
    pipe_send "$endpoint" "/api/control/retention	{\"seconds\":$((7200 + n))}" >/dev/null
  done
}

start_host "$work" TOLV_MGR_CONTROL_TOKEN="$TOKEN"
key_before=$(od -An -tx1 "$key" | tr -d ' \n')
for round in $(seq 1 "$ROUNDS"); do
  traffic "$HOST_PORT" &
  TRAFFIC_PID=$!
  sleep "0.$((RANDOM % 9 + 1))"
  kill -9 "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
  kill "$TRAFFIC_PID" 2>/dev/null || true
  wait "$TRAFFIC_PID" 2>/dev/null || true
  TRAFFIC_PID=""

  if ! start_host "$work" TOLV_MGR_CONTROL_TOKEN="$TOKEN"; then
    fail "round $round: the host did not restart"
    break
  fi
  [[ "$(od -An -tx1 "$key" | tr -d ' \n')" == "$key_before" ]] || fail "round $round: db.key changed"
  saved=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["retentionWindow"])' "$prefs" 2>/dev/null) ||
    fail "round $round: prefs file is not a complete document: $(cat "$prefs" 2>/dev/null)"
  served=$(curl -sf "http://127.0.0.1:$HOST_PORT/api/config" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["retentionSeconds"])') ||
    fail "round $round: /api/config not served"
  [[ "${saved:-x}" == "${served:-y}" ]] || fail "round $round: prefs $saved but served $served"
  [[ "$(cat "$work/data/mgr.port")" == "$HOST_PORT" ]] || fail "round $round: port file"
  reply=$(pipe_send "$endpoint" "/api/control/monitoring/on	{}")
  [[ "$reply" == '{"detail":"monitoring: ON","ok":true}' ]] || fail "round $round: pipe reply '$reply'"
  echo "round $round: restarted on port $HOST_PORT, retention $served s"
done
kill "$HOST_PID" 2>/dev/null || true
if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all $ROUNDS rounds passed"
