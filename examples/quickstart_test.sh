#!/usr/bin/env bash
# The README's quick start, run as the README shows it: every file under examples/quickstart/
# must appear verbatim as a ```sh block of README.md, and the files run in order in one shell
# against a real `tolv-mgr serve` whose home, runtime directory and working directory are
# temporary. Usage: quickstart_test.sh SOURCE_DIR BUILD_DIR_RELATIVE_TO_SOURCE_DIR
set -euo pipefail
src=$1
build_rel=$2
examples="$src/examples/quickstart"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every example file is a block of the README.
mkdir "$tmp/blocks"
awk -v dir="$tmp/blocks" '
  /^```sh$/ { inside = 1; n++; file = sprintf("%s/%03d", dir, n); printf "" > file; next }
  /^```$/   { if (inside) { inside = 0; close(file) } next }
  inside    { print >> file }' "$src/README.md"
for example in "$examples"/*.sh; do
  found=0
  for block in "$tmp"/blocks/*; do
    if cmp -s "$example" "$block"; then found=1; break; fi
  done
  if ((found == 0)); then
    echo "FAIL: README.md has no \`\`\`sh block equal to ${example#"$src"/}"
    exit 1
  fi
done

# The producer runs the README's INSERT statement: every line of its ```sql block but the
# comments is a line of the producer's source.
awk '/^```sql$/ { inside = 1; next } /^```$/ { inside = 0 } inside && !/^--/' "$src/README.md" > "$tmp/insert.sql"
if [[ ! -s $tmp/insert.sql ]]; then
  echo "FAIL: README.md has no \`\`\`sql block"
  exit 1
fi
while IFS= read -r line; do
  if ! grep -qF -- "$line" "$src/examples/producer/tolv_queue.cpp"; then
    echo "FAIL: examples/producer/tolv_queue.cpp does not run the README's statement line: $line"
    exit 1
  fi
done < "$tmp/insert.sql"

# The examples in order, in one shell: the first in the project's root, the rest in a
# working directory of their own. Whatever happens, the host started here is stopped.
mkdir -p "$tmp/home" "$tmp/work"
mkdir -m 700 "$tmp/run"
script="$tmp/quickstart.sh"
{
  echo 'set -euo pipefail'
  echo 'trap '\''if [ -n "${serve_pid:-}" ]; then kill "$serve_pid" 2>/dev/null || true; fi'\'' EXIT'
  echo 'trap '\''exit 1'\'' TERM INT'
  echo "cd '$src'"
  for example in "$examples"/*.sh; do
    echo "echo '>>> ${example##*/}'"
    cat "$example"
    if [[ ${example##*/} == 01-* ]]; then echo "cd '$tmp/work'"; fi
    if [[ ${example##*/} == 05-* ]]; then
      # Beyond the README: a payload that is not an IngestJob ends "blocked".
      echo 'bad=$(printf "not an IngestJob" | tolv-queue "$queue" encode)'
      echo 'echo "not an IngestJob: $(tolv-queue --wait "$queue" "$bad")"'
    fi
    if [[ ${example##*/} == 08-* ]]; then
      echo 'curl -sSf -o dashboard.html "http://127.0.0.1:$port/" && grep -qi "<!doctype html" dashboard.html && echo "dashboard page served"'
    fi
    if [[ ${example##*/} == 11-* ]]; then
      echo 'echo "files left of the removed estate: $(ls -A "$estates" | grep -c -- "$id" || true)"'
      echo 'echo "files left in the estates directory: $(ls -A "$estates" | tr "\n" " ")"'
    fi
  done
} > "$script"

# A socket file left by a host killed long ago, for another store: the quick start must still
# find the running host's pipe.
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
  "$tmp/run/tolvane-mgr-0000000000000000.sock"
touch -d '1 hour ago' "$tmp/run/tolvane-mgr-0000000000000000.sock"

# A clean environment: the defaults, under a temporary home. Port 0 only so that parallel
# runs never meet; the examples read the bound port from the port file either way.
status=0
out=$(env -i PATH="$PATH" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" TOLV_BUILD_DIR="$build_rel" \
        TOLV_MGR_HTTP_PORT=0 timeout 360 bash "$script" 2>&1) || status=$?
echo "$out"
if ((status != 0)); then
  echo "FAIL: the quick start exited with $status"
  cat "$tmp/work/serve.log" 2>/dev/null || true
  exit 1
fi

expect() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "FAIL: the quick start's output lacks: $1"
    exit 1
  fi
}
expect "tolv-mgr: resident host serving (HTTP :"
expect "\"detail\":\"provisioned GLK estate 'Notes'\""
expect "\"detail\":\"provisioned GLK estate 'Inbox'\""
# The job's signal, printed by tolv-queue --wait on a line of its own.
if ! grep -qx 'done' <<<"$out"; then
  echo "FAIL: the queued text did not end \"done\""
  exit 1
fi
expect 'not an IngestJob: blocked'
expect '"estateName":"Inbox"'
expect '"estateName":"Notes"'
expect 'dashboard page served'
expect 'doc-2: done'
# Chunks per source, read inside the estate: the text from the shell and the one from Python.
expect "$(printf 'doc-1\t1')"
expect "$(printf 'doc-2\t1')"
expect "\"detail\":\"destroyed 'Notes'\""
expect "\"detail\":\"destroyed 'Inbox'\""
# Both estates listed by storage id with their uuid and name, after the host has stopped.
if ! grep -qE $'^[0-9a-f-]{36}\t[0-9a-f-]{36}\tNotes$' <<<"$out" || ! grep -qE $'^[0-9a-f-]{36}\t[0-9a-f-]{36}\tInbox$' <<<"$out"; then
  echo "FAIL: the storage ids of Notes and Inbox were not listed"
  exit 1
fi
expect 'files left of the removed estate: 0'
# The key stays: the other estate's files need it.
if ! grep -q '^files left in the estates directory: .*db\.key' <<<"$out"; then
  echo "FAIL: db.key did not stay"
  exit 1
fi
echo "PASS"
