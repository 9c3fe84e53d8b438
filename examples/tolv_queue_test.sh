#!/usr/bin/env bash
# tolv-queue against a real `tolv-mgr serve` on temporary directories: a job whose embedding
# throws (the test-only TOLVANE_TEST_EMBED_THROW makes it) ends "blocked", and --wait prints
# that signal and exits 3, as the Python producer then prints it and exits 1; a good job ends
# "done" with exit 0; a stream the host does not drain is refused (exit 2, naming the two it
# drains) and queues nothing. db.key is a symbolic link to the key, which serve follows, and so
# must tolv-queue. A queue whose estate has a destroy on record is refused (exit 1, naming the
# record) and gets nothing.
# Usage: tolv_queue_test.sh TOLV_MGR TOLV_QUEUE SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/serving_port.sh"
tolv_mgr=$1
tolv_queue=$2
src=$3
tmp=$(mktemp -d)
serve_pid=
cleanup() {
  if [[ -n $serve_pid ]]; then kill "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -m 700 "$tmp/run"
token=$(printf 'a%.0s' {1..32})
env -i PATH="$PATH" HOME="$tmp" TOLV_MGR_STORE="$tmp/store/stats.sqlite" TOLVANE_DATA_DIR="$tmp/data" \
  XDG_RUNTIME_DIR="$tmp/run" TOLV_MGR_HTTP_PORT=0 TOLV_MGR_CONTROL_TOKEN="$token" TOLVANE_TEST_EMBED_THROW=Kaboom \
  "$tolv_mgr" serve 2> "$tmp/serve.log" &
serve_pid=$!
port=$(serving_port "$tmp/serve.log" "$serve_pid")
if [[ -z $port ]]; then
  cat "$tmp/serve.log"
  echo "FAIL: serve did not start"
  exit 1
fi

reply=$(curl -sS -H "Authorization: Bearer $token" \
  -d '{"estateName":"Waits","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,"frameworkProfile":"","syncMode":"None","owner":"me"}' \
  "http://127.0.0.1:$port/api/control/estate/provision")
echo "$reply"
uuid=$(grep -o '"estateUUID":"[^"]*"' <<<"$reply" | cut -d'"' -f4)
queue=$(ls "$tmp"/store/estates/*.queue.sqlite)
# The key moves elsewhere, a link to it in its place: every job below goes through the link.
mkdir -m 700 "$tmp/keys"
mv "$tmp/store/estates/db.key" "$tmp/keys/db.key"
ln -s "$tmp/keys/db.key" "$tmp/store/estates/db.key"
jobs() { "$tolv_queue" --query "$queue" 'SELECT count(*) FROM queuekit_jobs'; }

# Runs tolv-queue; sets out, err and code.
run_queue() {
  local input=$1
  shift
  code=0
  out=$(printf '%s' "$input" | "$tolv_queue" "$@" 2> "$tmp/err") || code=$?
  err=$(cat "$tmp/err")
}
payload() { printf '{"sourceID":"%s","text":"%s","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}' "$1" "$2"; }

# A job whose content cannot be ingested: the signal is printed, and the exit code is 3.
run_queue "$(payload doc-k 'Kaboom said the engine.')" "$queue" encode
((code == 0)) || fail "queueing the blocked job: exit $code: $err"
blocked_job=$out
run_queue '' --wait "$queue" "$blocked_job" 120
echo "blocked job: '$out', exit $code"
[[ $out == blocked ]] || fail "--wait on a blocked job printed '$out', not 'blocked' ($err)"
((code == 3)) || fail "--wait on a blocked job exited $code, not 3"

# A job that is ingested: done, exit 0.
run_queue "$(payload doc-1 'Alpha beta gamma.')" "$queue" encode
good_job=$out
run_queue '' --wait "$queue" "$good_job" 120
echo "good job: '$out', exit $code"
[[ $out == done && $code == 0 ]] || fail "--wait on a done job: '$out', exit $code ($err)"

# No such job: a failure (1), as a wait that runs out of time.
run_queue '' --wait "$queue" no-such-job 1
((code == 1)) || fail "--wait on no job exited $code, not 1"

# The Python producer says the signal and fails on it.
code=0
py=$(PATH="$(dirname "$tolv_queue"):$PATH" python3 "$src/examples/producer/queue_text.py" "$queue" doc-k2 'Kaboom again.') || code=$?
echo "queue_text.py: '$py', exit $code"
[[ $py == 'doc-k2: blocked' && $code == 1 ]] || fail "queue_text.py on a blocked job: '$py', exit $code"

# Streams the host never drains are refused, and nothing is queued.
before=$(jobs)
for stream in ingest Encode '' 'encode ' IMPORT; do
  run_queue "$(payload doc-s 'Never drained.')" "$queue" "$stream"
  if ((code != 2)) || [[ -n $out || $err != *'"encode" and "import"'* ]]; then
    fail "stream '$stream': exit $code, output '$out', message '$err'"
  fi
done
echo "unknown stream: $err"
[[ $(jobs) == "$before" ]] || fail "a refused stream queued a job ($before jobs before, $(jobs) after)"

# The codes are in --help.
help=$("$tolv_queue" --help)
[[ $help == *'3 the job ended with another'* && $help == *'2 usage'* ]] || fail "--help does not give the exit codes"

curl -sS -H "Authorization: Bearer $token" -d "{\"estateUUID\":\"$uuid\",\"confirmName\":\"Waits\"}" \
  "http://127.0.0.1:$port/api/control/estate/destroy"
echo

# A destroy on record, as one cut short by a kill leaves it: nothing drains the queue any more.
before=$(jobs)
record=${queue%.queue.sqlite}.destroy
printf '{"estateName":"Waits","estateUUID":"%s"}\n' "$uuid" > "$record"
run_queue "$(payload doc-d 'After the destroy.')" "$queue" encode
echo "destroy on record: $err"
if ((code != 1)) || [[ -n $out || $err != *"$record"* ]]; then
  fail "queueing with a destroy on record: exit $code, output '$out', message '$err'"
fi
[[ $(jobs) == "$before" ]] || fail "a destroyed estate's queue got a job ($before jobs before, $(jobs) after)"
if ((failures)); then
  cat "$tmp/serve.log"
  exit 1
fi
echo "PASS"
